#!/usr/bin/env bash
# Builds quaver when needed (build-run/, Release) and runs it.
#   scripts/run.sh                      encodes the built-in demo signal, 5 s of
#                                       a stereo chord at 44.1 kHz, to demo.mp3
#   scripts/run.sh [options] in out     passes the arguments to quaver
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
. "$root/scripts/lib.sh"

if ! command -v cmake >/dev/null 2>&1 || ! command -v g++ >/dev/null 2>&1; then
    ensure_packages build-essential g++ cmake
fi

build="$root/build-run"
jobs="${QUAVER_JOBS:-$(nproc)}"
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUAVER_TESTS=OFF &&
       cmake --build "$build" -j "$jobs" --target quaver quaver_demo_wav; } >"$log" 2>&1; then
    cat "$log" >&2
    echo "scripts/run.sh: the build failed" >&2
    exit 1
fi

if [ "$#" -eq 0 ]; then
    "$build/tools/quaver_demo_wav" "$build/demo.wav" 5
    exec "$build/quaver" "$build/demo.wav" demo.mp3
fi
exec "$build/quaver" "$@"
