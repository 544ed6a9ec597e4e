#!/usr/bin/env bash
# Byte-identity check for speed work: encodes a fixed set of generated inputs
# with many settings and records or compares the SHA-256 of every output.
#
#   bench/identity.sh record [BUILD_DIR] [HASH_FILE]   hashes of this build's outputs
#   bench/identity.sh check  [BUILD_DIR] [HASH_FILE]   compares with a recorded set
#
# BUILD_DIR defaults to build/, HASH_FILE to BUILD_DIR/identity.sha256. Record
# with the build before a change, check with the build after it. The inputs are
# the benchmark's four signals (30 s each, 128 kbit/s, q 0 and q 100) and 2 s of
# each signal at 32, 44.1 and 48 kHz in mono and stereo at 32, 64, 128, 192 and
# 320 kbit/s with q 0, 5 and 100. QUAVER_JOBS sets the parallel encodes (4).
# Check the two-lane code as well: QUAVER_VECTORS=sse2 bench/identity.sh check.
# QUAVER_SECONDS shortens the four long inputs (30 s). Another build's encoder
# can take the place of BUILD_DIR/quaver (the inputs still come from
# BUILD_DIR/bench/quaver_bench): QUAVER_EXE names it, QUAVER_RUNNER the command
# that runs it (e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu" or "node"), as
# scripts/cross.sh does.
set -euo pipefail

mode="${1:-}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${2:-$root/build}" && pwd)"
hashes="${3:-$build/identity.sha256}"
jobs="${QUAVER_JOBS:-4}"
if [ "$mode" != record ] && [ "$mode" != check ]; then
    echo "usage: bench/identity.sh record|check [BUILD_DIR] [HASH_FILE]" >&2
    exit 2
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$build/bench/quaver_bench" --write-inputs "$work" --seconds "${QUAVER_SECONDS:-30}" >/dev/null

# One line per encode: output name, then the encoder's options.
jobs_file="$work/jobs"
for input in "$work"/long-*.wav; do
    base="$(basename "$input" .wav)"
    for q in 0 100; do
        echo "$base-128k-q$q -b 128 -q $q $input" >>"$jobs_file"
    done
done
for input in "$work"/short-*.wav; do
    base="$(basename "$input" .wav)"
    for b in 32 64 128 192 320; do
        for q in 0 5 100; do
            echo "$base-${b}k-q$q -b $b -q $q $input" >>"$jobs_file"
        done
    done
done

export QUAVER="${QUAVER_EXE:-$build/quaver}" QUAVER_RUNNER="${QUAVER_RUNNER:-}" WORK="$work"
encode_one() {
    local name="$1"
    shift
    local out="$WORK/$name.mp3"
    # shellcheck disable=SC2086 # the runner is a command with its arguments
    if $QUAVER_RUNNER "$QUAVER" "$@" "$out" >/dev/null 2>&1; then
        echo "$(sha256sum <"$out" | cut -d' ' -f1) $name"
    else
        echo "failed-status-$? $name"
    fi
    rm -f "$out"
}
export -f encode_one
xargs -P "$jobs" -L 1 bash -c 'encode_one "$@"' _ <"$jobs_file" | sort -k2 >"$work/now"

count="$(wc -l <"$work/now")"
if [ "$mode" = record ]; then
    cp "$work/now" "$hashes"
    echo "recorded $count outputs in $hashes"
    exit 0
fi
if diff -u "$hashes" "$work/now" >"$work/diff"; then
    echo "identical: $count outputs match $hashes"
else
    grep '^[+-][^+-]' "$work/diff" || true
    echo "DIFFERENT: outputs do not match $hashes" >&2
    exit 1
fi
