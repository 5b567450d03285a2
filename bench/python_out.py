"""Item 8b: the Python package's out= on a Dask LocalCluster.

    $VENV/bin/python bench/python_out.py [--workers 4] [--input backed|csr]

On the simulated 2,000 genes x 5,000 cells of item 8 (made by python.R),
the counts given as a backed .h5ad (CSR; read a block of genes at a time)
or as a CSR matrix in memory, all genes are fitted on a LocalCluster of
WORKERS worker processes with out= a zarr store. In a child process it
reports the client's resident memory (after the imports, the counts and the
cluster's start; and its peak during the run), each worker's peak, the run
time and the store's size; then it fits the same counts in memory on the
same cluster (its peak above its start reported too) and compares every
result with the store's, bit for bit. One
dense float64 layer of these results is 2,000 x 5,000 x 8 bytes = 80 MB.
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

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from python import load, rscript, status_kb  # noqa: E402  (bench item 8's helpers)


def peak_kb():
    """The process's peak resident memory (VmHWM), then reset, so that the
    next reading is the peak since."""
    kb = status_kb("VmHWM")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    return kb


def du(path):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(path) for f in fs)


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view({4: np.uint32, 8: np.uint64}[a.dtype.itemsize])


def child(d, workers, kind):
    import anndata as ad
    import pandas as pd
    from distributed import Client, LocalCluster

    import quorvel

    counts, totals = load(d)
    if kind == "backed":
        path = os.path.join(d, "counts.h5ad")
        ad.AnnData(counts, dtype=np.float64,
                   obs=pd.DataFrame(index=[f"c{i}" for i in range(counts.shape[0])]),
                   var=pd.DataFrame(index=[f"g{j}" for j in range(counts.shape[1])])
                   ).write_h5ad(path)
        del counts
        data = ad.read_h5ad(path, backed="r")
    else:
        data = counts
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           dashboard_address=None)
    client = Client(cluster)
    client.run(peak_kb)
    peak_kb()
    base = status_kb("VmRSS")
    store = os.path.join(d, "results.zarr")
    t0 = time.perf_counter()
    quorvel.infer_expression(data, cell_totals=totals, progress=False, client=client, out=store)
    wall = time.perf_counter() - t0
    peak = peak_kb()
    worker_peaks = sorted(client.run(peak_kb).values())
    size = du(store)

    # The same fit in memory, on the same cluster, after the peak was read;
    # its own peak for comparison.
    mem_base = status_kb("VmRSS")
    if kind == "backed":
        # In place: anndata copies a backed AnnData only to another file.
        quorvel.infer_expression(data, cell_totals=totals, progress=False, client=client)
        mem = data
        ref = {"logexpr": mem.layers["logexpr"], "logexpr_var": mem.layers["logexpr_var"],
               "lik": mem.varm["quorvel_lik"],
               **{k: mem.var[k].to_numpy() for k in ("mu", "var_mu", "var")}}
    else:
        res = quorvel.infer_expression(data, cell_totals=totals, progress=False, client=client)
        ref = {"logexpr": res.logexpr, "logexpr_var": res.var_delta, "lik": res.lik,
               "mu": res.mu, "var_mu": res.var_mu, "var": res.var}
    mem_peak = peak_kb()
    got = ad.read_zarr(store)
    same = all(np.array_equal(bits(got.layers[k]), bits(ref[k]))
               for k in ("logexpr", "logexpr_var"))
    same &= all(np.array_equal(bits(got.var[k].to_numpy()), bits(ref[k]))
                for k in ("mu", "var_mu", "var"))
    same &= np.array_equal(bits(got.varm["quorvel_lik"]), bits(ref["lik"]))
    client.close()
    cluster.close()
    print(json.dumps({"wall": wall, "base_kb": base, "peak_kb": peak,
                      "worker_peak_kb": worker_peaks, "store_bytes": size,
                      "memory_run_above_kb": mem_peak - mem_base,
                      "identical": bool(same)}))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--input", choices=("backed", "csr"), default="backed")
    ap.add_argument("--child", nargs=3, metavar=("DIR", "WORKERS", "INPUT"))
    a = ap.parse_args()
    if a.child:
        child(a.child[0], int(a.child[1]), a.child[2])
        return
    d = tempfile.mkdtemp(prefix="quorvel-bench-pyout-")
    try:
        rscript("data", d)
        out = subprocess.run([sys.executable, __file__, "--child", d, str(a.workers), a.input],
                             check=True, stdout=subprocess.PIPE, text=True).stdout
        r = json.loads(out.strip().splitlines()[-1])
        layer = 2000 * 5000 * 8
        # Memory in MiB (2**20 bytes), as /proc reports it.
        print(f"2,000 x 5,000, out= on a LocalCluster of {a.workers} processes, counts "
              f"{a.input}: {r['wall']:.1f} s; client RSS before the run {r['base_kb'] / 1024:.0f} "
              f"MiB, peak during it {r['peak_kb'] / 1024:.0f} MiB "
              f"({(r['peak_kb'] - r['base_kb']) / 1024:.1f} MiB above; one float64 layer "
              f"{layer / 2**20:.0f} MiB); workers' peaks "
              f"{', '.join(f'{k / 1024:.0f}' for k in r['worker_peak_kb'])} MiB; store "
              f"{r['store_bytes'] / 2**20:.0f} MiB; identical to the in-memory fit: "
              f"{r['identical']} (which peaked {r['memory_run_above_kb'] / 1024:.0f} MiB "
              "above its start)")
    finally:
        shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    main()
