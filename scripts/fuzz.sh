#!/usr/bin/env bash
# Builds the fuzz targets with clang in build-fuzz/ and runs them side by side
# for a while (default 60 seconds): the command-line target over a fresh copy of
# the generated seed corpus and the kept regression inputs, the library target
# (configurations and chunk sizes chosen by the input, fuzz/library_fuzzer.cpp)
# from an empty corpus. Exits nonzero on a finding; the input that caused it
# is left in build-fuzz/findings/ (replay it with
# build-fuzz/fuzz/quaver_input_fuzzer <file> or quaver_library_fuzzer <file>,
# shrink it with -minimize_crash=1,
# keep it in fuzz/regressions/ under a name that says what went wrong).
# QUAVER_JOBS overrides the number of parallel build jobs (default: all processors).
#
#   scripts/fuzz.sh [seconds]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
. "$root/scripts/lib.sh"

seconds="${1:-60}"
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
    echo "usage: scripts/fuzz.sh [seconds]" >&2
    exit 2
fi

ensure_packages cmake clang libclang-rt-14-dev

jobs="${QUAVER_JOBS:-$(nproc)}"
build="$root/build-fuzz"
# Two option bytes plus the file size at which fuzz/fuzz_case.h cuts the input.
max_len=$((2 + 4 * 1152 * 4 + 512))

echo "=== build-fuzz: configure, build"
cmake -S "$root" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
    "-DCMAKE_CXX_FLAGS_DEBUG=-g -O2" -DQUAVER_FUZZ=ON -DQUAVER_TESTS=OFF -DQUAVER_WERROR=OFF
cmake --build "$build" -j "$jobs" --target quaver_input_fuzzer quaver_library_fuzzer \
    quaver_fuzz_corpus

work="$(mktemp -d "${TMPDIR:-/tmp}/quaver-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/library-corpus"
"$build/fuzz/quaver_fuzz_corpus" "$work/corpus"
find "$root/fuzz/regressions" -maxdepth 1 -type f ! -name '*.md' -exec cp {} "$work/corpus/" \;
findings="$build/findings"
rm -rf "$findings"
mkdir -p "$findings"

echo "=== fuzzing for $seconds s ($(find "$work/corpus" -type f | wc -l) seeds)"
status=0
cd "$work"
"$build/fuzz/quaver_input_fuzzer" -max_total_time="$seconds" \
    -rss_limit_mb=2048 -timeout=10 -max_len="$max_len" -print_final_stats=1 \
    -dict="$root/fuzz/wave.dict" -artifact_prefix="$findings/" "$work/corpus" >"$work/log" 2>&1 &
pid=$!
# Seven configuration and chunk bytes, then up to 8 stereo frames of samples.
"$build/fuzz/quaver_library_fuzzer" -max_total_time="$seconds" \
    -rss_limit_mb=2048 -timeout=10 -max_len=$((7 + 8 * 1152 * 4)) -print_final_stats=1 \
    -artifact_prefix="$findings/library-" "$work/library-corpus" >"$work/library-log" 2>&1 &
library_pid=$!
library_status=0
wait "$pid" || status=$?
wait "$library_pid" || library_status=$?
# A process that crashed has not removed its scratch files (fuzz/fuzz_case.h).
rm -f "/dev/shm/quaver-fuzz-$pid".* "${TMPDIR:-/tmp}/quaver-fuzz-$pid".*

report() {  # target, log, status
    local runs
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$2" | tail -n 1)"
    if [ "$3" -ne 0 ]; then
        tail -n 60 "$2" >&2
        echo "=== fuzzing $1 found a fault after ${runs:-an unknown number of} executions (status $3):" >&2
        find "$findings" -type f >&2
        return 1
    fi
    echo "=== fuzzing $1: ${runs:-?} executions in $seconds s, no finding"
}
failed=0
report "the command line" "$work/log" "$status" || failed=1
report "the library" "$work/library-log" "$library_status" || failed=1
exit "$failed"
