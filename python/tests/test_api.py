"""The Python interface: checks before any fitting, where results go, the
warnings and console lines of the core, progress, and the variability
summaries."""

import time
import warnings

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import quorvel
from quorvel import _engine, _infer

from conftest import assert_bits


def counts(n_cells=30, n_genes=8, seed=1):
    rng = np.random.default_rng(seed)
    x = rng.poisson(2.0, size=(n_cells, n_genes)).astype(np.int64)
    x[:, 0] += 1  # no cell with a total of 0
    return x


def anndata_with_counts():
    x = counts()
    a = ad.AnnData(np.log1p(x.astype(np.float64)), dtype=np.float64,
                   obs=pd.DataFrame(index=[f"c{i}" for i in range(x.shape[0])]),
                   var=pd.DataFrame(index=[f"g{j}" for j in range(x.shape[1])]))
    a.layers["counts"] = sp.csr_matrix(x)
    return a


def with_entry(value, dtype=np.float64, sparse=False, gene=3):
    x = counts().astype(dtype)
    x[5, gene] = value
    return sp.csc_matrix(x) if sparse else x


def zero_cell():
    x = counts()
    x[4] = 0
    return x


def both_bad():
    x = counts().astype(np.float64)
    x[1, 2] = -1
    x[2, 6] = np.nan
    return x


# (id, data, arguments, expected message). Every one must be refused before
# any gene is fitted.
REFUSED = [
    ("var_min zero", counts, {"var_min": 0}, r"'var_min' must be a single positive number"),
    ("var_min NaN", counts, {"var_min": float("nan")}, r"'var_min'"),
    ("var_min bool", counts, {"var_min": True}, r"'var_min'"),
    ("var_min string", counts, {"var_min": "0.1"}, r"'var_min'"),
    ("var_max infinite", counts, {"var_max": float("inf")}, r"'var_max' must be a single finite"),
    ("var_max below var_min", counts, {"var_min": 2, "var_max": 1},
     r"'var_max' \(1\) must be larger than 'var_min' \(2\)"),
    ("bin_count 1", counts, {"bin_count": 1}, r"'bin_count' must be a single whole number of at least 2"),
    ("bin_count fractional", counts, {"bin_count": 2.5}, r"'bin_count'"),
    ("bin_count too large", counts, {"bin_count": 2**31}, r"'bin_count'"),
    ("prior_a negative", counts, {"prior_a": -1}, r"'prior_a' must be a single finite non-negative"),
    ("prior_b NaN", counts, {"prior_b": float("nan")}, r"'prior_b'"),
    ("n_jobs 0", counts, {"n_jobs": 0}, r"'n_jobs' must be a positive whole number"),
    ("n_jobs float", counts, {"n_jobs": 2.0}, r"'n_jobs'"),
    ("client not a client", counts, {"client": "tcp://x:8786"}, r"'client' must be a dask"),
    ("progress not a bool", counts, {"progress": "yes"}, r"'progress' must be True, False or None"),
    ("copy for a matrix", counts, {"copy": True}, r"'copy' applies to AnnData input only"),
    ("layer for a matrix", counts, {"layer": "counts"}, r"'layer' and 'use_raw' apply to AnnData"),
    ("layer missing", anndata_with_counts, {"layer": "raw_counts"},
     r"'layer' names no layer of the AnnData: 'raw_counts' not among 'counts'"),
    ("layer and use_raw", anndata_with_counts, {"layer": "counts", "use_raw": True},
     r"either 'layer' or 'use_raw'"),
    ("use_raw without raw", anndata_with_counts, {"use_raw": True}, r"has no \.raw"),
    ("a list", lambda: [[1, 2], [3, 4]], {}, r"must be an AnnData, a numpy array, a scipy sparse matrix, a dask array or a pandas DataFrame"),
    ("1-d", lambda: np.arange(5), {}, r"2-d matrix of cells x genes, not 1-d"),
    ("booleans", lambda: counts() > 1, {}, r"must hold numbers"),
    ("no cells", lambda: np.zeros((0, 4)), {}, r"'data' is empty \(0 cells x 4 genes\)"),
    ("NaN dense", lambda: with_entry(np.nan), {}, r"contains NaN values \(1 entries\) in genes 'gene 3'"),
    ("Inf sparse", lambda: with_entry(np.inf, sparse=True), {}, r"infinite values \(1 entries\) in genes 'gene 3'"),
    ("negative integer", lambda: with_entry(-2, dtype=np.int32, gene=6), {},
     r"negative values \(1 entries\) in genes 'gene 6'"),
    ("NaN ranks before negative", both_bad, {}, r"NaN values \(1 entries\) in genes 'gene 6'"),
    ("NaN in a layer, named by gene", lambda: _bad_layer(), {"layer": "counts"},
     r"layer 'counts' contains NaN values .* genes 'g2'"),
    ("a cell of total 0", zero_cell, {}, r"1 of 30 cells with a total count of 0 \('cell 4'\)\. Remove them"),
    ("totals too short", counts, {"cell_totals": np.ones(29)}, r"'cell_totals' has length 29 but 'data' has 30"),
    ("totals 2-d", counts, {"cell_totals": np.ones((30, 1))}, r"'cell_totals' must be a 1-d vector"),
    ("totals not positive", counts, {"cell_totals": np.r_[np.full(29, 100.0), 0.0]},
     r"'cell_totals' must be positive and finite; 1 cells are not \('cell 29'\)"),
    ("totals below the counts", counts, {"cell_totals": np.full(30, 2.0)},
     r"'cell_totals' is smaller than the counts"),
    ("totals misordered", anndata_with_counts,
     {"layer": "counts", "cell_totals": pd.Series(100.0, index=[f"c{i}" for i in reversed(range(30))])},
     r"index of 'cell_totals' does not match"),
    ("totals column missing", anndata_with_counts, {"layer": "counts", "cell_totals": "n_counts"},
     r"'cell_totals' names no obs column"),
]


def _bad_layer():
    a = anndata_with_counts()
    layer = a.layers["counts"].astype(np.float64).toarray()
    layer[0, 2] = np.nan
    a.layers["counts"] = layer
    return a


@pytest.mark.parametrize("data,kwargs,message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_refused_before_any_fit(monkeypatch, data, kwargs, message):
    def no_fit(*args, **kw):
        raise AssertionError("a gene was fitted before the checks ended")

    monkeypatch.setattr(_engine, "fit_genes", no_fit)
    with pytest.raises(ValueError, match=message):
        quorvel.infer_expression(data(), **{"progress": False, **kwargs})


@pytest.mark.parametrize("values,warns", [
    (lambda x: np.log1p(x.astype(np.float64)), True),
    (lambda x: sp.csr_matrix(x * 0.5), True),
    (lambda x: x.astype(np.float32), False),
])
def test_values_that_are_not_whole_numbers_warn(values, warns):
    data = values(counts())
    stored = data.data if sp.issparse(data) else data
    n = np.count_nonzero(stored != np.floor(stored))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        quorvel.infer_expression(data, bin_count=4, progress=False)
    texts = [str(w.message) for w in caught if issubclass(w.category, quorvel.QuorvelWarning)]
    if not warns:
        assert texts == []
        return
    assert n > 0
    assert len(texts) == 1
    assert texts[0].startswith(f"'data' holds {n} values that are not whole numbers")
    assert "layer='counts'" in texts[0] and "use_raw=True" in texts[0]


def test_results_in_place_or_on_a_copy_leave_the_counts_alone():
    a = anndata_with_counts()
    x, layer = a.X.copy(), a.layers["counts"].copy()
    assert quorvel.infer_expression(a, layer="counts", bin_count=5, progress=False) is None
    assert {"logexpr", "logexpr_var"} <= set(a.layers.keys())
    assert set(a.uns["quorvel"]) == {"var_k", "interval_level", "params"}  # no warnings
    b = anndata_with_counts()
    c = quorvel.infer_expression(b, layer="counts", bin_count=5, progress=False, copy=True)
    assert "logexpr" not in b.layers and "mu" not in b.var and "quorvel" not in b.uns
    for target in (a, c):
        assert np.array_equal(target.X, x)
        assert (target.layers["counts"] != layer).nnz == 0
    for key in ("logexpr", "logexpr_var"):
        assert_bits(c.layers[key], a.layers[key], key)
    assert_bits(c.var["mu"], a.var["mu"], "mu")


@pytest.mark.parametrize("sparse", [False, True])
def test_a_view_fitted_in_place_keeps_its_counts(sparse):
    x = counts(n_genes=10)
    whole = ad.AnnData(sp.csr_matrix(x) if sparse else x, dtype=x.dtype)
    view = whole[:, 2:7]
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no implicit conversion, no float32
        quorvel.infer_expression(view, bin_count=4, progress=False)
    assert not view.is_view and view.X.dtype == x.dtype
    got = view.X.toarray() if sparse else view.X
    assert np.array_equal(got, x[:, 2:7])
    assert "logexpr" in view.layers and "logexpr" not in whole.layers


def test_matrix_result_is_oriented_as_the_input():
    x = counts()
    res = quorvel.infer_expression(sp.csr_matrix(x), bin_count=5, progress=False)
    assert res.delta.shape == res.var_delta.shape == x.shape
    assert res.mu.shape == (x.shape[1],) and res.lik.shape == (x.shape[1], 5)
    assert_bits(res.logexpr, res.delta + res.mu, "logexpr")
    # Each gene is its own call: one column alone gives the same bits.
    one = quorvel.infer_expression(x[:, [5]], cell_totals=x.sum(axis=1), bin_count=5, progress=False)
    assert_bits(one.delta[:, 0], res.delta[:, 5], "delta")


def test_use_raw_fits_the_anndata_genes_with_totals_over_raw():
    x = counts(n_genes=12)
    full = ad.AnnData(x, dtype=np.int64, var=pd.DataFrame(index=[f"g{j}" for j in range(12)]))
    a = ad.AnnData(np.log1p(x.astype(float)), dtype=np.float64, var=full.var.copy())
    a.raw = full
    keep = ["g7", "g2", "g9"]
    a = a[:, keep].copy()
    quorvel.infer_expression(a, use_raw=True, bin_count=6, progress=False)
    alone = quorvel.infer_expression(x[:, [7, 2, 9]], cell_totals=x.sum(axis=1), bin_count=6,
                                     progress=False)
    assert_bits(a.layers["logexpr_var"], alone.var_delta, "var_delta")
    assert_bits(a.obs["cell_total"], x.sum(axis=1), "cell_total")


def awkward_matrix():
    """Genes 1 and 4 hold a NaN count, which makes the core warn and write
    console lines; the checks are bypassed to reach them."""
    x = counts(n_cells=20, n_genes=6).astype(np.float64)
    x[3, 1] = np.nan
    x[7, 4] = np.nan
    return x


def expected_messages(x, bins):
    totals = np.nansum(x, axis=1)
    per_gene = [_engine.routine(x[:, j], totals, 0.001, 50, bins, 1, 1) for j in range(x.shape[1])]
    return totals, per_gene


@pytest.mark.parametrize("mode", ["serial", "threads", "dask"])
def test_core_messages_come_back_in_gene_order(monkeypatch, capsys, request, mode):
    x = awkward_matrix()
    totals, per_gene = expected_messages(x, 3)
    assert per_gene[1][1] and per_gene[1][2], "the NaN gene no longer warns: pick another"
    monkeypatch.setattr(_infer, "check_counts", lambda m, what, genes: (totals, 0))
    run = {"serial": {}, "threads": {"n_jobs": 3},
           "dask": {"client": request.getfixturevalue("dask_client") if mode == "dask" else None}}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        res = quorvel.infer_expression(x, bin_count=3, progress=False, **run[mode])
    texts = [str(w.message) for w in caught]
    expected = [t for _, warns, _ in per_gene for t in warns]
    assert texts[:-1] == expected
    assert texts[-1].startswith("2 of 6 genes raised warnings during the fit or gave NaN ('gene 1', 'gene 4')")
    assert all(w.filename == __file__ for w in caught)
    err = capsys.readouterr().err
    assert err.splitlines() == [line for _, _, console in per_gene for line in console]
    assert list(res.warnings) == ["gene 1", "gene 4"]
    assert res.warnings["gene 1"] == "; ".join(dict.fromkeys(per_gene[1][1]))


def test_warned_genes_kept_in_uns_even_under_one_name(monkeypatch):
    x = awkward_matrix()
    totals, per_gene = expected_messages(x, 3)
    monkeypatch.setattr(_infer, "check_counts", lambda m, what, genes: (totals, 0))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # also anndata's on duplicate names
        a = ad.AnnData(x, dtype=np.float64, var=pd.DataFrame(index=["g", "g", "h", "h", "g", "k"]))
        quorvel.infer_expression(a, bin_count=3, progress=False)
    q = a.uns["quorvel"]
    assert list(q["warned_genes"]) == ["g", "g"]
    assert list(q["warnings"]) == ["; ".join(dict.fromkeys(per_gene[j][1])) for j in (1, 4)]


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_a_warning_made_an_error_stops_the_run_and_leaves_no_results(monkeypatch, n_jobs):
    x = awkward_matrix()
    totals = np.nansum(x, axis=1)
    monkeypatch.setattr(_infer, "check_counts", lambda m, what, genes: (totals, 0))
    a = ad.AnnData(x, dtype=np.float64)
    with warnings.catch_warnings():
        warnings.simplefilter("error", quorvel.QuorvelWarning)
        with pytest.raises(quorvel.QuorvelWarning, match="nan in normalization"):
            quorvel.infer_expression(a, bin_count=3, n_jobs=n_jobs, progress=False)
    assert "logexpr" not in a.layers and "quorvel" not in a.uns


@pytest.mark.parametrize("progress,shown", [(True, True), (False, False), (None, False)])
def test_progress_bar(capsys, progress, shown):
    quorvel.infer_expression(counts(), bin_count=3, progress=progress)
    err = capsys.readouterr().err
    assert ("Fitting genes" in err and "8/8" in err) == shown
    if not shown:
        assert err == ""


def hand_fit(lik, var_k, mu=None, var=None):
    lik = np.asarray(lik, dtype=np.float64)
    g, k = lik.shape
    out = {"mu": np.zeros(g) if mu is None else np.asarray(mu, float),
           "var_mu": np.zeros(g), "var": np.ones(g) if var is None else np.asarray(var, float),
           "delta": np.zeros((g, 1)), "var_delta": np.zeros((g, 1)), "lik": lik,
           "var_k": np.asarray(var_k, dtype=np.float64)}
    return quorvel.QuorvelResult(out, {}, np.ones(1), {}, [f"g{j}" for j in range(g)])


E = np.exp(np.arange(4.0))  # a grid of log variances 0, 1, 2, 3: bins of width 1

# (weights of one gene over the grid, grid, level, expected lower, upper and
# var_bins), the bounds interpolated in log variance within a bin.
INTERVALS = [
    # All weight in one candidate: level times its bin, centred on it.
    ([0, 1, 0, 0], E, 0.9, np.exp(0.55), np.exp(1.45), 0.9),
    # Equal weights: 0.25 ends the first bin, 0.75 the third.
    ([0.25] * 4, E, 0.5, np.exp(0.5), np.exp(2.5), 2.0),
    # A grid stored in decreasing order is sorted with its weights.
    ([0.25] * 4, E[::-1], 0.5, np.exp(0.5), np.exp(2.5), 2.0),
    # The outer bins reach half a step beyond the grid.
    ([1, 0, 0, 0], E, 0.98, np.exp(-0.49), np.exp(0.49), 0.98),
    # Rounding leaves the total short of the upper threshold: the end of
    # the last bin with weight.
    ([0.5, 0.5 - 1e-13, 0, 0], E, 1 - 1e-15, np.exp(-0.5), np.exp(1.5), 2.0),
    # A grid of one candidate: both ends are that candidate.
    ([1.0], [2.0], 0.9, 2.0, 2.0, 0.9),
    ([0, 0, 0, 0], E, 0.9, np.nan, np.nan, np.nan),       # no positive weight
    ([np.nan, 1, 0, 0], E, 0.9, np.nan, np.nan, np.nan),  # a weight that is not finite
]


@pytest.mark.parametrize("weights,grid,level,lower,upper,bins", INTERVALS)
def test_var_interval_table(weights, grid, level, lower, upper, bins):
    tab = quorvel.var_interval(hand_fit([weights], grid), level)
    assert list(tab.columns) == ["gene", "mu", "var", "var_lower", "var_upper", "var_bins"]
    np.testing.assert_allclose(tab[["var_lower", "var_upper", "var_bins"]].to_numpy()[0],
                               [lower, upper, bins], rtol=1e-12)


def test_a_gene_without_finite_mu_has_no_interval():
    tab = quorvel.var_interval(hand_fit([[0, 1], [0, 1]], [1, 2], mu=[np.nan, 0]))
    assert tab.iloc[0, 3:].isna().all() and not tab.iloc[1, 3:].isna().any()


def test_variable_genes_rank_and_flag(capsys):
    # Ranked by var_lower, ties by var, then order; gene 3 has no fit.
    lik = [[0, 1, 0], [1, 0, 0], [0, 1, 0], [0, 0, 0], [0, 0, 1]]
    fit = hand_fit(lik, [1, 2, 3], var=[1.5, 0.5, 2.5, 1, 0.1])
    top = quorvel.variable_genes(fit, n=10)
    assert list(top["gene"]) == ["g4", "g2", "g0", "g1"]
    assert "1 gene without a finite fit left out" in capsys.readouterr().err
    assert list(quorvel.variable_genes(fit, n=2)["gene"]) == ["g4", "g2"]
    a = anndata_with_counts()
    quorvel.infer_expression(a, layer="counts", bin_count=8, progress=False)
    top = quorvel.variable_genes(a, n=3)
    assert a.var["highly_variable"].dtype == bool
    assert list(a.var_names[a.var["highly_variable"]]) == sorted(top["gene"], key=list(a.var_names).index)
    assert a[:, a.var.highly_variable].n_vars == 3


@pytest.mark.parametrize("call,message", [
    (lambda f: quorvel.var_interval(f, level=1), r"'level' must be a single number strictly between 0 and 1"),
    (lambda f: quorvel.var_interval(f, level="0.9"), r"'level'"),
    (lambda f: quorvel.variable_genes(f, n=0), r"'n' must be a single positive whole number"),
    (lambda f: quorvel.variable_genes(f, n=2.5), r"'n'"),
    (lambda f: quorvel.var_interval(ad.AnnData(np.ones((2, 2)), dtype=np.float64)), r"'x' carries no fit"),
    (lambda f: quorvel.var_interval(np.ones((2, 2))), r"'x' must be a fit"),
])
def test_variability_arguments_refused(call, message):
    with pytest.raises(ValueError, match=message):
        call(hand_fit([[0, 1]], [1, 2]))


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_csr_read_in_blocks_gives_the_bits_of_dense(monkeypatch, n_jobs):
    monkeypatch.setattr(_engine, "CSR_MIN_BLOCK_GENES", 1)
    monkeypatch.setattr(_engine, "CSR_BLOCKS", 3)  # blocks of 3, 3 and 2 genes
    x = counts()
    dense = quorvel.infer_expression(x, bin_count=5, progress=False)
    csr = quorvel.infer_expression(sp.csr_matrix(x), bin_count=5, n_jobs=n_jobs, progress=False)
    for key in ("mu", "var_mu", "var", "delta", "var_delta", "lik"):
        assert_bits(getattr(csr, key), getattr(dense, key), key)


def test_threads_run_the_core_at_once(monkeypatch):
    """The GIL is released in the core: with it held, no two calls could
    overlap, whatever their speed."""
    real = _engine._core.fit_gene
    spans = []

    def recorded(*args):
        start = time.perf_counter()
        result = real(*args)
        spans.append((start, time.perf_counter()))
        return result

    monkeypatch.setattr(_engine._core, "fit_gene", recorded)
    quorvel.infer_expression(counts(n_cells=2000, n_genes=12), bin_count=40, n_jobs=4,
                             progress=False)
    spans.sort()
    assert len(spans) == 12
    assert any(later[0] < earlier[1] for earlier, later in zip(spans, spans[1:]))
