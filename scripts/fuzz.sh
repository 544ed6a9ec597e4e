#!/usr/bin/env bash
# Builds the fuzz target with clang in build-fuzz/ and runs it for a while
# (default 60 seconds) over a fresh copy of the generated seed corpus and the
# kept regression inputs. Exits nonzero on a finding; the input that caused it
# is left in build-fuzz/findings/ (replay it with
# build-fuzz/fuzz/quaver_input_fuzzer <file>, shrink it with -minimize_crash=1,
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
cmake --build "$build" -j "$jobs" --target quaver_input_fuzzer quaver_fuzz_corpus

work="$(mktemp -d "${TMPDIR:-/tmp}/quaver-fuzz.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus"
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
wait "$pid" || status=$?
# A process that crashed has not removed its scratch files (fuzz/fuzz_case.h).
rm -f "/dev/shm/quaver-fuzz-$pid".* "${TMPDIR:-/tmp}/quaver-fuzz-$pid".*

runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -n 1)"
if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/log" >&2
    echo "=== fuzzing found a fault after ${runs:-an unknown number of} executions (status $status):" >&2
    find "$findings" -type f >&2
    exit 1
fi
echo "=== fuzzing: ${runs:-?} executions in $seconds s, no finding"
