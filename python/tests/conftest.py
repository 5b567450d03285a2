"""Fixtures: the R side's fits (run once per session through Rscript with
the installed R package, from R_LIBS as set), the bundled counts, and a
real Dask cluster of worker processes."""

import gzip
import os
import pathlib
import shutil
import subprocess

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.io
import scipy.sparse as sp

HERE = pathlib.Path(__file__).resolve().parent
REPO = HERE.parent.parent
PBMC = REPO / "inst" / "extdata" / "pbmc_small"
# Every SIM_EVERY-th gene of the simulated 2,000 genes x 5,000 cells, all
# cells: 50 genes keep the serial, threaded and Dask fits to seconds.
SIM_EVERY = 40


def read_bin(path):
    return np.fromfile(path, dtype="<f8")


def read_lines(path):
    text = pathlib.Path(path).read_text(encoding="utf-8")
    return text.split("\n")[:-1] if text else []


def bits(x):
    """The bytes of a float64 array, NaN payloads and signs of zero included."""
    return np.ascontiguousarray(x, dtype="<f8").view("<u8")


def assert_bits(actual, expected, what=""):
    actual = np.asarray(actual, dtype=np.float64)
    expected = np.asarray(expected, dtype=np.float64)
    assert actual.shape == expected.shape, f"{what}: shape {actual.shape} != {expected.shape}"
    same = bits(actual) == bits(expected)
    if not same.all():
        where = np.flatnonzero(~same.ravel())
        first = where[0]
        pytest.fail(f"{what}: {where.size} of {same.size} values differ in their bits, first at "
                    f"flat index {first}: {actual.ravel()[first]!r} vs {expected.ravel()[first]!r}")


@pytest.fixture(scope="session")
def r_out(tmp_path_factory):
    """Runs the R side once: the bundled data, the simulated genes and the
    awkward genes, the first two at once."""
    rscript = shutil.which("Rscript")
    if rscript is None:
        if os.environ.get("QUORVEL_REQUIRE_R") == "1":
            pytest.fail("Rscript is not on PATH, and these tests compare with R")
        pytest.skip("Rscript is not on PATH: the comparisons with R need it")
    out = tmp_path_factory.mktemp("r_side")
    script = str(HERE / "r_side.R")
    jobs = [[rscript, script, "sim", str(out / "sim"), str(SIM_EVERY)],
            [rscript, script, "pbmc", str(out / "pbmc")],
            [rscript, script, "cases", str(out / "cases")]]
    env = dict(os.environ, QUORVEL_TEST_WORKERS="2")
    running = [subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
               for cmd in jobs[:2]]
    done = [subprocess.run(jobs[2], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)]
    for p in running:
        stdout, _ = p.communicate()
        done.append(subprocess.CompletedProcess(p.args, p.returncode, stdout))
    for res in done:
        if res.returncode != 0:
            pytest.fail(f"{' '.join(res.args[1:3])} failed:\n{res.stdout.decode(errors='replace')}")
    return out


def _pbmc_counts():
    with gzip.open(PBMC / "matrix.mtx.gz") as f:
        m = scipy.io.mmread(f)  # genes x cells
    genes = pd.read_csv(PBMC / "features.tsv.gz", sep="\t", header=None)[1].astype(str)
    cells = pd.read_csv(PBMC / "barcodes.tsv.gz", sep="\t", header=None)[0].astype(str)
    return sp.csr_matrix(m.T), list(genes), list(cells)


@pytest.fixture(scope="session")
def pbmc():
    """The bundled counts, cells x genes (CSR, int64 values as read)."""
    return _pbmc_counts()


def pbmc_anndata(pbmc, form="csr_int", where="X"):
    """The bundled counts in an AnnData, in a given storage and place."""
    m, genes, cells = pbmc
    forms = {
        "csr_int": lambda: sp.csr_matrix(m, dtype=np.int32),
        "csc_float32": lambda: sp.csc_matrix(m, dtype=np.float32),
        "dense_int": lambda: m.toarray().astype(np.int64),
        "dense_float": lambda: m.toarray().astype(np.float64),
    }
    counts = forms[form]()
    obs = pd.DataFrame(index=cells)
    var = pd.DataFrame(index=genes)
    if where == "X":
        return ad.AnnData(counts, obs=obs, var=var, dtype=counts.dtype)
    lognorm = np.log1p(m.toarray() / m.sum(axis=1).A * 1e4)
    a = ad.AnnData(lognorm, obs=obs, var=var, dtype=np.float64)
    if where == "layer":
        a.layers["counts"] = counts
    elif where == "raw":
        full = ad.AnnData(counts, obs=obs, var=var, dtype=counts.dtype)
        a.raw = full
    return a


@pytest.fixture(scope="session")
def sim(r_out):
    """The simulated genes R fitted: counts cells x genes and the totals."""
    d = r_out / "sim"
    dim = read_bin(d / "dim.bin").astype(int)
    genes_by_cells = sp.csc_matrix((read_bin(d / "x.bin"), read_bin(d / "i.bin").astype(np.int32),
                                    read_bin(d / "p.bin").astype(np.int64)), shape=tuple(dim))
    return sp.csr_matrix(genes_by_cells.T), read_bin(d / "totals.bin"), read_lines(d / "genes.txt")


@pytest.fixture(scope="session")
def dask_client():
    """A real cluster of two worker processes, started by the test."""
    distributed = pytest.importorskip("distributed")
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=None)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()
