"""Inputs as users have them, and scanpy's conventions: views and their
totals, backed files, dask arrays, data frames, orientation, entries that
would be replaced, notes through logging, and the bundled data set with
the README's examples."""

import logging
import pathlib
import re
import subprocess
import sys
import warnings

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import quorvel
from quorvel import _engine, _validate

from conftest import REPO, assert_bits

KEYS = ("mu", "var_mu", "var", "delta", "var_delta", "lik", "var_k")


def counts(n_cells=40, n_genes=30, seed=4):
    rng = np.random.default_rng(seed)
    x = rng.poisson(1.2, size=(n_cells, n_genes)).astype(np.int64)
    x[:, 0] += 1
    return x


def named(x, **kwargs):
    return ad.AnnData(x, dtype=x.dtype, obs=pd.DataFrame(index=[f"c{i}" for i in range(x.shape[0])]),
                      var=pd.DataFrame(index=[f"g{j}" for j in range(x.shape[1])]), **kwargs)


def fit(data, **kwargs):
    return quorvel.infer_expression(data, progress=False, bin_count=kwargs.pop("bin_count", 6),
                                    **kwargs)


def assert_same_fit(res, ref, what=""):
    for key in KEYS:
        assert_bits(getattr(res, key), getattr(ref, key), f"{what}: {key}")


def assert_anndata_fit(a, ref, what=""):
    """An AnnData's results against a QuorvelResult's."""
    for key in ("mu", "var_mu", "var"):
        assert_bits(a.var[key].to_numpy(), getattr(ref, key), f"{what}: {key}")
    assert_bits(a.layers["logexpr"], ref.logexpr, f"{what}: logexpr")
    assert_bits(a.layers["logexpr_var"], ref.var_delta, f"{what}: var_delta")
    assert_bits(a.varm["quorvel_lik"], ref.lik, f"{what}: lik")
    assert_bits(a.uns["quorvel"]["var_k"], ref.var_k, f"{what}: var_k")


# (where the counts are, how the view is taken)
VIEWS = [
    ("X", lambda a: a[:, ::3]),
    ("layer", lambda a: a[:, [5, 1, 7, 20]]),
    ("X", lambda a: a[5:30, 2:12]),
    ("layer", lambda a: a[:, 3:9][::2]),  # a view of a view
]


@pytest.mark.parametrize("where,take", VIEWS, ids=["every third gene", "genes picked, a layer", "cells and genes", "a view of a view"])
def test_a_view_of_some_genes_takes_the_totals_of_all(capsys, where, take):
    x = counts()
    a = named(x)
    kwargs = {}
    if where == "layer":
        a = named(np.log1p(x.astype(np.float64)))
        a.layers["counts"] = sp.csr_matrix(x)
        kwargs = {"layer": "counts"}
    view = take(a)
    cells = a.obs_names.get_indexer(view.obs_names)
    genes = a.var_names.get_indexer(view.var_names)
    totals = x.sum(axis=1)[cells].astype(np.float64)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fit(view, **kwargs)
    assert_bits(view.obs["cell_total"], totals, "cell_total")
    alone = fit(x[np.ix_(cells, genes)], cell_totals=totals)
    assert_anndata_fit(view, alone, "view")
    err = capsys.readouterr().err
    assert err.count("cell totals from all 30 genes") == 1, err
    assert f"not only the {len(genes)} fitted" in err


def test_totals_from_an_obs_column_and_a_copied_subset():
    x = counts()
    a = named(x)
    a.obs["total_counts"] = x.sum(axis=1).astype(np.float64)
    sub = a[:, ::4].copy()
    fit(sub, cell_totals="total_counts")
    assert_bits(sub.obs["cell_total"], a.obs["total_counts"], "cell_total")
    # A copy no longer knows its other genes: its own sums.
    own = a[:, ::4].copy()
    fit(own)
    assert_bits(own.obs["cell_total"], x[:, ::4].sum(axis=1), "cell_total")


def test_variable_genes_on_a_view_leaves_it_as_it_was(capsys):
    a = named(counts())
    fit(a, bin_count=8)
    view = a[:, ::2]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        top = quorvel.variable_genes(view, n=5)
    assert view.is_view and view.X.dtype == np.int64
    assert "highly_variable" not in a.var
    assert len(top) == 5 and set(top["gene"]) <= set(view.var_names)
    assert "'adata' is a view: adata.var['highly_variable'] is not set" in capsys.readouterr().err


def backed(tmp_path, x, fmt):
    path = tmp_path / f"{fmt}.h5ad"
    store = {"csr": sp.csr_matrix, "csc": sp.csc_matrix, "dense": np.asarray}[fmt](x)
    named(x).write_h5ad(path) if fmt == "dense" else ad.AnnData(
        store, dtype=x.dtype, obs=named(x).obs, var=named(x).var).write_h5ad(path)
    return ad.read_h5ad(path, backed="r")


def dask_array(x, sparse):
    da = pytest.importorskip("dask.array")
    d = da.from_array(x, chunks=(15, 7))
    return d.map_blocks(sp.csr_matrix) if sparse else d


# (input, how to make it from the counts and a temporary directory)
LAZY_INPUTS = [
    ("backed csr", lambda x, d: backed(d, x, "csr")),
    ("backed csc", lambda x, d: backed(d, x, "csc")),
    ("backed dense", lambda x, d: backed(d, x, "dense")),
    ("dask dense", lambda x, d: dask_array(x, False)),
    ("dask sparse chunks", lambda x, d: dask_array(x, True)),
]


@pytest.mark.parametrize("make", [c[1] for c in LAZY_INPUTS], ids=[c[0] for c in LAZY_INPUTS])
@pytest.mark.parametrize("mode", ["serial", "threads", "dask"])
def test_counts_read_a_block_of_genes_at_a_time(monkeypatch, tmp_path, request, make, mode):
    x = counts()
    ref = fit(x)
    monkeypatch.setattr(_validate, "LAZY_BLOCK_ENTRIES", 200)  # blocks of 5 genes
    read = []
    real = _validate.LazyCounts.block

    def block(self, first, last):
        read.append((first, last))
        return real(self, first, last)

    monkeypatch.setattr(_validate.LazyCounts, "block", block)
    data = make(x, tmp_path)
    run = {"serial": {}, "threads": {"n_jobs": 3},
           "dask": {"client": request.getfixturevalue("dask_client") if mode == "dask" else None}}
    res = fit(data, **run[mode])
    if isinstance(res, quorvel.QuorvelResult):
        assert_same_fit(res, ref, "lazy")
    else:
        assert_anndata_fit(data, ref, "backed")
    assert read and max(b - a for a, b in read) < x.shape[1], "the counts were read whole"


@pytest.mark.parametrize("sparse", [False, True])
def test_a_data_frame_keeps_its_names(sparse):
    x = counts(n_genes=5)
    df = pd.DataFrame(x, index=[f"cell{i}" for i in range(40)], columns=list("ABCDE"))
    if sparse:
        df = df.astype(pd.SparseDtype("int64", 0))
    res = fit(df)
    assert res.gene_names == list("ABCDE") and res.cell_names == list(df.index)
    assert_same_fit(res, fit(x), "data frame")


def log1p_marked():
    a = named(np.log1p(counts().astype(np.float64)))
    a.uns["log1p"] = {"base": None}
    return a


def no_x():
    a = ad.AnnData(obs=pd.DataFrame(index=[f"c{i}" for i in range(40)]),
                   var=pd.DataFrame(index=[f"g{j}" for j in range(30)]))
    a.layers["counts"] = counts()
    return a


def barcodes(n):
    rng = np.random.default_rng(0)
    return ["".join(rng.choice(list("ACGT"), 16)) + "-1" for _ in range(n)]


def genes_by_cells():
    x = counts(n_cells=20, n_genes=30)
    return ad.AnnData(x, dtype=x.dtype, obs=pd.DataFrame(index=[f"GENE{i}" for i in range(20)]),
                      var=pd.DataFrame(index=barcodes(30)))


def object_dask():
    da = pytest.importorskip("dask.array")
    return da.from_array(np.ones((4, 3)), chunks=2).map_blocks(lambda b: b.tolist(),
                                                               meta=np.array([], dtype=object))


# (id, data, arguments, expected message): refused before any fit.
REFUSED = [
    ("X is None", no_x, {}, r"'data.X' is None: .* layer= \(layers: 'counts'\) or use_raw=True"),
    ("X log-normalised by scanpy", log1p_marked, {},
     r"'data.X' holds log-normalised values \(adata.uns\['log1p'\] is set.*layer='counts'"),
    ("genes x cells AnnData", genes_by_cells, {}, r"has cells in its columns: .*Transpose it first"),
    ("genes x cells data frame",
     lambda: pd.DataFrame(counts(n_cells=20), index=[f"G{i}" for i in range(20)], columns=barcodes(30)),
     {}, r"'data' has cells in its columns"),
    ("data frame of text",
     lambda: pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}), {}, r"columns that are not numbers"),
    ("dask array of lists", object_dask, {}, r"must hold numbers \(integer or float\), not object"),
    ("totals column missing, with a hint", lambda: named(counts()), {"cell_totals": "total_counts"},
     r"'cell_totals' names no obs column: 'total_counts' not among .*calculate_qc_metrics"),
]


@pytest.mark.parametrize("data,kwargs,message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_with_the_fix(monkeypatch, data, kwargs, message):
    monkeypatch.setattr(_engine, "fit_genes", lambda *a, **k: pytest.fail("a gene was fitted"))
    with pytest.raises(ValueError, match=message):
        fit(data(), **kwargs)


def test_a_backed_anndata_with_use_raw_is_refused_with_the_fix(tmp_path, monkeypatch):
    x = counts()
    a = named(x)
    a.raw = a
    a.write_h5ad(tmp_path / "r.h5ad")
    b = ad.read_h5ad(tmp_path / "r.h5ad", backed="r")
    if not isinstance(_validate._lazy(b.raw.X, "raw"), _validate.LazyCounts):
        pytest.skip("this anndata reads a backed .raw into memory")
    with pytest.raises(ValueError, match=r"to_memory\(\)"):
        fit(b, use_raw=True)


def existing(place, key):
    def make():
        a = named(counts())
        if place == "obs":
            a.obs[key] = 1.0
        elif place == "var":
            a.var[key] = 2.0
        else:
            a.layers[key] = np.zeros(a.shape)
        return a
    return make


# (entries there before the fit, names expected in the warning; None: no warning)
OVERWRITES = [
    (existing("obs", "cell_total"), ["obs['cell_total']"]),
    (existing("var", "var"), ["var['var']"]),
    (existing("layers", "logexpr"), ["layers['logexpr']"]),
    (existing("var", "dispersions"), None),  # not a result's
]


@pytest.mark.parametrize("make,names", OVERWRITES)
def test_entries_replaced_by_the_results_are_named_first(make, names):
    a = make()
    before = a.copy()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        if names is None:
            fit(a)
            fit(a)  # a second fit replaces only its own results
            return
        with pytest.raises(quorvel.QuorvelWarning, match="replaces 1 existing entries") as caught:
            fit(a)
    for name in names:
        assert name in str(caught.value)
    # Raised before any result went in.
    assert list(a.var.columns) == list(before.var.columns) and "quorvel" not in a.uns
    # On a copy the AnnData given keeps them: nothing to warn of.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        c = fit(a, copy=True)
    assert "quorvel" in c.uns and "quorvel" not in a.uns


def test_highly_variable_of_other_genes_is_named_before_it_is_replaced():
    a = named(counts())
    fit(a, bin_count=8)
    a.var["highly_variable"] = False
    with pytest.warns(quorvel.QuorvelWarning, match=r"replaces adata.var\['highly_variable'\]"):
        quorvel.variable_genes(a, n=3)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quorvel.variable_genes(a, n=3)  # the same marks again: nothing to say
    assert a.var["highly_variable"].sum() == 3


def test_notes_go_through_the_quorvel_logger(capsys):
    a = named(counts())
    records = []

    class Keep(logging.Handler):
        def emit(self, record):
            records.append(record.getMessage())

    log = logging.getLogger("quorvel")
    keep = Keep()
    log.addHandler(keep)
    try:
        fit(a[:, :4])
        assert len(records) == 1 and records[0].startswith("cell totals from all 30 genes")
        assert "cell totals from all" in capsys.readouterr().err
        log.setLevel(logging.WARNING)
        fit(a[:, :5])
        assert len(records) == 1 and capsys.readouterr().err == ""
    finally:
        log.removeHandler(keep)
        log.setLevel(logging.INFO)


def test_the_bundled_pbmc_counts_are_the_r_packages(pbmc):
    m, genes, cells = pbmc
    a = quorvel.datasets.pbmc_small()
    assert a.shape == (80, 230)
    assert list(a.var_names) == genes and list(a.obs_names) == cells
    for stored in (a.X, a.layers["counts"]):
        assert sp.isspmatrix_csr(stored) and (stored != m).nnz == 0
    assert a.X is not a.layers["counts"]


def readme_python_blocks():
    """The Python code blocks of the README's Python section, by the
    heading they stand under."""
    text = (REPO / "README.md").read_text(encoding="utf-8")
    section = text[text.index("\n## Python\n"):]
    section = section[:section.index("\n## ", 1)]
    blocks = {}
    for part in re.split(r"\n### ", section)[1:]:
        heading = part.split("\n", 1)[0]
        found = re.findall(r"```python\n(.*?)```", part, re.S)
        if found:
            blocks[heading] = "".join(found)
    return blocks


def test_the_readme_python_examples_run_as_written(tmp_path):
    blocks = readme_python_blocks()
    assert set(blocks) == {"Quick example", "Threads and Dask", "Results on disk: `out=`"}
    assert "quorvel.datasets.pbmc_small()" in blocks["Quick example"]
    # The Dask block goes on from the quick example's AnnData; what the
    # example shows is checked after it, in the same interpreter.
    check = ("\nassert adata.layers['logexpr'].shape == (80, 230)\n"
             "assert adata.var['highly_variable'].sum() == len(top) > 0\n"
             "import numpy as np\n"
             "single = adata.layers['logexpr'].astype(np.float32)\n"
             "assert res.layers['logexpr'].dtype == np.float32\n"
             "bits = lambda a: np.ascontiguousarray(a).view(np.uint32)\n"
             "assert np.array_equal(bits(res.layers['logexpr']), bits(single))\n"
             "assert np.array_equal(res.var['mu'].to_numpy(), adata.var['mu'].to_numpy())\n"
             "client.close()\n"
             "print('examples ran')\n")
    code = (blocks["Quick example"] + blocks["Threads and Dask"]
            + blocks["Results on disk: `out=`"] + check)
    res = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                         text=True, timeout=240)
    assert res.returncode == 0, res.stderr[-3000:]
    assert res.stdout.strip().endswith("examples ran")
