# Writes the .h5ad fixtures of the tests with the real anndata package.
# Usage: make_h5ad.py COUNTS_CSV OUT_DIR, where COUNTS_CSV holds genes in
# rows and cells in columns (header: cell names; first column: genes).
import sys
import numpy as np
import pandas as pd
import scipy.sparse as sp
import anndata as ad

counts = pd.read_csv(sys.argv[1], index_col=0)
out = sys.argv[2]
x = counts.to_numpy().T  # anndata stores cells x genes
obs = pd.DataFrame({"batch": pd.Categorical(["b1", "b2"] * (len(counts.columns) // 2)
                                            + ["b1"] * (len(counts.columns) % 2)),
                    "n_genes": (x > 0).sum(axis=1).astype(np.int64)},
                   index=list(counts.columns))
var = pd.DataFrame({"symbol": list(counts.index)}, index=list(counts.index))


def write(name, X, **layers):
    a = ad.AnnData(X, obs=obs, var=var, dtype=X.dtype)
    for key, value in layers.items():
        a.layers[key] = value
    a.write_h5ad(f"{out}/{name}.h5ad")


write("csr_int", sp.csr_matrix(x.astype(np.int32)),
      dense_float=x.astype(np.float64), csc_float=sp.csc_matrix(x.astype(np.float32)))
write("csc_float", sp.csc_matrix(x.astype(np.float32)))
write("dense_int", x.astype(np.int64))
write("dense_float", x.astype(np.float32))

# As scanpy leaves a file: log-normalised values in X for the first genes,
# their counts in a layer, and every gene's counts in .raw.
full = ad.AnnData(x.astype(np.float32), obs=obs, var=var)
norm = np.log1p(x / x.sum(axis=1, keepdims=True) * 1e4).astype(np.float32)
kept = list(counts.index[:4])
a = ad.AnnData(sp.csr_matrix(norm[:, :4]), obs=obs, var=var.loc[kept])
a.layers["counts"] = sp.csr_matrix(x[:, :4].astype(np.float32))
a.raw = full
a.write_h5ad(f"{out}/scanpy.h5ad")
# No X at all, only layers.
a = ad.AnnData(obs=obs, var=var)
a.layers["counts"] = x.astype(np.float32)
a.write_h5ad(f"{out}/xnone.h5ad")
