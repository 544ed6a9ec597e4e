#!/usr/bin/env bash
# Builds the JavaScript package (scripts/build-js.sh), installs its test tools
# from npm (playwright-core to drive the system's Chromium, typescript to check
# the declarations) and runs its tests under Node.js's test runner against the
# quaver command of a build: bytes, chunks and errors in Node.js, the packed
# tarball installed offline, and the demo page in headless Chromium.
#
#     scripts/test-js.sh [BUILD_DIR]     (default: build/; needs BUILD_DIR/quaver)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
. "$root/scripts/lib.sh"

ensure_packages nodejs chromium
command -v npm >/dev/null 2>&1 || ensure_packages npm

build="$(cd "${1:-$root/build}" && pwd)"
if [ ! -x "$build/quaver" ]; then
    echo "no quaver command in $build: build it first" >&2
    exit 1
fi
"$root/scripts/build-js.sh"
echo "=== js: npm install (the tests' tools)"
(cd "$root/bindings/js" && npm install --no-audit --no-fund --no-package-lock --loglevel=error)
echo "=== js: node --test"
cd "$root/bindings/js"
QUAVER_CLI="$build/quaver" QUAVER_CHROMIUM="${QUAVER_CHROMIUM:-$(command -v chromium)}" \
    node --test test/encoder.test.js test/package.test.js test/browser.test.js
