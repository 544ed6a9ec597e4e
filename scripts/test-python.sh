#!/usr/bin/env bash
# Installs the Python package bindings/python into a fresh virtual environment
# and runs its pytest tests against the quaver command of a build.
#
#     scripts/test-python.sh [BUILD_DIR]     (default: build/; needs BUILD_DIR/quaver)
#
# The Python is Debian's /usr/bin/python3, not the first python3 on PATH (a
# pyenv one on some machines): pytest, numpy, setuptools and wheel come from
# Debian's packages, which install for Debian's Python only, and no other
# package registry is reached. The environment sees those packages
# (--system-site-packages); `pip install --no-build-isolation --no-index`
# builds the package with them, offline. QUAVER_JOBS limits the library build.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=lib.sh
. "$root/scripts/lib.sh"

ensure_packages python3 python3-dev python3-venv python3-pip python3-setuptools python3-wheel \
    python3-pytest python3-numpy cmake g++

build="$(cd "${1:-$root/build}" && pwd)"
if [ ! -x "$build/quaver" ]; then
    echo "no quaver command in $build: build it first" >&2
    exit 1
fi
python=/usr/bin/python3
venv="$build/python-venv"
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
echo "=== python: pip install --no-build-isolation ./bindings/python ($("$venv/bin/python" --version))"
(cd "$root" && QUAVER_JOBS="${QUAVER_JOBS:-4}" "$venv/bin/pip" install --quiet --no-index \
    --no-build-isolation ./bindings/python)
echo "=== python: pytest bindings/python/tests"
# From the build folder, so that the installed package is imported, not the source folder.
(cd "$build" && QUAVER_CLI="$build/quaver" "$venv/bin/python" -m pytest -p no:cacheprovider \
    "$root/bindings/python/tests")
