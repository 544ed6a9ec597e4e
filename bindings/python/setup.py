"""Builds quaver._quaver: the module in src/quaver_module.c, linked with the
quaver library built from this repository's sources by CMake (the static
library, libquaver.a, so the module needs nothing else at run time).

Settings, from the environment:
  QUAVER_SOURCE_DIR   the quaver source tree (default: two folders up)
  QUAVER_LIBRARY      an already built libquaver.a of that tree, used instead
                      of building one (scripts/test-python.sh passes the test build's)
  QUAVER_JOBS         parallel compile jobs for the library (default: 4)
"""
import os
import re
import subprocess
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

here = Path(__file__).resolve().parent
source_dir = Path(os.environ.get("QUAVER_SOURCE_DIR", here.parent.parent)).resolve()
header = source_dir / "include" / "quaver" / "quaver.h"
if not header.is_file():
    raise SystemExit(f"quaver's sources are not at {source_dir}: set QUAVER_SOURCE_DIR")


def config_has(field):
    """Whether quaver_config has `field` in this tree's header."""
    text = header.read_text(encoding="utf-8")
    struct = re.search(r"typedef struct quaver_config \{(.*?)\} quaver_config;", text, re.S)
    return struct is not None and re.search(rf"\b{field}\b", struct.group(1)) is not None


class build_quaver_ext(build_ext):
    """Builds the quaver library with CMake first, then the module against it."""

    def run(self):
        library = os.environ.get("QUAVER_LIBRARY")
        if library:
            library = Path(library).resolve()
        else:
            build = Path(self.build_temp).resolve() / "quaver-library"
            jobs = os.environ.get("QUAVER_JOBS", "4")
            subprocess.check_call(["cmake", "-S", str(source_dir), "-B", str(build),
                                   "-DCMAKE_BUILD_TYPE=Release", "-DQUAVER_TESTS=OFF"])
            subprocess.check_call(["cmake", "--build", str(build), "--target", "quaver_static",
                                   "-j", jobs])
            library = build / "libquaver.a"
        if not library.is_file():
            raise SystemExit(f"no quaver library at {library}")
        for ext in self.extensions:
            ext.extra_objects = [str(library)]
            # A newer library or header makes the module again (setuptools
            # looks at the sources and these only).
            ext.depends = [str(library), str(header)]
        super().run()


# Fields of quaver_config that not every tree has.
macros = [(macro, "1") for macro, field in
          (("QUAVER_PY_JOINT_STEREO", "joint_stereo"), ("QUAVER_PY_THREADS", "threads"))
          if config_has(field)]

setup(
    ext_modules=[
        Extension(
            "quaver._quaver",
            sources=["src/quaver_module.c"],
            include_dirs=[str(source_dir / "include")],
            define_macros=macros,
            extra_compile_args=["-fvisibility=hidden", "-Wall", "-Wextra"],
            # The library is C++: link with the C++ driver, and keep the
            # library's own symbols out of the module's exports.
            extra_link_args=["-Wl,--exclude-libs,ALL"],
            language="c++",
        )
    ],
    cmdclass={"build_ext": build_quaver_ext},
)
