# Opens an .h5ad file with anndata and dumps what the tests compare: every
# array as raw little-endian float64 (so no digit is lost on the way back
# to R) and the names as UTF-8 lines. Usage: dump_h5ad.py FILE OUT_DIR
import sys
import numpy as np
import anndata as ad

a = ad.read_h5ad(sys.argv[1])
out = sys.argv[2]


def dump(name, values):
    np.ascontiguousarray(values, dtype="<f8").tofile(f"{out}/{name}.bin")


def lines(name, values):
    with open(f"{out}/{name}.txt", "w", encoding="utf-8") as f:
        f.write("".join(f"{v}\n" for v in values))


dump("X", a.X)
for key in a.layers.keys():
    dump("layer_" + key, a.layers[key])
for col in a.var.columns:
    dump("var_" + col, a.var[col].to_numpy())
for col in a.obs.columns:
    dump("obs_" + col, a.obs[col].to_numpy())
dump("lik", a.varm["quorvel_lik"])
q = a.uns["quorvel"]
dump("var_k", q["var_k"])
for key, value in q["params"].items():
    dump("param_" + key, value)
lines("obs_names", a.obs_names)
lines("var_names", a.var_names)
lines("shape", a.shape)
lines("layers", a.layers.keys())
lines("var_columns", a.var.columns)
