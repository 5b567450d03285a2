"""out=: results written to a zarr store by the threads or Dask tasks that
fit them. The store, read back with anndata.read_zarr, holds the bits of
the in-memory fit of the same counts and settings."""

import os
import warnings

import anndata as ad
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp

import quorvel
from quorvel import _engine, _infer, _validate

from conftest import assert_bits

N_CELLS, N_GENES = 40, 23
NAMES = [f"g{j:02d}" for j in range(N_GENES)]
CELLS = [f"c{i}" for i in range(N_CELLS)]


def counts(seed=5):
    rng = np.random.default_rng(seed)
    depth = np.exp(rng.normal(np.log(300), 0.5, N_CELLS))
    rate = np.exp(np.linspace(np.log(0.001), np.log(0.06), N_GENES))
    x = rng.poisson(np.outer(depth, rate) * rng.gamma(2, 0.5, (N_CELLS, N_GENES)))
    x[:, 3] = 0  # a gene of zeros
    return x.astype(np.float64)


X = counts()


def anndata():
    return ad.AnnData(X.copy(), dtype=np.float64, obs=pd.DataFrame(index=CELLS),
                      var=pd.DataFrame(index=NAMES))


def backed(tmp_path):
    path = tmp_path / "counts.h5ad"
    ad.AnnData(sp.csr_matrix(X), dtype=np.float64, obs=pd.DataFrame(index=CELLS),
               var=pd.DataFrame(index=NAMES)).write_h5ad(path)
    return ad.read_h5ad(path, backed="r")


def dask_array(tmp_path):
    import dask.array as da
    return da.from_array(X, chunks=(N_CELLS, 6))


INPUTS = {"anndata": lambda d: anndata(), "matrix": lambda d: X, "backed": backed,
          "dask array": dask_array}


def fit(data, **kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quorvel.QuorvelWarning)
        return quorvel.infer_expression(data, bin_count=16, progress=False, **kw)


def in_memory(**kw):
    a = anndata()
    fit(a, **kw)
    return a


def same_bytes(a, b):
    """Equal as bits (float32 or float64), NaN payloads and signs of zero included."""
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    return a.shape == b.shape and np.array_equal(a.view(np.uint8), b.view(np.uint8))


def assert_store_is(path, ref, names=True):
    """Every result of the store the bits of the in-memory AnnData ref."""
    got = ad.read_zarr(path)
    # A bare matrix has no names: anndata's own, as from ad.AnnData(x).
    obs, var = ((ref.obs_names, ref.var_names) if names else
                (map(str, range(ref.n_obs)), map(str, range(ref.n_vars))))
    assert list(got.obs_names) == list(obs)
    assert list(got.var_names) == list(var)
    assert got.X is None
    assert sorted(got.layers.keys()) == sorted(ref.layers.keys())
    for k in ref.layers:
        assert got.layers[k].dtype == ref.layers[k].dtype, k
        assert same_bytes(got.layers[k], ref.layers[k]), k
    for k in ("quorvel_logexpr", "quorvel_logexpr_var"):
        assert (k in got.obsm) == (k in ref.obsm), k
        if k in ref.obsm:
            assert got.obsm[k].dtype == ref.obsm[k].dtype, k
            assert same_bytes(got.obsm[k], ref.obsm[k]), k
    for col in ("mu", "var_mu", "var", "var_lower", "var_upper", "var_bins"):
        assert_bits(got.var[col].to_numpy(np.float64), ref.var[col].to_numpy(np.float64), col)
    assert_bits(got.varm["quorvel_lik"], ref.varm["quorvel_lik"], "lik")
    assert_bits(got.obs["cell_total"].to_numpy(), ref.obs["cell_total"].to_numpy(), "totals")
    u, r = got.uns["quorvel"], ref.uns["quorvel"]
    assert sorted(u) == sorted(r)
    assert_bits(u["var_k"], r["var_k"], "var_k")
    if "per_cell_genes" in r:
        want = [g if names else str(ref.var_names.get_loc(g)) for g in r["per_cell_genes"]]
        assert list(u["per_cell_genes"]) == want
    for k in ("warned_genes", "warnings"):
        if k in r:
            assert list(u[k]) == list(r[k]), k
    return got


def leftovers(directory):
    return [n for n in os.listdir(directory) if ".quorvel-" in n]


# (input, run, settings): every input form, serial and threads, both
# precisions and each per_cell choice, each against the in-memory fit.
CASES = [
    ("anndata", {}, {}),
    ("anndata", {"n_jobs": 3}, {"precision": "single"}),
    ("matrix", {"n_jobs": 2}, {}),
    ("backed", {"n_jobs": 3}, {}),
    ("dask array", {}, {"precision": "single", "per_cell": 5}),
    ("anndata", {"n_jobs": 3}, {"per_cell": ["g20", "g01", "g07"]}),
    ("backed", {}, {"per_cell": False}),
]


@pytest.mark.parametrize("form, run, settings", CASES,
                         ids=[f"{f}-{r}-{s}" for f, r, s in CASES])
def test_the_store_holds_the_bits_of_the_in_memory_fit(tmp_path, monkeypatch, form, run,
                                                       settings):
    monkeypatch.setattr(_validate, "LAZY_BLOCK_ENTRIES", 200)  # lazy inputs: 5 genes a block
    ref = in_memory(**settings)
    data = INPUTS[form](tmp_path)
    path = fit(data, out=tmp_path / "res.zarr", **run, **settings)
    assert path == str(tmp_path / "res.zarr")
    got = assert_store_is(path, ref, names=form in ("anndata", "backed"))
    if settings.get("precision") == "single":
        key = "logexpr" if "logexpr" in got.layers else "quorvel_logexpr"
        arr = got.layers[key] if key == "logexpr" else got.obsm[key]
        assert arr.dtype == np.float32 and got.var["mu"].dtype == np.float64
    assert leftovers(tmp_path) == []
    if form == "anndata":
        assert "logexpr" not in data.layers and "mu" not in data.var  # left as given


def test_threads_write_their_own_blocks_as_they_finish(tmp_path, monkeypatch):
    """Each block of genes is written once, by the thread that fitted it,
    before the call ends; the store is chunked one block a chunk."""
    from quorvel import _store
    written = []
    real = _store.write_block

    def spy(target, first, delta, var_delta, mu):
        import threading
        written.append((first, delta.shape[0], threading.current_thread().name))
        return real(target, first, delta, var_delta, mu)

    monkeypatch.setattr(_store, "write_block", spy)
    path = fit(X, out=tmp_path / "res.zarr", n_jobs=3)
    blocks = _engine.chunk_bounds(N_GENES, N_CELLS, 3)
    assert sorted((f, n) for f, n, _ in written) == [(a, b - a) for a, b in blocks]
    assert all(name.startswith("quorvel") for _, _, name in written)
    import zarr
    assert zarr.open_array(os.path.join(path, "layers", "logexpr"), mode="r").chunks == \
        (N_CELLS, blocks[0][1] - blocks[0][0])


@pytest.mark.parametrize("settings", [{}, {"precision": "single", "per_cell": 4}],
                         ids=["double every gene", "single top 4"])
def test_dask_workers_write_the_store(tmp_path, dask_client, settings):
    ref = in_memory(**settings)
    path = fit(backed(tmp_path), out=tmp_path / "res.zarr", client=dask_client, **settings)
    assert_store_is(path, ref)
    assert leftovers(tmp_path) == []


def fail_on_the_second_block(monkeypatch, error):
    real = _engine.fit_block
    calls = []

    def fit_block(*args, **kw):
        calls.append(1)
        if len(calls) == 2:
            raise error
        return real(*args, **kw)

    monkeypatch.setattr(_engine, "fit_block", fit_block)
    return monkeypatch.undo


def test_overwrite_replaces_a_store_only_once_the_new_one_is_written(tmp_path, monkeypatch):
    path = tmp_path / "res.zarr"
    fit(X[:, ::-1].copy(), out=path)
    first = ad.read_zarr(path).var["mu"].to_numpy()
    undo = fail_on_the_second_block(monkeypatch, RuntimeError("a failing block"))
    with pytest.raises(RuntimeError, match="a failing block"):
        # A failing run leaves the old store as it was.
        fit(X, out=path, overwrite=True, n_jobs=2)
    undo()
    assert_bits(ad.read_zarr(path).var["mu"].to_numpy(), first, "old store")
    ref = in_memory()
    a = anndata()
    fit(a, out=path, overwrite=True)
    assert_store_is(path, ref)
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("make, kwargs, message", [
    (lambda d: d / "res.zarr", {}, r"'out' exists: .*res\.zarr; pass overwrite=True"),
    (lambda d: d / "plain", {"overwrite": True}, r"'out' exists and is not a zarr store"),
    (lambda d: d / "no such folder" / "res.zarr", {}, r"'out' is in a folder that does not"),
    (lambda d: 3, {}, r"'out' must be the path of a zarr store to write.*not int"),
    (lambda d: "", {}, r"'out' is an empty path"),
    (lambda d: d / "new.zarr", {"copy": True}, r"'copy' and 'out' do not go together"),
    (lambda d: d / "new.zarr", {"overwrite": "yes"}, r"'overwrite' must be True or False"),
], ids=["exists", "not a store", "no folder", "not a path", "empty", "copy", "overwrite"])
def test_bad_out_is_refused_before_any_work(tmp_path, monkeypatch, make, kwargs, message):
    fit(X, out=tmp_path / "res.zarr")
    (tmp_path / "plain").mkdir()
    (tmp_path / "plain" / "keep.txt").write_text("mine")
    before = sorted(os.listdir(tmp_path))
    monkeypatch.setattr(_engine, "fit_genes", lambda *a, **k: pytest.fail("work was done"))
    with pytest.raises(ValueError, match=message):
        fit(anndata(), out=make(tmp_path), **kwargs)
    assert sorted(os.listdir(tmp_path)) == before
    assert (tmp_path / "plain" / "keep.txt").read_text() == "mine"


def test_an_interrupted_run_leaves_no_store(tmp_path, monkeypatch):
    fail_on_the_second_block(monkeypatch, KeyboardInterrupt)
    with pytest.raises(KeyboardInterrupt):
        fit(X, out=tmp_path / "res.zarr")
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("n_jobs", [1, 3])
def test_warnings_are_those_of_the_in_memory_fit_and_as_errors_leave_no_store(
        tmp_path, monkeypatch, capsys, n_jobs):
    # NaN counts make the core warn and write console lines; the checks
    # are bypassed to reach them.
    x = X.copy()
    x[3, 1] = x[7, 9] = np.nan
    totals = np.nansum(x, axis=1)
    monkeypatch.setattr(_infer, "check_counts", lambda m, what, genes: (totals, 0))

    def run(**kw):
        a = ad.AnnData(x, dtype=np.float64, var=pd.DataFrame(index=NAMES))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            quorvel.infer_expression(a, bin_count=16, progress=False, n_jobs=n_jobs, **kw)
        return a, [str(w.message) for w in caught], capsys.readouterr().err

    ref, texts, console = run()
    _, got_texts, got_console = run(out=tmp_path / "res.zarr")
    assert texts and console
    # The last text points to where the warnings are kept.
    assert got_texts[:-1] == texts[:-1] and "the store's uns['quorvel']" in got_texts[-1]
    assert got_console == console
    assert_store_is(tmp_path / "res.zarr", ref)
    with warnings.catch_warnings():
        warnings.simplefilter("error", quorvel.QuorvelWarning)
        with pytest.raises(quorvel.QuorvelWarning, match="nan in normalization"):
            quorvel.infer_expression(x, bin_count=16, progress=False, n_jobs=n_jobs,
                                     out=tmp_path / "new.zarr")
    assert sorted(os.listdir(tmp_path)) == ["res.zarr"]


@pytest.mark.parametrize("form", ["backed", "dask array"])
def test_chosen_genes_of_counts_not_in_memory_are_read_a_block_at_a_time(tmp_path, monkeypatch,
                                                                          form):
    monkeypatch.setattr(_validate, "LAZY_BLOCK_ENTRIES", 200)  # blocks of 5 genes
    read = []
    real = _validate.LazyCounts.block

    def block(self, first, last):
        read.append(last - first)
        return real(self, first, last)

    monkeypatch.setattr(_validate.LazyCounts, "block", block)
    ref = in_memory(per_cell=4)
    data = INPUTS[form](tmp_path)
    res = fit(data, per_cell=4)
    got = data.obsm if form == "backed" else {
        "quorvel_logexpr": res.logexpr, "quorvel_logexpr_var": res.var_delta}
    assert len(ref.uns["quorvel"]["per_cell_genes"]) == 4
    for k in ("quorvel_logexpr", "quorvel_logexpr_var"):
        assert same_bytes(got[k], ref.obsm[k]), k
    assert read and max(read) < N_GENES, "the counts were read whole"
