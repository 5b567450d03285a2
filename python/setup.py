# Builds the extension from the one copy of the numerical core in the
# repository's src/ (every file there except the R binding) and the
# pybind11 binding. Results are defined by the written operation order, so
# floating-point contraction is off, as in the R build; nothing else is
# added (no -march, no fast-math).
import glob
import os

from pybind11.setup_helpers import Pybind11Extension
from setuptools import setup

here = os.path.dirname(os.path.abspath(__file__))
core_dir = os.path.join(here, "..", "src")


def is_r_binding(path):
    name = os.path.basename(path)
    return name == "quorvel_init.cpp" or name.startswith("r_")


core = sorted(p for p in glob.glob(os.path.join(core_dir, "*.cpp")) if not is_r_binding(p))
if not core:
    raise RuntimeError(
        "the core sources were not found in " + os.path.normpath(core_dir) +
        "; build from a checkout of the repository (pip install ./python)")


def rel(path):
    # setuptools wants sources relative to the directory it runs in.
    return os.path.relpath(path, os.getcwd())


# Headers too, so that a changed header rebuilds the extension.
headers = glob.glob(os.path.join(core_dir, "*.h"))

ext = Pybind11Extension(
    "quorvel._core",
    sources=[rel(os.path.join(here, "src", "binding.cpp"))] + [rel(p) for p in core],
    include_dirs=[os.path.normpath(core_dir)],
    cxx_std=17,
    extra_compile_args=["-ffp-contract=off"],
    depends=[rel(p) for p in headers],
)

setup(ext_modules=[ext])
