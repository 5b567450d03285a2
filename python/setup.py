# Builds the extension from the numerical core (a folder of plain C++ with
# no R in it) and the pybind11 binding. In a checkout the core is the R
# package's src/core; an sdist carries its own copy in core/, put there when
# the sdist is made. Results are defined by the written operation order, so
# floating-point contraction is switched off where the compiler accepts the
# flag, as R's configure does; nothing else is added (no -march, no
# fast-math).
import glob
import os
import re
import shutil
import warnings

from pybind11.setup_helpers import Pybind11Extension, build_ext, has_flag
from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist

here = os.path.dirname(os.path.abspath(__file__))
checkout_core = os.path.join(here, "..", "src", "core")
sdist_core = os.path.join(here, "core")
core_dir = checkout_core if os.path.isdir(checkout_core) else sdist_core

# The bundled counts are the R package's; an sdist carries a copy.
checkout_data = os.path.join(here, "..", "inst", "extdata", "pbmc_small")
sdist_data = os.path.join(here, "extdata", "pbmc_small")
data_dir = checkout_data if os.path.isdir(checkout_data) else sdist_data
data_files = sorted(glob.glob(os.path.join(data_dir, "*.gz")))

core = sorted(glob.glob(os.path.join(core_dir, "*.cpp")))
headers = sorted(glob.glob(os.path.join(core_dir, "*.h")))
if not core:
    raise RuntimeError(
        "the numerical core was not found in " + os.path.normpath(core_dir) +
        "; build from a checkout of the repository (pip install ./python) or from "
        "an sdist made by `python -m build --sdist python`")


def package_version():
    # One version for R and Python: the R package's DESCRIPTION in a
    # checkout, the metadata written into an sdist otherwise.
    for path, pattern in ((os.path.join(here, "..", "DESCRIPTION"), r"^Version:\s*(\S+)"),
                          (os.path.join(here, "PKG-INFO"), r"^Version:\s*(\S+)")):
        if os.path.isfile(path):
            with open(path, encoding="utf-8") as f:
                m = re.search(pattern, f.read(), re.MULTILINE)
            if m:
                return m.group(1)
    raise RuntimeError("no version found: neither ../DESCRIPTION nor PKG-INFO is here")


def rel(path):
    # setuptools wants sources relative to the directory it runs in.
    return os.path.relpath(path, os.getcwd())


class CoreSdist(sdist):
    """An sdist that carries the core, so that it builds on its own."""

    def make_release_tree(self, base_dir, files):
        # The checkout's core lies outside this folder: copied in below, not
        # linked beside the release tree.
        files = [f for f in files if not os.path.normpath(f).startswith("..")]
        super().make_release_tree(base_dir, files)
        target = os.path.join(base_dir, "core")
        os.makedirs(target, exist_ok=True)
        for path in core + headers:
            shutil.copy2(path, target)
        target = os.path.join(base_dir, "extdata", "pbmc_small")
        os.makedirs(target, exist_ok=True)
        for path in data_files:
            shutil.copy2(path, target)


class DataBuildPy(build_py):
    """Puts the bundled counts into the package, as quorvel/data/pbmc_small."""

    def run(self):
        super().run()
        if not data_files:
            raise RuntimeError("the bundled counts were not found in " +
                               os.path.normpath(data_dir) + "; build from a checkout or an sdist")
        target = os.path.join(self.build_lib, "quorvel", "data", "pbmc_small")
        os.makedirs(target, exist_ok=True)
        for path in data_files:
            shutil.copy2(path, target)


class CoreBuildExt(build_ext):
    """Switches contraction off where the compiler takes the flag."""

    def build_extensions(self):
        if has_flag(self.compiler, "-ffp-contract=off"):
            for ext in self.extensions:
                ext.extra_compile_args.append("-ffp-contract=off")
        else:
            warnings.warn("the C++ compiler does not accept -ffp-contract=off; on FMA "
                          "hardware the last bits of results may differ from R's")
        super().build_extensions()


ext = Pybind11Extension(
    "quorvel._core",
    sources=[rel(os.path.join(here, "src", "binding.cpp"))] + [rel(p) for p in core],
    include_dirs=[os.path.normpath(core_dir)],
    cxx_std=17,
    # Headers too, so that a changed header rebuilds the extension.
    depends=[rel(p) for p in headers],
)

setup(version=package_version(), ext_modules=[ext],
      cmdclass={"build_ext": CoreBuildExt, "sdist": CoreSdist, "build_py": DataBuildPy})
