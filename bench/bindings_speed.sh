#!/usr/bin/env bash
# Speed of the Python and JavaScript packages against the command line, on the
# benchmark's 30 s music input (44.1 kHz stereo, 128 kbit/s):
#
#     bench/bindings_speed.sh [BUILD_DIR] [RUNS]
#
# Needs BUILD_DIR/quaver and BUILD_DIR/bench/quaver_bench, the Python package
# installed by scripts/test-python.sh BUILD_DIR (BUILD_DIR/python-venv) and the
# JavaScript package built by scripts/test-js.sh. Prints two Markdown tables.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
inputs="$(mktemp -d)"
trap 'rm -rf "$inputs"' EXIT
"$build/bench/quaver_bench" --write-inputs "$inputs" > /dev/null
wav="$inputs/long-music.wav"
echo "## Python"
(cd "$build" && "$build/python-venv/bin/python" "$root/bench/bindings_speed.py" "$wav" "$build/quaver" "$runs")
echo
echo "## JavaScript (WebAssembly)"
node "$root/bench/bindings_speed.mjs" "$wav" "$build/quaver" "$runs"
