#!/usr/bin/env bash
# Builds the WebAssembly of the JavaScript package: the quaver library
# compiled by Debian's emscripten (in build-js/, or QUAVER_JS_BUILD), linked
# with bindings/js/src/quaver_js.c into bindings/js/dist/quaver-wasm.js, an
# ES module with the WebAssembly embedded (the package fetches no file at run
# time, which also suits Node.js, whose fetch takes no file path).
# Then `npm pack ./bindings/js` makes the package. QUAVER_JOBS limits the build.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
. "$root/scripts/lib.sh"

ensure_packages emscripten nodejs cmake

build="${QUAVER_JS_BUILD:-$root/build-js}"
jobs="${QUAVER_JOBS:-4}"
# emscripten's JavaScript optimizer finds its parser (acorn) only through NODE_PATH.
export NODE_PATH=/usr/share/nodejs${NODE_PATH:+:$NODE_PATH}

# WebAssembly SIMD for the lane types; exceptions as WebAssembly exceptions, so
# the library's error paths work as on every other target.
flags="-msimd128 -fwasm-exceptions"
echo "=== js: the library with emscripten ($(emcc --version | head -n 1))"
mkdir -p "$build"
emcmake cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUAVER_TESTS=OFF \
    "-DCMAKE_C_FLAGS=$flags" "-DCMAKE_CXX_FLAGS=$flags" > "$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" --target quaver_static -j "$jobs"

defines=()
# The quaver_config of this tree may carry joint_stereo.
if sed -n '/typedef struct quaver_config {/,/} quaver_config;/p' "$root/include/quaver/quaver.h" |
    grep -qw joint_stereo; then
    defines+=(-DQUAVER_JS_JOINT_STEREO=1)
fi

exports=_malloc,_free,_quaver_js_create,_quaver_encoder_destroy
exports+=,_quaver_encode_bound,_quaver_encode_to_buffer,_quaver_encode_planar_float_to_buffer
exports+=,_quaver_finish_to_buffer
exports+=,_quaver_encoder_message,_quaver_error_string,_quaver_version_string,_quaver_js_stream_info
mkdir -p "$root/bindings/js/dist"
echo "=== js: bindings/js/dist/quaver-wasm.js"
# shellcheck disable=SC2086
emcc -O3 $flags -ffp-contract=off -I"$root/include" "${defines[@]}" \
    "$root/bindings/js/src/quaver_js.c" "$build/libquaver.a" \
    -o "$root/bindings/js/dist/quaver-wasm.js" \
    -sMODULARIZE=1 -sEXPORT_ES6=1 -sEXPORT_NAME=createQuaverModule -sSINGLE_FILE=1 \
    -sENVIRONMENT=web,worker -sALLOW_MEMORY_GROWTH=1 -sFILESYSTEM=0 \
    "-sEXPORTED_FUNCTIONS=$exports" -sEXPORTED_RUNTIME_METHODS=UTF8ToString
ls -l "$root/bindings/js/dist/quaver-wasm.js"
