#!/usr/bin/env bash
# Installs the R packages the package, its tests, demo and benchmarks need,
# from Debian's prebuilt r-cran-*/r-bioc-* packages where we are root, else
# from CRAN. Only what is missing is installed.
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
  [batchtools]=r-cran-batchtools
  [SeuratObject]=r-cran-seuratobject
  [knitr]=r-cran-knitr
  [rmarkdown]=r-cran-rmarkdown
  [callr]=r-cran-callr
  [cli]=r-cran-cli
)
extra_debs=(pandoc)

# The fault tests: process tools, and a one-node SLURM with munge started by
# the SLURM test (as root only; elsewhere that test says why and skips).
debs[processx]=r-cran-processx
debs[ps]=r-cran-ps
if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1 &&
   ! { command -v slurmctld && command -v slurmd && command -v munged; } >/dev/null 2>&1; then
  DEBIAN_FRONTEND=noninteractive apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends slurm-wlm munge
fi

missing_r=()
for pkg in "${!debs[@]}"; do
  if ! Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" >/dev/null 2>&1; then
    missing_r+=("$pkg")
  fi
done

if [ "${#missing_r[@]}" -eq 0 ] && command -v pandoc >/dev/null 2>&1; then
  exit 0
fi

if [ "$(id -u)" = "0" ] && command -v apt-get >/dev/null 2>&1; then
  to_install=("${extra_debs[@]}")
  for pkg in "${missing_r[@]}"; do to_install+=("${debs[$pkg]}"); done
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${to_install[@]}"
else
  # Without root, fall back on CRAN (and Bioconductor's installer for r-bioc-*).
  for pkg in "${missing_r[@]}"; do
    Rscript -e "if (!requireNamespace('$pkg', quietly = TRUE)) install.packages('$pkg', repos = 'https://cloud.r-project.org')"
  done
fi
