#!/usr/bin/env bash
# Installs the R packages the package, its tests, demo and benchmarks need,
# from Debian's prebuilt r-cran-*/r-bioc-* packages where we are root, else
# from the repositories R is configured with (Bioconductor packages through
# BiocManager). Only what is missing is installed.
set -euo pipefail

# R package name -> Debian package name
declare -A debs=(
  [Rcpp]=r-cran-rcpp
  [testthat]=r-cran-testthat
  [withr]=r-cran-withr
  [lamW]=r-cran-lamw
  [gsl]=r-cran-gsl
  [Matrix]=r-cran-matrix
  [BiocParallel]=r-bioc-biocparallel
  [SummarizedExperiment]=r-bioc-summarizedexperiment
  [SingleCellExperiment]=r-bioc-singlecellexperiment
  [S4Vectors]=r-bioc-s4vectors
  [DelayedArray]=r-bioc-delayedarray
  [HDF5Array]=r-bioc-hdf5array
  [rhdf5]=r-bioc-rhdf5
  # HDF5's C library, which the package links (LinkingTo) for its per-cell
  # results files.
  [Rhdf5lib]=r-bioc-rhdf5lib
  [batchtools]=r-cran-batchtools
  [SeuratObject]=r-cran-seuratobject
  [knitr]=r-cran-knitr
  [rmarkdown]=r-cran-rmarkdown
  [cli]=r-cran-cli
  # The benchmarks' timer.
  [bench]=r-cran-bench
  # Inputs and outputs in the formats users have, and the downstream tools
  # the tests hand the results to.
  [data.table]=r-cran-data.table
  [vroom]=r-cran-vroom
  [DropletUtils]=r-bioc-dropletutils
  [scater]=r-bioc-scater
  [Seurat]=r-cran-seurat
  # The benchmarks only (bench/): the methods bench/calibration.R ranks
  # genes with, sctransform's v2 flavour and the model fit it needs.
  [scran]=r-bioc-scran
  [sctransform]=r-cran-sctransform
  [glmGamPoi]=r-bioc-glmgampoi
)
extra_debs=(pandoc)

# The fault tests: process tools, and a one-node SLURM with munge started by
# the SLURM test (as root only; elsewhere that test says why and skips).
# processx only for bench/staging.R: the tests must not use it.
debs[processx]=r-cran-processx
debs[ps]=r-cran-ps
if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1 &&
   ! { command -v slurmctld && command -v slurmd && command -v munged; } >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends slurm-wlm munge
fi

# Python's anndata, the peer the .h5ad tests check the files against; only
# Debian's package is used (/usr/bin/python3), never a Python index.
need_anndata=0
if ! /usr/bin/python3 -c "import anndata" >/dev/null 2>&1; then
  need_anndata=1
fi

# The Python package (python/): its build and test dependencies from Debian
# only, no Python package index; tools/test-python.sh builds it in a virtual
# environment that sees them.
py_debs=(python3-dev python3-venv python3-setuptools python3-pybind11 python3-numpy
         python3-scipy python3-anndata python3-dask python3-distributed python3-tqdm
         python3-pytest python3-build python3-zarr python3-h5py)
missing_py=()
if command -v dpkg-query >/dev/null 2>&1; then
  for deb in "${py_debs[@]}"; do
    dpkg-query -W -f='${Status}' "$deb" 2>/dev/null | grep -q "ok installed" ||
      missing_py+=("$deb")
  done
fi

missing_r=()
for pkg in "${!debs[@]}"; do
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    missing_r+=("$pkg")
  fi
done

if [ "${#missing_r[@]}" -eq 0 ] && command -v pandoc >/dev/null 2>&1 &&
  { { [ "$need_anndata" -eq 0 ] && [ "${#missing_py[@]}" -eq 0 ]; } ||
    [ "$(id -u)" != "0" ]; }; then
  if [ "${#missing_py[@]}" -gt 0 ]; then
    echo "note: Debian packages for the Python package are missing" \
      "(${missing_py[*]}); install them as root" >&2
  fi
  exit 0
fi

if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
  to_install=("${extra_debs[@]}")
  if [ "$need_anndata" -eq 1 ]; then to_install+=(python3-anndata); fi
  to_install+=("${missing_py[@]}")
  for pkg in "${missing_r[@]}"; do to_install+=("${debs[$pkg]}"); done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${to_install[@]}"
else
  # Without root: R's configured repositories for CRAN packages, and
  # Bioconductor's own installer (itself from those repositories) for the
  # r-bioc-* ones. No repository address is written here.
  cran=()
  bioc=()
  for pkg in "${missing_r[@]}"; do
    case "${debs[$pkg]}" in
      r-bioc-*) bioc+=("$pkg") ;;
      *) cran+=("$pkg") ;;
    esac
  done
  if [ "${#missing_r[@]}" -gt 0 ]; then
    Rscript - "${#cran[@]}" "${cran[@]}" "${bioc[@]}" <<'RSCRIPT'
args <- commandArgs(trailingOnly = TRUE)
n_cran <- as.integer(args[1L])
cran <- args[seq_len(n_cran) + 1L]
bioc <- args[-seq_len(n_cran + 1L)]
repos <- getOption("repos")
if (!length(repos) || any(repos == "@CRAN@")) {
  stop("R has no package repository configured; set options(repos = ...) ",
       "in your .Rprofile (see ?options) and run this script again")
}
if (length(cran)) install.packages(cran)
if (length(bioc)) {
  if (!requireNamespace("BiocManager", quietly = TRUE)) {
    install.packages("BiocManager")
  }
  BiocManager::install(bioc, update = FALSE, ask = FALSE)
}
RSCRIPT
  fi
  if [ "${#missing_py[@]}" -gt 0 ]; then
    echo "note: Debian packages for the Python package are missing" \
      "(${missing_py[*]}); install them as root" >&2
  fi
  if [ "$need_anndata" -eq 1 ]; then
    echo "note: Python's anndata (Debian: python3-anndata) is missing;" \
      "the tests of .h5ad files against it will be skipped" >&2
  fi
fi
