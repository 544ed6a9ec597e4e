#!/bin/sh
# The objects compiled for AVX2 (*_avx2.cpp.o, see common/cpu.h) must define
# no weak function. An inline function or a template instance that an AVX2
# file and a baseline file both emit is one symbol to the linker, which keeps
# either copy: a baseline caller could then run AVX2 instructions on a
# processor without them. (lanes.h keeps its helpers apart by namespace, the
# kernel files theirs by internal linkage.) Weak and unique objects (nm's V and
# u: inline constants, exception-handling references) are data, the same bytes
# in every copy.
#
#   avx2_objects.sh OBJECT_DIR
set -eu
objects="$(find "$1" -name '*_avx2.cpp.o' | sort)"
if [ -z "$objects" ]; then
    echo "no AVX2 objects under $1"
    exit 1
fi
status=0
for o in $objects; do
    shared="$(nm -C --defined-only "$o" | awk '$2 == "W"')"
    if [ -n "$shared" ]; then
        echo "$o defines functions a baseline object may share:"
        echo "$shared"
        status=1
    fi
done
exit $status
