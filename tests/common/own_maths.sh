#!/bin/sh
# The encoder's results must not depend on the C library's elementary
# functions, which round differently from library to library: every exp, log,
# pow, sin, cos (and the like) in src/ is common/maths.h's, at init and per
# frame. Lists each call of the C library's, comments aside.
#
#   own_maths.sh SOURCE_DIR
set -eu
call='(std::|[^:_A-Za-z0-9]|^)(pow|exp|exp2|expm1|log|log2|log10|log1p|sin|cos|tan|asin|acos|atan|atan2|sinh|cosh|tanh|cbrt|hypot|sincos)f?[[:space:]]*\('
found="$(grep -rnE "$call" "$1/src" --include='*.cpp' --include='*.h' |
    grep -v '/src/common/maths\.' | sed 's#//.*##' | grep -E "$call" || true)"
if [ -n "$found" ]; then
    echo "the C library's elementary functions (use common/maths.h):"
    echo "$found"
    exit 1
fi
