"""infer_expression(): checks, the choice of the counts in an AnnData, the
fit, and the results put where scanpy users look for them."""

import numbers
import re
import sys
import warnings

import numpy as np

from . import _engine, _store
from ._log import logger
from ._validate import (LazyCounts, _cell_sums, _some, as_matrix, check_counts, check_params,
                        check_run, check_totals, from_frame)


class QuorvelWarning(UserWarning):
    """A warning raised by the numerical core while fitting a gene, or a
    note about the input (values that are not whole numbers)."""


class QuorvelResult:
    """The fit of a matrix (numpy or scipy input), oriented as the input:
    cells x genes.

    Attributes
    ----------
    mu, var_mu, var : ndarray, one value per gene
        Posterior mean log expression, its variance, and the posterior mean
        of the variance of the log-fold changes.
    delta, var_delta : ndarray, cells x genes
        Each cell's posterior log-fold change and its variance: for the
        genes of ``per_cell`` only (its columns), where the fit chose some;
        float32 with ``precision="single"``.
    per_cell : ndarray of int or None
        The columns of the genes given per-cell results, where the fit
        chose some (``per_cell=`` names or a number); None for every gene.
    lik : ndarray, genes x bin_count
        The normalised weights of the candidate variances.
    var_k : ndarray, bin_count
        The candidate variances.
    params : dict
        The parameters used.
    cell_totals : ndarray, one per cell
        The totals used.
    warnings : dict
        The core's messages per gene label (its texts joined by "; "), and
        genes left without a finite result; usually empty.
    gene_names, cell_names : list or None
        Labels, where the input had them.
    """

    def __init__(self, out, params, totals, warned, gene_names=None, cell_names=None):
        self.mu = out["mu"]
        self.var_mu = out["var_mu"]
        self.var = out["var"]
        # Filled genes x cells (each gene one contiguous row); shown cells x
        # genes like the input.
        self.delta = out["delta"].T
        self.var_delta = out["var_delta"].T
        self.per_cell = out.get("per_cell")
        self._logexpr = out.get("logexpr")
        self.lik = out["lik"]
        self.var_k = out["var_k"]
        self.params = dict(params)
        self.cell_totals = totals
        self.warnings = warned
        self.gene_names = gene_names
        self.cell_names = cell_names

    @property
    def logexpr(self):
        """Each cell's log expression, mu + delta, cells x genes (those of
        ``per_cell``, where the fit chose some)."""
        if self._logexpr is not None:
            # Single precision: mu + delta in double, then rounded once.
            return self._logexpr.T
        mu = self.mu if self.per_cell is None else self.mu[self.per_cell]
        return self.delta + mu[np.newaxis, :]

    @property
    def shape(self):
        return self.delta.shape

    def __repr__(self):
        p = self.params
        n_cells, n_genes = self.delta.shape[0], len(self.mu)
        lines = [f"<QuorvelResult> {n_cells} cells x {n_genes} genes",
                 f"  variance grid: {p['bin_count']} values from {p['var_min']:g} to "
                 f"{p['var_max']:g}; prior a = {p['prior_a']:g}, b = {p['prior_b']:g}"]
        if self.per_cell is not None:
            lines.append(f"  per-cell results for {len(self.per_cell)} of {n_genes} genes")
        bad = int(np.sum(~np.isfinite(self.mu)))
        if bad:
            lines.append(f"  {bad} genes without a finite fit")
        if self.warnings:
            lines.append(f"  {len(self.warnings)} genes with warnings (see .warnings)")
        return "\n".join(lines)


def _is_anndata(x):
    try:
        import anndata
    except ImportError:  # pragma: no cover - anndata is a dependency
        return False
    return isinstance(x, anndata.AnnData)


def _user_stacklevel():
    """The stacklevel of warnings.warn() called here that names the first
    frame outside this package: the user's call."""
    frame = sys._getframe(1)
    level = 1
    while frame is not None and frame.f_globals.get("__name__", "").startswith("quorvel"):
        frame = frame.f_back
        level += 1
    return level


def _interactive():
    if hasattr(sys, "ps1") or sys.flags.interactive:
        return True
    ipython = sys.modules.get("IPython")
    return ipython is not None and getattr(ipython, "get_ipython", lambda: None)() is not None


def _is_frame(x):
    try:
        import pandas as pd
    except ImportError:  # pragma: no cover - pandas is a dependency
        return False
    return isinstance(x, pd.DataFrame)


def _counts_of(data, layer, use_raw):
    """The matrix to fit, its name for messages, the labels, and the per-cell
    sums over all genes where .raw holds more genes than are fitted."""
    if not _is_anndata(data):
        if layer is not None or use_raw:
            raise ValueError("'layer' and 'use_raw' apply to AnnData input only; pass the "
                             "matrix of counts itself")
        if _is_frame(data):
            m, genes, cells = from_frame(data, "'data'")
            return m, "'data'", genes, cells, None
        return as_matrix(data, "'data'"), "'data'", None, None, None
    if layer is not None and use_raw:
        raise ValueError("give either 'layer' or 'use_raw', not both")
    cells = list(map(str, data.obs_names))
    if use_raw:
        if data.raw is None:
            raise ValueError("'use_raw' is True but the AnnData has no .raw; keep the counts "
                             "with adata.raw = adata before normalising, or name a layer")
        raw_genes = data.raw.var_names
        missing = data.var_names.difference(raw_genes)
        if len(missing):
            raise ValueError(f"{len(missing)} genes of the AnnData are not in .raw "
                             f"({_some(list(missing))}); fit the AnnData with 'layer' instead")
        # .raw usually holds every gene; the fitted ones are those of the
        # AnnData, and the totals are taken over all of .raw.
        whole = as_matrix(data.raw.X, "'data.raw.X'")
        if isinstance(whole, LazyCounts):
            raise ValueError("'use_raw' with a backed AnnData reads .raw from the file whole; "
                             "load it first with adata = adata.to_memory(), or fit the "
                             "AnnData's X")
        take = raw_genes.get_indexer(data.var_names)
        return whole, "'data.raw.X'", list(map(str, raw_genes)), cells, take
    if layer is not None:
        if not isinstance(layer, str) or layer not in data.layers:
            have = list(data.layers.keys())
            raise ValueError(f"'layer' names no layer of the AnnData: {layer!r} not among "
                             f"{_some(have, 10) if have else '(no layers)'}")
        return (as_matrix(data.layers[layer], f"layer '{layer}'"), f"layer '{layer}'",
                list(map(str, data.var_names)), cells, None)
    if data.X is None:
        have = list(data.layers.keys())
        raise ValueError("'data.X' is None: this AnnData keeps no matrix in X; name the counts "
                         "with layer= (layers: " + (_some(have, 10) if have else "none") +
                         ") or use_raw=True")
    if "log1p" in data.uns:
        raise ValueError("'data.X' holds log-normalised values (adata.uns['log1p'] is set, as "
                         "scanpy.pp.log1p does), and the model is for UMI counts: name the raw "
                         "counts with layer='counts' (or another layer) or use_raw=True")
    return as_matrix(data.X, "'data.X'"), "'data.X'", list(map(str, data.var_names)), cells, None


def _view_totals(data, layer, what):
    """For a view that holds some of its AnnData's genes, each of its cells'
    total over all genes of that AnnData (the same layer, or X), and a note
    that says so; None for any other input."""
    parent = getattr(data, "_adata_ref", None) if data.is_view else None
    if parent is None or parent.n_vars == data.n_vars:
        return None
    whole = parent.layers[layer] if layer is not None else parent.X
    where = f"layer '{layer}'" if layer is not None else "X"
    m = as_matrix(whole, f"the {where} of the AnnData this view was taken from")
    if isinstance(m, LazyCounts):
        sums = np.zeros(m.shape[0])
        for _, _, block in m.blocks():
            sums += _cell_sums(block)
    else:
        sums = _cell_sums(m)
    # The view's cells, in its order, by position (names may repeat).
    totals = sums[np.arange(parent.n_obs)[data._oidx]]
    if not (np.isfinite(totals) & (totals > 0)).all():
        raise ValueError(f"the {where} of the AnnData this view was taken from gives cell totals "
                         "that are not positive and finite; pass them as cell_totals=")
    logger.info(f"cell totals from all {parent.n_vars:,} genes of {where} of the AnnData this "
                f"view was taken from, not only the {data.n_vars:,} fitted")
    return totals


# 10x barcodes hold a run of ten bases or more; gene names do not.
_BARCODE = re.compile(r"[ACGT]{10,}")


def _look_like_barcodes(names):
    return bool(names) and sum(bool(_BARCODE.search(n)) for n in names) > len(names) / 2


def _check_orientation(genes, cells, what):
    """Counts with cells in the columns would be fitted as genes: refused
    when most gene names look like cell barcodes and the cell names do not."""
    if genes is None or not _look_like_barcodes(genes):
        return
    if cells is not None and _look_like_barcodes(cells):
        return
    raise ValueError(f"{what} has cells in its columns: its gene names look like cell barcodes "
                     f"({_some(genes, 3)}), and cells are expected in the rows (cells x genes, as "
                     "in AnnData). Transpose it first (adata.T, or x.T for a matrix)")


# What a fit writes into an AnnData, by place, but for uns['quorvel'],
# which marks an earlier fit.
RESULT_KEYS = (("layers", ("logexpr", "logexpr_var")),
               ("var", ("mu", "var_mu", "var", "var_lower", "var_upper", "var_bins")),
               ("varm", ("quorvel_lik",)), ("obs", ("cell_total",)))


def _warn_overwrites(adata):
    """A warning before results replace, in place, entries that an earlier
    fit of this package did not write (no uns['quorvel'])."""
    if "quorvel" in adata.uns:
        return
    taken = [f"{place}[{key!r}]" for place, keys in RESULT_KEYS for key in keys
             if key in getattr(adata, place).keys()]
    if taken:
        warnings.warn(f"the fit replaces {len(taken)} existing entries of the AnnData that it "
                      f"writes its results to: {', '.join(taken)}; keep them under other names "
                      "first, e.g. adata.var.rename(columns={'var': 'var_before'}), or fit "
                      "copy=True", QuorvelWarning, stacklevel=_user_stacklevel())


def infer_expression(data, *, layer=None, use_raw=False, cell_totals=None, var_min=0.001,
                     var_max=50, bin_count=160, prior_a=1, prior_b=1, n_jobs=1, client=None,
                     progress=None, copy=False, per_cell=True, precision="double", out=None,
                     overwrite=False):
    """Infer each cell's log expression, with its variance, gene by gene.

    For every gene a grid of `bin_count` candidate variances of the cells'
    log-fold changes, spaced geometrically from `var_min` to `var_max`, is
    scanned; at each the gene's offset and the cells' log-fold changes are
    fitted, and the candidates are weighted by their normalised likelihoods
    to give posterior summaries. The numbers are bit for bit those of the R
    package's ``infer_expression()`` on the same counts, totals and
    settings, whatever `n_jobs` or `client`.

    Orientation: cells x genes, as in AnnData and scanpy (rows are cells,
    columns genes). The R package takes the transpose, genes x cells.

    Parameters
    ----------
    data : AnnData, numpy array, scipy sparse matrix, dask array or pandas DataFrame
        UMI counts, cells x genes, integer or float, dense or sparse (CSR or
        CSC). For an AnnData the counts are read from ``X``, from
        ``layers[layer]`` or, with ``use_raw=True``, from ``.raw``; ``X``
        and the layers are never modified. A backed AnnData
        (``read_h5ad(path, backed="r")``) and a dask array (numpy or
        scipy.sparse chunks) are read a block of genes at a time, never
        whole; a DataFrame keeps its row and column names as the cells' and
        genes' labels. An ``X`` that scanpy log-normalised
        (``uns["log1p"]`` set) is refused: name the counts. A matrix whose
        gene names look like cell barcodes, with cell names that do not, is
        refused as genes x cells: transpose it first.
    layer : str, optional
        The AnnData layer holding the counts, e.g. ``"counts"``.
    use_raw : bool
        Read the counts from ``adata.raw`` (the genes of the AnnData, with
        the totals over every gene of ``.raw``).
    cell_totals : array-like or str, optional
        Each cell's total UMI count, or for an AnnData the name of an
        ``obs`` column holding it (such as scanpy's ``total_counts`` from
        ``scanpy.pp.calculate_qc_metrics``). Default: the sum of each cell's
        counts over the genes fitted, but over all genes of ``.raw`` with
        ``use_raw``, and for a view of some of an AnnData's genes
        (``adata[:, genes]``) over all genes of that AnnData's same layer
        (or ``X``), with a note on the logger ``"quorvel"``. A copied
        subset (``adata[:, genes].copy()``) no longer knows its other
        genes: its totals are those of its own genes unless given here. A
        pandas Series must follow the cells' order.
    var_min, var_max : float
        Smallest (positive) and largest candidate variance. Default 0.001
        and 50.
    bin_count : int
        Number of candidate variances, at least 2. Default 160.
    prior_a, prior_b : float
        Non-negative parameters of the prior on the variance. Default 1.
    n_jobs : int
        Threads fitting genes at once (the core runs without the GIL); -1
        for one per available core. Default 1.
    client : dask.distributed.Client, optional
        Fit on a Dask cluster instead: genes go out in chunks as tasks and
        the results are gathered here.
    progress : bool, optional
        Show a progress bar (tqdm). Default None: in interactive sessions.
    copy : bool
        For an AnnData, return a copy with the results instead of adding
        them in place. A view (``adata[:, genes]``) fitted in place becomes
        an AnnData of its own, as with any change in place, its X keeping
        its type. Entries the results go to that were there before and not
        written by an earlier fit (no ``uns["quorvel"]``), such as scanpy's
        ``var["var"]``, are replaced in place after a
        :class:`QuorvelWarning` naming them (``copy=True`` leaves them in
        the AnnData given); the keys stay those of R's ``write_h5ad()``.
    per_cell : bool, list of str or int
        Which genes get per-cell results: True (default) every gene; False
        none, the summaries only (each gene stops once its candidate
        variances are weighed; ``mu``, ``var_mu``, ``var``, the weights and
        the warnings are bit for bit those of the full fit); gene names; or
        one whole number ``n``, the ``n`` genes that :func:`variable_genes`
        ranks first by ``var_lower`` after a summaries pass over every gene
        (``3000`` is a good start for large data). Only the chosen genes
        are fitted a second time, in full; their per-cell values are those
        of a full fit. As in the R package.
    precision : str
        ``"double"`` (default) or ``"single"``: per-cell results as float32,
        each the float64 result rounded once (``logexpr`` is mu + delta in
        double, then rounded). The summaries stay float64.
    out : str or os.PathLike, optional
        Write the results to a zarr store at this path instead of keeping
        them in memory: an AnnData that ``anndata.read_zarr(out)`` opens,
        with the keys listed below (no X, and the cells' and genes' names
        only of the input's obs and var). Each block of genes is fitted and
        written by one thread, or by one Dask task on its worker, as soon
        as it is done, so no per-cell result gathers here; memory here is
        the summaries and a few blocks' counts. zarr rather than .h5ad
        because every block is a chunk file of its own that any process
        can write while others write theirs; one HDF5 file takes one
        writer at a time. With ``client`` the workers open the path
        themselves: a local path serves a LocalCluster, on a cluster of
        several machines it must be on a file system they all share. The
        run writes next to `out` and renames the store to `out` when it is
        complete, so a failed or interrupted run leaves no store. The
        AnnData given is left as it is (``copy`` does not apply).
    overwrite : bool
        Replace a zarr store already at `out` (only once the new one is
        complete). Default False: an existing `out` is refused.

    Returns
    -------
    For an AnnData: None, or the copy with ``copy=True``, holding
    ``layers["logexpr"]`` (mu + delta) and ``layers["logexpr_var"]``
    (var_delta), cells x genes (with ``per_cell`` choosing genes, no
    layers: the cells x chosen genes arrays ``obsm["quorvel_logexpr"]``
    and ``obsm["quorvel_logexpr_var"]``, their genes in
    ``uns["quorvel"]["per_cell_genes"]``, as the R package writes them); ``var`` columns ``mu``, ``var_mu``,
    ``var`` and the 90 % interval of :func:`var_interval` (``var_lower``,
    ``var_upper``, ``var_bins``); ``varm["quorvel_lik"]`` (genes x
    bin_count); ``obs["cell_total"]``; and ``uns["quorvel"]`` with
    ``var_k``, ``interval_level``, ``params`` (scalars) and, if any gene
    warned, ``warned_genes`` and ``warnings``.
    These are the keys of the R package's ``write_h5ad()``. For a matrix: a
    :class:`QuorvelResult`. With ``out``, for any input: the store's path
    as a str, the store holding those keys (``ad.read_zarr(path)`` reads
    it whole; ``zarr.open(path)["layers/logexpr"]`` a slice at a time).

    Warnings raised by the core are issued as :class:`QuorvelWarning` after
    each gene, in gene order, with the texts of the R package; its console
    lines go to ``sys.stderr``. Notes (the totals of a view) go to the
    logger ``"quorvel"``, shown on ``sys.stderr`` by default.

    With ``client``, each chunk's counts go to a worker under a key of this
    call; a chunk whose worker dies is sent again, up to 3 times
    (``quorvel._engine.RETRIES``), with the same results; an interrupt or an
    error cancels the call's tasks, which stop between two genes. A closed
    client raises ValueError, one that cannot reach its scheduler
    RuntimeError, before any work.

    Examples
    --------
    >>> import quorvel
    >>> adata = quorvel.datasets.pbmc_small()
    >>> quorvel.infer_expression(adata, layer="counts", bin_count=20, progress=False)
    >>> adata.layers["logexpr"].shape
    (80, 230)
    """
    params = check_params(var_min, var_max, bin_count, prior_a, prior_b)
    check_run(n_jobs, client, progress, copy)
    path = _store.check_out(out, overwrite, copy)
    choice = _check_per_cell(per_cell)
    if precision not in ("double", "single"):
        raise ValueError(f"'precision' must be \"double\" or \"single\", not {precision!r}")
    anndata_in = _is_anndata(data)
    if copy and not anndata_in:
        raise ValueError("'copy' applies to AnnData input only; a matrix is never modified")
    matrix, what, genes, cells, take = _counts_of(data, layer, use_raw)
    _check_orientation(genes if take is None else [genes[j] for j in take], cells, what)
    if isinstance(cell_totals, str):
        if not anndata_in or cell_totals not in data.obs:
            have = list(data.obs.columns) if anndata_in else []
            raise ValueError(f"'cell_totals' names no obs column: {cell_totals!r} not among "
                             f"{_some(have, 10) if have else '(no obs columns)'}; for scanpy's "
                             "run scanpy.pp.calculate_qc_metrics(adata) on the whole AnnData "
                             "first and pass 'total_counts'")
        cell_totals = data.obs[cell_totals].to_numpy()
    if anndata_in and not copy and path is None:
        _warn_overwrites(data)
    sums, fractional = check_counts(matrix, what, genes)
    if cell_totals is None and anndata_in and not use_raw:
        cell_totals = _view_totals(data, layer, what)
    totals = check_totals(cell_totals, sums, cells, what)
    if take is not None:
        matrix = matrix[:, take]
        genes = [genes[j] for j in take]
    if fractional:
        warnings.warn(
            f"{what} holds {fractional} values that are not whole numbers; the model is for "
            "UMI counts, and most AnnData files hold log-normalised values in X: pass the raw "
            "counts, e.g. layer='counts' or use_raw=True", QuorvelWarning, stacklevel=2)

    n_genes = matrix.shape[1]
    labels = genes if genes is not None else [f"gene {j}" for j in range(n_genes)]
    messages = {}
    show = _interactive() if progress is None else bool(progress)
    bar = None
    if show:
        from tqdm.auto import tqdm
        bar = tqdm(total=n_genes, desc="Fitting genes", unit="gene", file=sys.stderr)

    def on_gene(j, msgs):
        if not msgs:
            return
        texts = []
        for kind, text in msgs:
            if kind == "warning":
                texts.append(text)
                warnings.warn(text, QuorvelWarning, stacklevel=_user_stacklevel())
            elif bar is not None:
                bar.write(text, file=sys.stderr)
            else:
                sys.stderr.write(text + "\n")
        if texts:
            # Each distinct text once, in the order first raised, as in R.
            messages[j] = "; ".join(dict.fromkeys(texts))

    threads = _engine.thread_count(n_jobs)
    rows = _named_columns(choice, labels, genes)
    store = _store.Store(path) if path is not None else None
    dtype = np.float32 if precision == "single" else np.float64
    n_cells = matrix.shape[0]

    def target(group):
        if store is None:
            return None
        return lambda width: store.target(group, n_cells, n_genes, width, dtype)

    try:
        res = _engine.fit_genes(matrix, totals, params, labels, on_gene, n_jobs=threads,
                                client=client, progress=bar, per_cell=choice[0] == "all",
                                target=target("layers") if choice[0] == "all" else None)
        if choice[0] != "all":
            if choice[0] == "top":
                from ._variable import _rank, interval_table
                tab = interval_table(QuorvelResult(_no_cells(res, n_cells), params,
                                                   totals, {}), INTERVAL_LEVEL, advise=False)
                rows = np.sort(_rank(tab)[:choice[1]])
            _fit_chosen(res, matrix, totals, params, labels, rows, threads, client, bar,
                        store and (lambda width: store.target("obsm", n_cells, len(rows),
                                                              width, dtype)))
    except BaseException:
        if store is not None:
            store.discard()
        raise
    finally:
        if bar is not None:
            bar.close()
    out = res
    if precision == "single" and store is None:
        _round_single(out)

    silent = ~(np.isfinite(out["mu"]) & np.isfinite(out["var_mu"]) & np.isfinite(out["var"]))
    for j in np.flatnonzero(silent):
        messages.setdefault(int(j), "the fit gave no finite result")
    # Pairs, so that genes of the same name (AnnData allows them) each keep
    # their own message.
    warned = [(labels[j], messages[j]) for j in sorted(messages)]
    if warned:
        where = ("the store's uns['quorvel']['warnings']" if store is not None else
                 "adata.uns['quorvel']['warnings']" if anndata_in else "the result's .warnings")
        try:
            warnings.warn(f"{len(warned)} of {n_genes} genes raised warnings during the fit or "
                          f"gave NaN ({_some([g for g, _ in warned], 3)}); see {where}",
                          QuorvelWarning, stacklevel=2)
        except BaseException:  # warnings as errors: no store is left behind
            if store is not None:
                store.discard()
            raise

    if store is not None:
        return _finish_store(store, out, params, totals, warned, genes, cells, n_cells)
    if not anndata_in:
        return QuorvelResult(out, params, totals, dict(warned), genes, cells)
    target = data.copy() if copy else data
    if target.is_view:
        _make_actual(target)
    _place(target, out, params, totals, warned)
    return target if copy else None


def _check_per_cell(per_cell):
    """per_cell as ("all" | "none" | "genes" | "top", value), checked before
    any work."""
    if isinstance(per_cell, (bool, np.bool_)):
        return ("all", None) if per_cell else ("none", None)
    if isinstance(per_cell, numbers.Integral) or (
            isinstance(per_cell, numbers.Real) and np.isfinite(per_cell)
            and per_cell == round(per_cell)):
        if per_cell >= 1:
            return "top", int(per_cell)
    elif not isinstance(per_cell, (str, bytes)):
        try:
            names = list(per_cell)
        except TypeError:
            names = None
        if names is not None:
            if not names or not all(isinstance(g, str) and g for g in names):
                raise ValueError("'per_cell' as gene names must name at least one gene, with "
                                 "no empty names or other values")
            return "genes", list(dict.fromkeys(names))
    raise ValueError("'per_cell' must be True (every gene), False (summaries only), a list of "
                     "gene names, or one whole number n of at least 1 (the n genes ranked "
                     f"first by var_lower, e.g. per_cell=3000), not {per_cell!r}")


def _named_columns(choice, labels, genes):
    """The columns of the named genes, in the matrix's order; checked
    before the fit."""
    if choice[0] == "none":
        return np.zeros(0, dtype=np.intp)
    if choice[0] != "genes":
        return None
    if genes is None:
        raise ValueError("'per_cell' names genes, but the matrix has no gene names; pass an "
                         "AnnData or choose the genes by number (per_cell=n)")
    at = {}
    for j, g in enumerate(labels):
        at.setdefault(g, j)
    unknown = [g for g in choice[1] if g not in at]
    if unknown:
        raise ValueError(f"'per_cell' names {len(unknown)} of its {len(choice[1])} genes that "
                         f"are not among the fitted genes: {_some(unknown)}; use names from "
                         "adata.var_names")
    return np.sort(np.array([at[g] for g in choice[1]], dtype=np.intp))


def _no_cells(out, n_cells):
    """The results of a summaries pass with empty cell results."""
    empty = np.zeros((0, n_cells))
    return dict(out, delta=empty, var_delta=empty)


def _fit_chosen(out, matrix, totals, params, labels, rows, threads, client, bar, target=None):
    """The chosen genes fitted again, in full, into out's delta and
    var_delta (chosen genes x cells), or with target into a store. Their
    messages were issued by the summaries pass, which raised every one of
    them."""
    n_cells = matrix.shape[0]
    out["per_cell"] = rows
    if not len(rows) and target is None:
        out["delta"] = np.zeros((0, n_cells))
        out["var_delta"] = np.zeros((0, n_cells))
        return
    if bar is not None:
        bar.total += len(rows)
        bar.refresh()
    if not len(rows):
        return
    chosen = matrix.columns(rows) if isinstance(matrix, LazyCounts) else matrix[:, rows]
    sub = _engine.fit_genes(chosen, totals, params, [labels[j] for j in rows],
                            lambda j, msgs: None, n_jobs=threads, client=client, progress=bar,
                            target=target)
    out["delta"] = sub["delta"]
    out["var_delta"] = sub["var_delta"]


def _round_single(out):
    """float32 per-cell results, each the float64 value rounded once."""
    mu = out["mu"] if out.get("per_cell") is None else out["mu"][out["per_cell"]]
    out["logexpr"] = (out["delta"] + mu[:, np.newaxis]).astype(np.float32)
    out["delta"] = out["delta"].astype(np.float32)
    out["var_delta"] = out["var_delta"].astype(np.float32)


def _make_actual(adata):
    """A view (adata[:, genes]) made an AnnData of its own before the
    results go in, as any change in place does, but keeping the type of X:
    anndata 0.8 would turn it to float32 on the way. anndata has no public
    way to turn a view into an AnnData in place (copy() makes a new one,
    which the caller's name would not see), so this is its own."""
    dtype = getattr(adata.X, "dtype", None)
    try:
        adata._init_as_actual(adata.copy(), dtype=dtype)
    except TypeError:  # later anndata: no dtype argument, and no conversion
        adata._init_as_actual(adata.copy())


# The level of the interval stored with the fit, as in R's write_h5ad().
INTERVAL_LEVEL = 0.9


def _finish_store(store, out, params, totals, warned, genes, cells, n_cells):
    """The summaries written next to the per-cell arrays, and the store put
    at its path; the path returned."""
    import anndata as ad
    import pandas as pd

    n_genes = len(out["mu"])
    # Names as anndata gives an AnnData made from a bare matrix.
    obs = pd.DataFrame(index=cells if cells is not None else list(map(str, range(n_cells))))
    var = pd.DataFrame(index=genes if genes is not None else list(map(str, range(n_genes))))
    skeleton = ad.AnnData(obs=obs, var=var)
    try:
        _place_summaries(skeleton, out, params, totals, warned)
        store.finish(skeleton)
    except BaseException:
        store.discard()
        raise
    return store.path


def _place(adata, out, params, totals, warned):
    # logexpr is mu + delta, formed in place of delta (which AnnData does
    # not keep), each value one double addition as in R; in single
    # precision formed so before rounding.
    rows = out.get("per_cell")
    logexpr = out.get("logexpr")
    if logexpr is None:
        logexpr = out["delta"]
        logexpr += (out["mu"] if rows is None else out["mu"][rows])[:, np.newaxis]
    if rows is None:
        adata.layers["logexpr"] = logexpr.T
        adata.layers["logexpr_var"] = out["var_delta"].T
    elif len(rows):
        # Chosen genes only: obsm arrays, as the R package's write_h5ad().
        adata.obsm["quorvel_logexpr"] = np.ascontiguousarray(logexpr.T)
        adata.obsm["quorvel_logexpr_var"] = np.ascontiguousarray(out["var_delta"].T)
    _place_summaries(adata, out, params, totals, warned)


def _place_summaries(adata, out, params, totals, warned):
    from ._variable import interval_table

    rows = out.get("per_cell")
    adata.var["mu"] = out["mu"]
    adata.var["var_mu"] = out["var_mu"]
    adata.var["var"] = out["var"]
    adata.varm["quorvel_lik"] = out["lik"]
    adata.obs["cell_total"] = totals
    uns = {"var_k": out["var_k"], "interval_level": np.float64(INTERVAL_LEVEL),
           "params": uns_params(params)}
    if rows is not None:
        names = adata.var_names
        uns["per_cell_genes"] = np.array([str(names[j]) for j in rows], dtype=object)
    if warned:
        uns["warned_genes"] = np.array([g for g, _ in warned], dtype=object)
        uns["warnings"] = np.array([t for _, t in warned], dtype=object)
    adata.uns["quorvel"] = uns
    tab = interval_table(adata, INTERVAL_LEVEL, advise=False)
    for col in ("var_lower", "var_upper", "var_bins"):
        adata.var[col] = tab[col].to_numpy()


def uns_params(params):
    """The parameters as the R package's .h5ad stores them: scalars,
    bin_count a 32-bit integer."""
    return {k: (np.int32 if k == "bin_count" else np.float64)(v) for k, v in params.items()}
