"""The same bits on both sides: every number from Python equals R's, for the
bundled data, simulated genes and the awkward genes of bench/identity.R,
serially, with threads and on a Dask cluster of worker processes."""

import concurrent.futures
import warnings

import anndata as ad
import numpy as np
import pytest

import quorvel
from quorvel import _engine

from conftest import assert_bits, pbmc_anndata, read_bin, read_lines

MODES = ["serial", "threads", "dask"]


def run_mode(mode, request):
    """The parallel arguments of a mode; the Dask client is started on first use."""
    if mode == "serial":
        return {}
    if mode == "threads":
        return {"n_jobs": 4}
    return {"client": request.getfixturevalue("dask_client")}


def fit_quietly(data, **kwargs):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quorvel.QuorvelWarning)
        return quorvel.infer_expression(data, progress=False, **kwargs)


def assert_fit_equals_r(res, d):
    """A QuorvelResult against the parts R wrote in directory d."""
    for key in ("mu", "var_mu", "var", "var_k", "cell_totals"):
        assert_bits(getattr(res, key), read_bin(d / f"{key}.bin"), key)
    n_cells, n_genes = res.delta.shape
    # R's genes x cells in column order is cells x genes in row order.
    for key in ("delta", "var_delta"):
        assert_bits(getattr(res, key), read_bin(d / f"{key}.bin").reshape(n_cells, n_genes), key)
    assert_bits(res.lik, read_bin(d / "lik.bin").reshape(n_genes, -1), "lik")
    assert list(res.warnings) == read_lines(d / "warned_genes.txt")
    assert list(res.warnings.values()) == read_lines(d / "warnings.txt")


# (storage of the counts, where in the AnnData, parallel mode): each storage
# and place once, each mode at least twice.
ANNDATA_CASES = [
    ("csr_int", "X", "serial"),
    ("csc_float32", "X", "threads"),
    ("dense_int", "X", "dask"),
    ("dense_float", "layer", "threads"),
    ("csr_int", "raw", "dask"),
    ("csc_float32", "layer", "serial"),
]


@pytest.mark.parametrize("form,where,mode", ANNDATA_CASES)
def test_anndata_results_are_r_write_h5ad_numbers(pbmc, r_out, request, tmp_path, form, where,
                                                   mode):
    adata = pbmc_anndata(pbmc, form, where)
    x_before = adata.X.copy()
    kwargs = {"layer": "counts"} if where == "layer" else {"use_raw": where == "raw"}
    fit_quietly(adata, **kwargs, **run_mode(mode, request))
    # Round trip through a file, so that what is compared is what an .h5ad
    # from this side holds.
    path = tmp_path / "py.h5ad"
    adata.write_h5ad(path)
    py = ad.read_h5ad(path)
    r = ad.read_h5ad(r_out / "pbmc" / "pbmc.h5ad")
    assert list(py.var_names) == list(r.var_names)
    assert list(py.obs_names) == list(r.obs_names)
    for key in ("logexpr", "logexpr_var"):
        assert_bits(py.layers[key], r.layers[key], key)
    for col in ("mu", "var_mu", "var"):
        assert_bits(py.var[col].to_numpy(), r.var[col].to_numpy(), col)
    assert_bits(py.obs["cell_total"].to_numpy(), r.obs["cell_total"].to_numpy(), "cell_total")
    assert_bits(py.varm["quorvel_lik"], r.varm["quorvel_lik"], "lik")
    assert_bits(py.uns["quorvel"]["var_k"], r.uns["quorvel"]["var_k"], "var_k")
    # The counts were read, never written.
    x_after = adata.X
    if hasattr(x_before, "toarray"):
        x_before, x_after = x_before.toarray(), x_after.toarray()
    assert np.array_equal(x_before, x_after)


def r_has_interval_columns(r):
    return "interval_level" in r.uns["quorvel"]


def test_anndata_keys_are_r_write_h5ad_keys(pbmc, r_out, tmp_path):
    """Every key of R's file, with its type, and nothing of Quorvel's besides."""
    r = ad.read_h5ad(r_out / "pbmc" / "pbmc.h5ad")
    if not r_has_interval_columns(r):
        pytest.skip("the installed R package's write_h5ad() predates the interval columns "
                    "and scalar parameters that this side writes")
    adata = pbmc_anndata(pbmc)
    fit_quietly(adata)
    adata.write_h5ad(tmp_path / "py.h5ad")
    py = ad.read_h5ad(tmp_path / "py.h5ad")
    assert set(py.layers.keys()) == set(r.layers.keys())
    assert list(py.var.columns) == list(r.var.columns)
    assert list(py.obs.columns) == list(r.obs.columns)
    assert set(py.varm.keys()) == set(r.varm.keys())
    for col in r.var.columns:
        assert_bits(py.var[col].to_numpy(), r.var[col].to_numpy(), col)
    pq, rq = py.uns["quorvel"], r.uns["quorvel"]
    assert set(pq.keys()) == set(rq.keys())
    assert set(pq["params"]) == set(rq["params"])
    for name, value in list(rq["params"].items()) + [("interval_level", rq["interval_level"])]:
        mine = pq["params"].get(name, pq.get(name))
        assert np.shape(mine) == np.shape(value) and np.asarray(mine).dtype == np.asarray(value).dtype, name
        assert_bits(mine, value, name)


@pytest.mark.parametrize("mode", MODES)
def test_given_totals_and_a_small_grid(pbmc, r_out, request, mode):
    m, genes, cells = pbmc
    totals = np.asarray(m.sum(axis=1)).ravel() * 1.5
    res = fit_quietly(m[:, :40], cell_totals=totals, bin_count=7, var_min=0.01, var_max=3,
                      prior_a=0.5, prior_b=0, **run_mode(mode, request))
    assert_fit_equals_r(res, r_out / "pbmc" / "small")


@pytest.mark.parametrize("mode", MODES)
def test_simulated_genes(sim, r_out, request, mode):
    counts, totals, genes = sim
    res = fit_quietly(counts, cell_totals=totals, **run_mode(mode, request))
    assert_fit_equals_r(res, r_out / "sim")


def load_cases(r_out):
    cases = []
    for d in sorted((r_out / "cases").iterdir()):
        var_min, var_max, k, a, b = read_bin(d / "params.bin")
        cases.append({"dir": d, "name": read_lines(d / "name.txt")[0], "g": read_bin(d / "g.bin"),
                      "n": read_bin(d / "n.bin"), "args": (var_min, var_max, int(k), a, b)})
    return cases


def call_case(case):
    return _engine.routine(case["g"], case["n"], *case["args"])


def check_case(case, outcome):
    d = case["dir"]
    res, warns, console = outcome
    assert not (d / "error.txt").exists(), f"{case['name']}: R raised an error"
    for key in ("mu", "var_mu", "var", "delta", "var_delta", "lik", "var_k"):
        assert_bits(np.atleast_1d(res[key]), read_bin(d / f"{key}.bin"), f"{case['name']}: {key}")
    assert warns == read_lines(d / "warnings.txt"), case["name"]
    assert console == read_lines(d / "console.txt"), case["name"]


@pytest.mark.parametrize("mode", MODES)
def test_awkward_genes_through_the_routine(r_out, request, mode):
    """NaN terms, zero-weight bins, negative priors, 0, 1 and 400 bins,
    counts shorter or longer than the totals: every result bit, warning and
    console line as R's, each call with its own messages when calls run at
    once in threads or in worker processes."""
    cases = load_cases(r_out)
    assert len(cases) > 40
    if mode == "serial":
        outcomes = [call_case(c) for c in cases]
    elif mode == "threads":
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            outcomes = list(pool.map(call_case, cases))
    else:
        client = request.getfixturevalue("dask_client")
        columns = [[c["g"] for c in cases], [c["n"] for c in cases]]
        columns += [[c["args"][i] for c in cases] for i in range(5)]
        outcomes = client.gather(client.map(_engine.routine, *columns, pure=False))
    for case, outcome in zip(cases, outcomes):
        check_case(case, outcome)


@pytest.mark.parametrize("level", [0.5, 0.9, 0.99])
def test_var_interval_and_variable_genes(pbmc, r_out, level):
    d = r_out / "pbmc"
    if not (d / f"var_bins_{level:g}.bin").exists():
        pytest.skip("the installed R package's var_interval() has the earlier definition "
                    "(bounds on the grid's points); this side interpolates within the bins")
    adata = pbmc_anndata(pbmc)
    fit_quietly(adata)
    tab = quorvel.var_interval(adata, level)
    for col in ("var_lower", "var_upper", "var_bins"):
        assert_bits(tab[col], read_bin(d / f"{col}_{level:g}.bin"), col)
    if level == 0.9:
        top = quorvel.variable_genes(adata, n=30)
        assert list(top["gene"]) == read_lines(d / "variable_genes.txt")
        assert set(adata.var_names[adata.var["highly_variable"]]) == set(top["gene"])


def test_coarse_grid_advice(pbmc, r_out, capsys):
    advice = read_lines(r_out / "pbmc" / "advice.txt")
    if not advice:
        pytest.skip("the installed R package's var_interval() gives no advice on a coarse grid")
    m, genes, cells = pbmc
    res = fit_quietly(m[:, :30], cell_totals=np.asarray(m.sum(axis=1)).ravel(), bin_count=2)
    capsys.readouterr()
    quorvel.var_interval(res)
    assert capsys.readouterr().err.splitlines() == advice
