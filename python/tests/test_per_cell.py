"""per_cell and precision: every gene's summaries, per-cell results for some,
float32 per-cell results; every number against a full float64 fit, bit for
bit."""

import warnings

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import quorvel
from quorvel import _core, _infer

from conftest import assert_bits

SUMMARIES = ("mu", "var_mu", "var", "lik", "var_k")


def sim(n_cells=40, n_genes=16, seed=3):
    rng = np.random.default_rng(seed)
    depth = np.exp(rng.normal(np.log(400), 0.4, n_cells))
    rate = np.exp(np.linspace(np.log(0.001), np.log(0.05), n_genes))
    return rng.poisson(np.outer(depth, rate)).astype(np.int64)


X = sim()
NAMES = [f"g{j:02d}" for j in range(X.shape[1])]


def anndata(x=X):
    return ad.AnnData(x.astype(np.float64), dtype=np.float64,
                      var=pd.DataFrame(index=NAMES[:x.shape[1]]))


@pytest.fixture(scope="module")
def full():
    return quorvel.infer_expression(X, bin_count=24, progress=False)


def top_columns(full, n):
    ranked = quorvel.variable_genes(full, n=n)["gene"]
    return np.sort([int(g.split()[1]) for g in ranked])


@pytest.mark.parametrize("form", ["dense", "csr", "csc"])
@pytest.mark.parametrize("n_jobs", [1, 3])
@pytest.mark.parametrize("choice", ["none", "top", "more than all"])
def test_matrix_keeps_every_summary_and_the_chosen_genes_cells(full, form, n_jobs, choice):
    x = {"dense": X, "csr": sp.csr_matrix(X), "csc": sp.csc_matrix(X)}[form]
    per_cell, cols = {"none": (False, np.zeros(0, dtype=int)),
                      "top": (5, top_columns(full, 5)),
                      "more than all": (10**6, np.arange(16))}[choice]
    res = quorvel.infer_expression(x, bin_count=24, progress=False, n_jobs=n_jobs,
                                   per_cell=per_cell)
    for k in SUMMARIES:
        assert_bits(getattr(res, k), getattr(full, k), k)
    assert res.warnings == full.warnings
    assert list(res.per_cell) == list(cols)
    assert_bits(res.delta, full.delta[:, cols], "delta")
    assert_bits(res.var_delta, full.var_delta[:, cols], "var_delta")
    assert_bits(res.logexpr, full.logexpr[:, cols], "logexpr")
    pd.testing.assert_frame_equal(quorvel.var_interval(res), quorvel.var_interval(full))


@pytest.mark.parametrize("per_cell", [4, 10**6])
def test_dask_keeps_the_same_bits(full, dask_client, per_cell):
    # With every gene chosen, the second pass sends the very blocks and
    # totals of the first.
    res = quorvel.infer_expression(X, bin_count=24, progress=False, client=dask_client,
                                   per_cell=per_cell)
    cols = top_columns(full, min(per_cell, 16))
    for k in SUMMARIES:
        assert_bits(getattr(res, k), getattr(full, k), k)
    assert_bits(res.delta, full.delta[:, cols], "delta")


def test_summaries_only_in_the_core_raise_the_full_calls_messages():
    # A NaN count and a grid this wide make the core warn and write console
    # lines; the summaries-only call must give the same, in order.
    x = X[:, :4].astype(np.float64)
    x[5, 1] = np.nan
    totals = np.nansum(X, axis=1).astype(np.float64)
    seen = 0
    for j, (var_min, var_max, bins) in enumerate([(0.001, 50, 3), (1e-300, 1e300, 5),
                                                  (0.001, 50, 24), (0.5, 0.6, 7)]):
        g = np.ascontiguousarray(x[:, j])
        n = len(totals)
        full = [np.zeros(n), np.zeros(n), np.zeros(bins), np.zeros(bins)]
        part = [np.zeros(0), np.zeros(0), np.zeros(bins), np.zeros(bins)]
        a = _core.fit_gene(g, totals, var_min, var_max, bins, 1, 1, *full)
        b = _core.fit_gene(g, totals, var_min, var_max, bins, 1, 1, *part, per_cell=False)
        assert_bits(a[:3], b[:3], f"summaries of gene {j}")
        assert_bits(full[2:], part[2:], f"lik and var_k of gene {j}")
        assert a[3] == b[3], f"messages of gene {j}"
        seen += len(a[3])
    assert seen > 0


def test_warnings_and_console_lines_come_once(monkeypatch, capsys):
    x = X[:, :6].astype(np.float64)
    x[3, 1] = np.nan
    totals = np.nansum(x, axis=1)
    monkeypatch.setattr(_infer, "check_counts", lambda m, what, genes: (totals, 0))

    def run(per_cell):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            res = quorvel.infer_expression(x, bin_count=3, progress=False, per_cell=per_cell)
        return res, [str(w.message) for w in caught], capsys.readouterr().err

    full, texts, err = run(True)
    assert texts and err
    for per_cell in (False, 2):
        res, got_texts, got_err = run(per_cell)
        assert got_texts == texts
        assert got_err == err
        assert res.warnings == full.warnings


def test_anndata_gets_the_chosen_genes_in_obsm_and_every_summary_in_var():
    a = anndata()
    quorvel.infer_expression(a, bin_count=24, progress=False)
    b = anndata()
    quorvel.infer_expression(b, bin_count=24, progress=False, per_cell=["g11", "g03", "g11"])
    assert "logexpr" not in b.layers
    pd.testing.assert_frame_equal(b.var, a.var)
    assert_bits(b.varm["quorvel_lik"], a.varm["quorvel_lik"], "lik")
    assert list(b.uns["quorvel"]["per_cell_genes"]) == ["g03", "g11"]
    assert_bits(b.obsm["quorvel_logexpr"], a.layers["logexpr"][:, [3, 11]], "logexpr")
    assert_bits(b.obsm["quorvel_logexpr_var"], a.layers["logexpr_var"][:, [3, 11]], "var")
    c = anndata()
    quorvel.infer_expression(c, bin_count=24, progress=False, per_cell=False)
    assert "quorvel_logexpr" not in c.obsm and "logexpr" not in c.layers
    assert list(c.uns["quorvel"]["per_cell_genes"]) == []
    pd.testing.assert_frame_equal(quorvel.variable_genes(c, n=4), quorvel.variable_genes(a, n=4))


@pytest.mark.parametrize("per_cell", [True, 6])
def test_single_precision_rounds_the_double_results_once(full, per_cell):
    cols = np.arange(16) if per_cell is True else top_columns(full, per_cell)
    res = quorvel.infer_expression(X, bin_count=24, progress=False, per_cell=per_cell,
                                   precision="single")
    for k in SUMMARIES:
        assert_bits(getattr(res, k), getattr(full, k), k)
    for got, want in ((res.delta, full.delta), (res.var_delta, full.var_delta),
                      (res.logexpr, full.logexpr)):
        assert got.dtype == np.float32
        assert np.array_equal(got.view(np.uint32), want[:, cols].astype(np.float32).view(np.uint32))
    a = anndata()
    quorvel.infer_expression(a, bin_count=24, progress=False, precision="single")
    assert a.layers["logexpr"].dtype == np.float32
    assert np.array_equal(a.layers["logexpr"], full.logexpr.astype(np.float32))
    assert a.var["mu"].dtype == np.float64


@pytest.mark.parametrize("kwargs, message", [
    ({"per_cell": 0}, "one whole number n of at least 1"),
    ({"per_cell": 2.5}, "one whole number n of at least 1"),
    ({"per_cell": "g01"}, "'per_cell' must be True"),
    ({"per_cell": None}, "'per_cell' must be True"),
    ({"per_cell": []}, "must name at least one gene"),
    ({"per_cell": ["g01", 3]}, "no empty names or other values"),
    ({"per_cell": ["g01", "nope"]}, "names 1 of its 2 genes that are not among the fitted genes"),
    ({"precision": "half"}, "'precision' must be \"double\" or \"single\""),
])
def test_bad_per_cell_and_precision_are_refused(kwargs, message):
    with pytest.raises(ValueError, match=message):
        quorvel.infer_expression(anndata(), bin_count=4, progress=False, **kwargs)


def test_names_need_gene_names():
    with pytest.raises(ValueError, match="the matrix has no gene names"):
        quorvel.infer_expression(X, bin_count=4, progress=False, per_cell=["g01"])
