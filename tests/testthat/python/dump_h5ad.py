# Opens an .h5ad file with anndata and dumps what the tests compare: every
# array as raw little-endian float64 (so no digit is lost on the way back
# to R), the names as UTF-8 lines, and the type anndata gave each field.
# Usage: dump_h5ad.py FILE OUT_DIR
import sys
import numpy as np
import scipy.sparse as sp
import anndata as ad

a = ad.read_h5ad(sys.argv[1])
out = sys.argv[2]


def dump(name, values):
    if sp.issparse(values):
        values = values.toarray()
    np.ascontiguousarray(values, dtype="<f8").tofile(f"{out}/{name}.bin")


def lines(name, values):
    with open(f"{out}/{name}.txt", "w", encoding="utf-8") as f:
        f.write("".join(f"{v}\n" for v in values))


def kind(value):
    if sp.issparse(value):
        return f"{value.format} {value.dtype}"
    return f"{type(value).__name__} {getattr(value, 'dtype', '')}".strip()


types = []
if a.X is not None:
    dump("X", a.X)
    types.append(("X", kind(a.X)))
for key in a.layers.keys():
    dump("layer_" + key, a.layers[key])
    types.append(("layers/" + key, kind(a.layers[key])))
for frame, df in (("var", a.var), ("obs", a.obs)):
    for col in df.columns:
        values = df[col]
        types.append((f"{frame}/{col}", str(values.dtype)))
        if values.dtype.kind in "biuf":
            dump(f"{frame}_{col}", values.to_numpy())
        else:
            lines(f"{frame}_{col}", values.astype(str))
dump("lik", a.varm["quorvel_lik"])
q = a.uns["quorvel"]
dump("var_k", q["var_k"])
types.append(("uns/quorvel/interval_level", kind(q["interval_level"])))
for key, value in q["params"].items():
    dump("param_" + key, value)
    types.append(("uns/quorvel/params/" + key, kind(value)))
lines("obs_names", a.obs_names)
lines("var_names", a.var_names)
lines("shape", a.shape)
lines("layers", a.layers.keys())
lines("var_columns", a.var.columns)
lines("obs_columns", a.obs.columns)
lines("types", (f"{k}\t{v}" for k, v in types))
