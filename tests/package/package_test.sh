#!/bin/sh
# Installs the library into a temporary prefix, then builds a C program against
# the installed files with pkg-config and with CMake's find_package (shared
# and static, the static one from a C-only project),
# runs them on headerless PCM, checks that they write what `quaver -r` writes
# and that ffmpeg decodes the stream without a complaint.
#
#   package_test.sh BUILD_DIR SOURCE_DIR DEMO_WAV_TOOL
set -eu
build="$1"
source="$2"
demo="$3"
work="$(mktemp -d "${TMPDIR:-/tmp}/quaver-package.XXXXXX")"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

cmake --install "$build" --prefix "$prefix" >"$work/install.log"
libdir="$(dirname "$(find "$prefix" -name quaver.pc)")/.."
libdir="$(cd "$libdir" && pwd)"
test -f "$prefix/include/quaver/quaver.h"
test -L "$libdir/libquaver.so.2"
test -f "$libdir/libquaver.a"

# A C program with pkg-config, against the shared library.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Werror -o "$work/by_pkg_config" "$source/examples/encode_pcm.c" \
    $(pkg-config --cflags --libs quaver)
# The same with pkg-config --static, against the static library.
cc -std=c99 -Wall -Werror -o "$work/by_pkg_config_static" "$source/examples/encode_pcm.c" \
    $(pkg-config --cflags quaver) "$libdir/libquaver.a" $(pkg-config --static --libs-only-l quaver | sed 's/-lquaver//')

# The same program with CMake.
mkdir "$work/project"
cp "$source/examples/encode_pcm.c" "$work/project/"
cat >"$work/project/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.20)
project(uses_quaver C)
find_package(quaver 2.0 REQUIRED)
add_executable(by_cmake encode_pcm.c)
target_link_libraries(by_cmake PRIVATE quaver::quaver)
# The static library from a project without C++: its target brings the C++
# runtime along.
add_executable(by_cmake_static encode_pcm.c)
target_link_libraries(by_cmake_static PRIVATE quaver::quaver_static)
CMAKE
cmake -S "$work/project" -B "$work/project/build" -DCMAKE_PREFIX_PATH="$prefix" >"$work/cmake.log"
cmake --build "$work/project/build" >>"$work/cmake.log"

# Headerless stereo PCM at 44.1 kHz: the data of the demo WAVE file, past its 44-byte header.
"$demo" "$work/demo.wav" >/dev/null
tail -c +45 "$work/demo.wav" >"$work/in.pcm"
"$prefix/bin/quaver" -r "$work/in.pcm" "$work/expected.mp3" >/dev/null 2>&1
export LD_LIBRARY_PATH="$libdir"
for program in by_pkg_config by_pkg_config_static project/build/by_cmake \
    project/build/by_cmake_static; do
    "$work/$program" <"$work/in.pcm" >"$work/$(basename "$program").mp3"
    cmp "$work/expected.mp3" "$work/$(basename "$program").mp3"
done
ldd "$work/by_pkg_config" | grep -q "libquaver.so.2 => $libdir"
! ldd "$work/project/build/by_cmake_static" | grep -q libquaver

ffmpeg -v error -xerror -i "$work/by_cmake.mp3" -f s16le - \
    >"$work/decoded.pcm" 2>"$work/ffmpeg.log"
test ! -s "$work/ffmpeg.log"
test "$(wc -c <"$work/decoded.pcm")" -ge "$(wc -c <"$work/in.pcm")"
echo "package test passed"
