#!/usr/bin/env bash
# Installs what the tests need when it is missing, then builds and runs every
# test twice: once with warnings as errors (build-test/), once with
# AddressSanitizer and UndefinedBehaviorSanitizer (build-sanitize/); after the
# first, installs the Python package and builds the JavaScript package and
# runs their tests against that build's command (scripts/test-python.sh,
# scripts/test-js.sh); after both, builds for 64-bit ARM and WebAssembly and
# checks that they write the same bytes (scripts/cross.sh); runs the tests of
# the encoder's two threads with ThreadSanitizer (build-tsan/); then fuzzes the
# input reader and the encoder for a minute (scripts/fuzz.sh, build-fuzz/;
# QUAVER_FUZZ_SECONDS changes the time).
# QUAVER_JOBS overrides the number of parallel jobs (default: all processors).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
. "$root/scripts/lib.sh"

# Everything the build and the tests use; the decoders and valgrind serve the
# round-trip and memory tests.
test_packages=(
    build-essential g++ cmake pkg-config python3
    libgtest-dev libgmock-dev
    ffmpeg mpg123 libmpg123-dev libmad0-dev
    valgrind clang libclang-rt-14-dev
)
ensure_packages "${test_packages[@]}"

jobs="${QUAVER_JOBS:-$(nproc)}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

build_and_test() {
    local dir="$1"
    shift
    echo "=== $(basename "$dir"): configure, build, test"
    cmake -S "$root" -B "$dir" "$@"
    cmake --build "$dir" -j "$jobs"
    (cd "$dir" && ctest --output-on-failure -j "$jobs")
}

build_and_test "$root/build-test" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUAVER_WERROR=ON
QUAVER_JOBS="$jobs" "$root/scripts/test-python.sh" "$root/build-test"
QUAVER_JOBS="$jobs" "$root/scripts/test-js.sh" "$root/build-test"
build_and_test "$root/build-sanitize" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
    -DQUAVER_SANITIZE=ON -DQUAVER_WERROR=ON
# The same bytes on 64-bit ARM (under qemu) and WebAssembly (under Node.js) as
# here: the golden-hash inputs and all 368 identity streams (scripts/cross.sh),
# identity's four long inputs at 10 s instead of 30. The ARM test suite under
# qemu (scripts/cross.sh aarch64 by hand) would double the time: on two cores
# it is left out here.
for target in aarch64 wasm; do
    QUAVER_HOST_BUILD="$root/build-test" QUAVER_JOBS="$jobs" QUAVER_CROSS_SECONDS=10 \
        QUAVER_CROSS_TESTS=0 "$root/scripts/cross.sh" "$target"
done
# The tests that run the encoder on two threads: the C interface's, and the
# command line's one-or-two-thread runs and signals.
tsan_tests='^(Threads|CApi|Embedding[A-Za-z]*)\.|^FailedRun\.ASignal|^CommandLine\.OneOrTwoThreads'
echo "=== build-tsan: configure, build, test (two-thread tests)"
cmake -S "$root" -B "$root/build-tsan" -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g -O1" \
    -DQUAVER_TSAN=ON -DQUAVER_WERROR=ON
cmake --build "$root/build-tsan" -j "$jobs" --target quaver quaver_tests
(cd "$root/build-tsan" && TSAN_OPTIONS="halt_on_error=1" \
    ctest --output-on-failure -j "$jobs" -R "$tsan_tests")
"$root/scripts/fuzz.sh" "${QUAVER_FUZZ_SECONDS:-60}"
echo "=== all tests passed"
