#!/bin/sh
# One whole encode under valgrind memcheck: an invalid access, a use of an
# uninitialised value or a leak fails it. Exits 77 (skipped) without valgrind.
#   memcheck.sh <quaver> <quaver_demo_wav> <scratch directory>
set -eu
quaver="$1"
demo="$2"
dir="$3"
if ! command -v valgrind >/dev/null 2>&1; then
    echo "valgrind not found: skipped"
    exit 77
fi
mkdir -p "$dir"
"$demo" "$dir/in.wav" 1
valgrind --error-exitcode=1 --leak-check=full --quiet "$quaver" "$dir/in.wav" "$dir/out.mp3"
test -s "$dir/out.mp3"
