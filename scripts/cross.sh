#!/usr/bin/env bash
# Builds the command line for another processor and checks that it writes,
# byte for byte, what the x86-64 build writes:
#
#   scripts/cross.sh aarch64   64-bit ARM Linux with Debian's g++-aarch64-linux-gnu
#                              (cmake/toolchains/aarch64-linux-gnu.cmake) into
#                              build-aarch64/quaver, run as
#                              qemu-aarch64 -L /usr/aarch64-linux-gnu build-aarch64/quaver ...
#   scripts/cross.sh wasm      WebAssembly with Debian's emscripten (emcmake) into
#                              build-wasm/quaver.js, run as node build-wasm/quaver.js ...
#
# Both then encode, through that runner, the inputs of StreamBehaviour.GoldenHashes
# (compared with the hashes the test holds) and the streams of bench/identity.sh
# (compared with the host build's); the ARM build also runs its test suite
# under qemu (built without libmpg123 and libmad: the tests that need them in
# process skip, see tests/support/decoders.h). The exit status is 0 only when
# every hash matches and every test passes. The host build (tests, benchmark) is QUAVER_HOST_BUILD, by default
# build-host/, configured and built here when missing; scripts/test.sh passes its
# own. QUAVER_CROSS_SECONDS sets the length of identity's four long inputs
# (default 30 s; the 360 short ones stay 2 s), QUAVER_CROSS_TESTS=0 leaves the
# ARM test suite out (byte checks only), QUAVER_CROSS_TEST_EXCLUDE is a regular
# expression of tests the ARM run leaves out (ctest -E), QUAVER_JOBS the
# parallel jobs.
# Missing packages are installed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
. "$root/scripts/lib.sh"

target="${1:-}"
jobs="${QUAVER_JOBS:-$(nproc)}"
seconds="${QUAVER_CROSS_SECONDS:-30}"
case "$target" in
    aarch64)
        ensure_packages cmake g++-aarch64-linux-gnu qemu-user python3
        build="$root/build-aarch64"
        exe="$build/quaver"
        runner="qemu-aarch64 -L /usr/aarch64-linux-gnu"
        configure=(cmake -S "$root" -B "$build"
            "-DCMAKE_TOOLCHAIN_FILE=$root/cmake/toolchains/aarch64-linux-gnu.cmake")
        targets=(quaver)
        if [ "${QUAVER_CROSS_TESTS:-1}" != 0 ]; then
            # The test suite too, without libmpg123 and libmad (no ARM builds
            # of them here): the tests that need them skip, ffmpeg runs on the
            # host.
            ensure_packages libgtest-dev ffmpeg
            configure+=(-DQUAVER_TESTS=ON -DQUAVER_DECODER_LIBRARIES=OFF)
            targets=(all)
        else
            configure+=(-DQUAVER_TESTS=OFF)
        fi
        ;;
    wasm)
        ensure_packages cmake emscripten nodejs python3
        # emscripten's JavaScript optimizer finds its modules (acorn) only here.
        export NODE_PATH="${NODE_PATH:-/usr/share/nodejs}"
        build="$root/build-wasm"
        exe="$build/quaver.js"
        runner="node"
        configure=(emcmake cmake -S "$root" -B "$build" -DQUAVER_TESTS=OFF)
        targets=(quaver)
        ;;
    *)
        echo "usage: scripts/cross.sh aarch64|wasm" >&2
        exit 2
        ;;
esac

echo "=== $(basename "$build"): configure, build"
"${configure[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVER_WERROR=ON >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

host="${QUAVER_HOST_BUILD:-$root/build-host}"
if [ -z "${QUAVER_HOST_BUILD:-}" ]; then
    echo "=== $(basename "$host"): configure, build (the x86-64 reference)"
    cmake -S "$root" -B "$host" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$host" -j "$jobs" --target quaver quaver_tests quaver_bench
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
status=0

echo "=== $target: golden hashes through '$runner'"
mkdir "$work/golden"
# The host's own result is the test suite's business; here only the inputs
# and the hashes the test expects are needed.
QUAVER_GOLDEN_INPUTS="$work/golden" "$host/tests/quaver_tests" \
    --gtest_filter=StreamBehaviour.GoldenHashes >"$work/golden.log" 2>&1 || true
if [ ! -s "$work/golden/golden.list" ]; then
    cat "$work/golden.log" >&2
    echo "no golden inputs written" >&2
    exit 1
fi
fnv1a64() {
    python3 -c '
import sys
h = 0xCBF29CE484222325
for b in open(sys.argv[1], "rb").read():
    h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
print("0x%016x" % h)' "$1"
}
while read -r expected name options; do
    out="$work/golden/$name.mp3"
    # shellcheck disable=SC2086 # runner and options are words
    if ! $runner "$exe" $options "$work/golden/$name" "$out" >"$work/run.log" 2>&1; then
        cat "$work/run.log" >&2
        echo "FAILED to encode $name $options" >&2
        status=1
        continue
    fi
    got="$(fnv1a64 "$out")"
    if [ "$got" = "$expected" ]; then
        echo "same   $got $name $options"
    else
        echo "DIFFERENT $got (expected $expected) $name $options"
        status=1
    fi
done <"$work/golden/golden.list"

echo "=== $target: bench/identity.sh through '$runner' (long inputs $seconds s)"
QUAVER_SECONDS="$seconds" QUAVER_JOBS="$jobs" "$root/bench/identity.sh" record "$host" \
    "$work/identity.sha256"
if ! QUAVER_SECONDS="$seconds" QUAVER_JOBS="$jobs" QUAVER_EXE="$exe" QUAVER_RUNNER="$runner" \
    "$root/bench/identity.sh" check "$host" "$work/identity.sha256"; then
    status=1
fi

if [ "$target" = aarch64 ] && [ "${QUAVER_CROSS_TESTS:-1}" != 0 ]; then
    echo "=== $target: the test suite under qemu"
    exclude=()
    if [ -n "${QUAVER_CROSS_TEST_EXCLUDE:-}" ]; then
        exclude=(-E "$QUAVER_CROSS_TEST_EXCLUDE")
    fi
    if ! (cd "$build" && ctest --output-on-failure -j "$jobs" "${exclude[@]}"); then
        status=1
    fi
fi

if [ "$status" -eq 0 ] && [ "$target" = aarch64 ] && [ "${QUAVER_CROSS_TESTS:-1}" != 0 ]; then
    echo "=== $target: every hash matches the x86-64 build, every test passes"
elif [ "$status" -eq 0 ]; then
    echo "=== $target: every hash matches the x86-64 build"
else
    echo "=== $target: FAILED (hashes that differ from the x86-64 build, or tests, above)" >&2
fi
exit "$status"
