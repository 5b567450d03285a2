"""Item 8: the Python package against R on the same genes.

    $VENV/bin/python bench/python.py [--workers 4] [--every 50] [--reps 3]

(with the R package and the Python package installed; $VENV as made by
tools/test-python.sh). It measures, on the simulated 2,000 genes x 5,000
cells of item 4:

- single thread: one pass of the core over every EVERY-th gene, through R's
  routine (.Call) and through the Python binding, the two alternating, REPS
  times each; the ratio of the medians;
- all 2,000 genes with WORKERS threads (n_jobs) against R's
  MulticoreParam(WORKERS), and on a dask.distributed LocalCluster of
  WORKERS worker processes; every result compared bit for bit with R's;
- the peak resident memory of the threaded run (a child process) above its
  baseline, against the counts plus the results.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
import scipy.sparse as sp

HERE = os.path.dirname(os.path.abspath(__file__))


def rscript(*args):
    out = subprocess.run([shutil.which("Rscript"), os.path.join(HERE, "python.R"), *args],
                         check=True, stdout=subprocess.PIPE, text=True).stdout
    return [float(x) for x in out.split()]


def read(d, name):
    return np.fromfile(os.path.join(d, name + ".bin"), dtype="<f8")


def load(d):
    g, n = read(d, "dim").astype(int)
    m = sp.csc_matrix((read(d, "x"), read(d, "i").astype(np.int32), read(d, "p").astype(np.int64)),
                      shape=(g, n))
    return sp.csr_matrix(m.T), read(d, "totals")


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def fit_child(d, workers, mode):
    """Runs in a child: one fit, its wall time and memory, results kept."""
    import anndata  # noqa: F401  (loaded by any AnnData session; not the run's memory)
    import quorvel

    counts, totals = load(d)
    base = status_kb("VmRSS")
    client = cluster = None
    if mode == "dask":
        from distributed import Client, LocalCluster
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               dashboard_address=None)
        client = Client(cluster)
    t0 = time.perf_counter()
    res = quorvel.infer_expression(counts, cell_totals=totals, progress=False,
                                   **({"client": client} if client else {"n_jobs": workers}))
    wall = time.perf_counter() - t0
    peak = status_kb("VmHWM")
    if client:
        client.close()
        cluster.close()
    for key in ("mu", "var_mu", "var", "delta", "var_delta", "lik"):
        np.ascontiguousarray(getattr(res, key)).tofile(os.path.join(d, f"{mode}_{key}.bin"))
    nbytes_counts = counts.data.nbytes + counts.indices.nbytes + counts.indptr.nbytes
    nbytes_results = sum(getattr(res, k).nbytes for k in ("delta", "var_delta", "lik", "mu",
                                                          "var_mu", "var"))
    print(json.dumps({"wall": wall, "base_kb": base, "peak_kb": peak, "counts": nbytes_counts,
                      "results": nbytes_results, "cells": counts.shape[0]}))


def same_bits(d, mode):
    for key in ("mu", "var_mu", "var", "delta", "var_delta", "lik"):
        a = read(d, f"{mode}_{key}").view("<u8")
        b = read(d, f"r_{key}").view("<u8")
        if a.shape != b.shape or not np.array_equal(a, b):
            return False
    return True


def print_memory(th):
    extra = (th["peak_kb"] - th["base_kb"]) * 1024
    print(f"threaded run memory: peak {th['peak_kb'] / 1024:.0f} MB, {extra / 2**20:.0f} MB "
          f"above the baseline (counts loaded); results {th['results'] / 2**20:.0f} MB, "
          f"counts {th['counts'] / 2**20:.1f} MB; peak above baseline / results = "
          f"{extra / th['results']:.3f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--every", type=int, default=50)
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--memory-only", action="store_true",
                    help="only the threaded run and its memory")
    ap.add_argument("--child", nargs=3, metavar=("DIR", "WORKERS", "MODE"))
    a = ap.parse_args()
    if a.child:
        fit_child(a.child[0], int(a.child[1]), a.child[2])
        return
    from quorvel import _engine

    d = tempfile.mkdtemp(prefix="quorvel-bench-py-")
    try:
        rscript("data", d)
        counts, totals = load(d)
        csc = counts.tocsc()
        genes = [csc[:, j].toarray().ravel() for j in range(0, csc.shape[1], a.every)]

        if a.memory_only:
            out = subprocess.run([sys.executable, __file__, "--child", d, str(a.workers),
                                  "threads"], check=True, stdout=subprocess.PIPE, text=True).stdout
            print_memory(json.loads(out.strip().splitlines()[-1]))
            return
        # Single thread: R's routine and the binding alternate.
        r_times, py_times = [], []
        for _ in range(a.reps):
            r_times += rscript("routine", d, str(a.every), "1")
            t0 = time.perf_counter()
            for g in genes:
                _engine.routine(g, totals, 0.001, 50, 160, 1, 1)
            py_times.append(time.perf_counter() - t0)
        r_med, py_med = np.median(r_times), np.median(py_times)

        r_wall = rscript("multicore", d, str(a.workers))[0]
        runs = {}
        for mode in ("threads", "dask"):
            out = subprocess.run([sys.executable, __file__, "--child", d, str(a.workers), mode],
                                 check=True, stdout=subprocess.PIPE, text=True).stdout
            runs[mode] = json.loads(out.strip().splitlines()[-1])
            runs[mode]["identical"] = same_bits(d, mode)

        th = runs["threads"]
        print(f"single thread, {len(genes)} genes x {len(totals)} cells, 160 bins: "
              f"R routine {r_med:.2f} s, Python binding {py_med:.2f} s "
              f"(ratio {py_med / r_med:.3f}; medians of {a.reps})")
        print(f"2,000 x 5,000, {a.workers} workers: R MulticoreParam {r_wall:.1f} s, "
              f"Python threads {th['wall']:.1f} s (ratio {th['wall'] / r_wall:.3f}, identical "
              f"{th['identical']}), Dask LocalCluster {runs['dask']['wall']:.1f} s (ratio "
              f"{runs['dask']['wall'] / r_wall:.3f}, identical {runs['dask']['identical']})")
        print_memory(th)
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
