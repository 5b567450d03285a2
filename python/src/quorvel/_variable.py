"""The posterior over the variance grid put to use: credible intervals of
each gene's variance of the log-fold changes, and the genes confidently
variable. The definitions are those of the R package (R/variable.R)."""

import math
import numbers
import warnings

import numpy as np
import pandas as pd

from ._infer import QuorvelResult, QuorvelWarning, _is_anndata, _user_stacklevel
from ._log import logger


def _check_level(level):
    if (not isinstance(level, numbers.Real) or isinstance(level, (bool, np.bool_))
            or not (0 < level < 1)):
        raise ValueError(f"'level' must be a single number strictly between 0 and 1, not {level!r}")


def _posterior(x):
    if isinstance(x, QuorvelResult):
        genes = x.gene_names or [f"gene {j}" for j in range(len(x.mu))]
        mu, var, lik, var_k = x.mu, x.var, x.lik, x.var_k
    elif _is_anndata(x):
        q = x.uns.get("quorvel")
        if (q is None or "var_k" not in q or "quorvel_lik" not in x.varm
                or not {"mu", "var"} <= set(x.var.columns)):
            raise ValueError("'x' carries no fit; run quorvel.infer_expression() on it first")
        genes = list(map(str, x.var_names))
        mu = x.var["mu"].to_numpy(dtype=np.float64)
        var = x.var["var"].to_numpy(dtype=np.float64)
        lik, var_k = x.varm["quorvel_lik"], q["var_k"]
    else:
        raise ValueError("'x' must be a fit of quorvel.infer_expression(): an AnnData it "
                         f"filled or a QuorvelResult, not {type(x).__name__}")
    lik = np.asarray(lik, dtype=np.float64)
    var_k = np.asarray(var_k, dtype=np.float64).ravel()
    if lik.ndim != 2 or lik.shape != (len(mu), len(var_k)):
        raise ValueError("'x' holds no weights over its variance grid that match its genes")
    ok = np.isfinite(mu) & np.isfinite(var) & np.isfinite(lik).all(axis=1)
    ok[ok] = lik[ok].sum(axis=1) > 0
    return genes, mu, var, lik, var_k, ok


def _bin_edges(log_k):
    """Edges of the bins over log variance: midpoints between neighbouring
    grid points, and the outer bins as wide on their open side as on the
    other."""
    k = len(log_k)
    if k == 1:
        return np.array([log_k[0], log_k[0]])
    mid = (log_k[1:] + log_k[:-1]) / 2
    return np.concatenate([[log_k[0] - (mid[0] - log_k[0])], mid,
                           [log_k[-1] + (log_k[-1] - mid[-1])]])


def _credible_bounds(lik, var_k, ok, level):
    # The running sum goes over the candidates in increasing order of
    # variance, one double addition per candidate for all genes at once:
    # the plain sum in that order, as R forms it. log and exp are the C
    # library's (math), as R's, so that the bounds carry R's bits.
    order = np.argsort(var_k, kind="stable")
    w = lik[ok][:, order]
    edges = _bin_edges(np.array([math.log(v) for v in var_k[order]]))
    p = ((1 - level) / 2, (1 + level) / 2)
    n, n_bins = w.shape
    # Per threshold: the bin where it is reached (1-based, as R counts: the
    # number enters var_bins' sum) and the share of that bin's weight below
    # the threshold; 0 while not reached.
    at = np.zeros((n, 2))
    frac = np.full((n, 2), np.nan)
    total = np.zeros(n)
    last = np.zeros(n)
    for k in range(n_bins):
        before = total
        total = total + w[:, k]
        for j in range(2):
            hit = (at[:, j] == 0) & (total >= p[j])
            at[hit, j] = k + 1
            # Rounding of the sum may put the share a hair above 1.
            frac[hit, j] = np.minimum(1, (p[j] - before[hit]) / w[hit, k])
        last[w[:, k] > 0] = k + 1
    # A total rounded just below a threshold: the end of the last bin that
    # has any weight.
    short = at == 0
    at[short] = np.broadcast_to(last[:, np.newaxis], at.shape)[short]
    frac[short] = 1
    width = np.diff(edges)
    idx = at.astype(np.int64) - 1

    def log_at(j):
        return edges[idx[:, j]] + frac[:, j] * width[idx[:, j]]

    bins = np.where(at[:, 0] == at[:, 1], frac[:, 1] - frac[:, 0],
                    (1 - frac[:, 0]) + frac[:, 1] + at[:, 1] - at[:, 0] - 1)
    lower = np.full(len(ok), np.nan)
    upper = lower.copy()
    spans = lower.copy()
    lower[ok] = [math.exp(v) for v in log_at(0)]
    upper[ok] = [math.exp(v) for v in log_at(1)]
    spans[ok] = bins
    # A one-point grid has a bin of no width: both ends are the point.
    if len(var_k) == 1:
        lower[ok] = upper[ok] = var_k[0]
    return lower, upper, spans


def _advise_grid(bins, level):
    """One line when most intervals lie within less than two bins: the grid
    then limits how finely the genes' variances are told apart."""
    bins = bins[~np.isnan(bins)]
    narrow = int(np.sum(bins < 2))
    if bins.size and narrow > bins.size / 2:
        logger.info(f"the {100 * level:g} % intervals of var of {narrow:,} of {bins.size:,} genes "
                    "span fewer than two bins of the variance grid; a narrower var_min/var_max or "
                    "more bins (bin_count) resolve them better")


def interval_table(x, level, advise=True):
    _check_level(level)
    genes, mu, var, lik, var_k, ok = _posterior(x)
    lower, upper, bins = _credible_bounds(lik, var_k, ok, level)
    if advise:
        _advise_grid(bins, level)
    return pd.DataFrame({"gene": genes, "mu": mu, "var": var, "var_lower": lower,
                         "var_upper": upper, "var_bins": bins})


def var_interval(x, level=0.9):
    """Equal-tailed credible intervals of each gene's variance of the
    log-fold changes, resolved between the grid's points.

    The weights are read as a density over the log of the variance: each
    candidate's weight spread uniformly in ``log(var)`` over the
    candidate's own bin. The bins are cut at the geometric midpoints
    between neighbouring candidates (the grid sorted first); the first and
    the last bin reach as far beyond their candidate as towards their one
    neighbour, so the bounds may lie up to half a grid step outside
    ``[var_min, var_max]``. ``var_lower`` and ``var_upper`` are the
    quantiles ``(1 - level) / 2`` and ``(1 + level) / 2`` of this density:
    the weights are added up in increasing order of variance in double
    precision, and within the bin where the running sum reaches the
    threshold the bound is interpolated linearly in ``log(var)``. Should
    rounding leave the total just short of ``(1 + level) / 2``, the bound
    is the upper end of the last bin with a positive weight. A grid of one
    candidate gives that candidate as both ends. These are the R package's
    definitions, bit for bit.

    ``var_bins`` is the number of bins the interval covers, counting bins
    covered in part by the share of their width in ``log(var)``. When it is
    below 2 for most genes, the grid is too coarse to tell their variances
    apart, and a note on the logger ``"quorvel"`` (``sys.stderr`` by
    default) says so: a narrower
    ``var_min``/``var_max`` or a larger ``bin_count`` resolve them better.

    A gene without a finite fit (non-finite ``mu`` or ``var``, a weight that
    is not finite, or no positive weight) gets NaN for both ends and for
    ``var_bins``.

    Parameters
    ----------
    x : AnnData or QuorvelResult
        A fit of :func:`infer_expression`.
    level : float
        Probability of the interval, strictly between 0 and 1. Default 0.9.

    Returns
    -------
    pandas.DataFrame with one row per gene, in the genes' order, and the
    columns ``gene``, ``mu``, ``var``, ``var_lower``, ``var_upper`` and
    ``var_bins``.
    """
    return interval_table(x, level)


def _rank(tab):
    """Row numbers of the genes with an interval, by var_lower decreasing,
    then var decreasing, then their order in the fit."""
    lower = tab["var_lower"].to_numpy()
    var = tab["var"].to_numpy()
    ord_ = np.lexsort((np.arange(len(tab)), -var, -lower))
    return ord_[~np.isnan(lower[ord_])]


def variable_genes(adata, n=2000, level=0.9):
    """Genes confidently variable: ranked by the lower end of the credible
    interval of their variance (:func:`var_interval`), so that a gene seen in
    a handful of cells, whose large ``var`` is poorly determined, does not
    rank above a well-measured one. Ties go by
    ``var``, decreasing, then by the genes' order. Genes without a finite fit
    are left out, and a note on the logger ``"quorvel"`` gives their count.

    For an AnnData, also sets ``adata.var["highly_variable"]`` (True for the
    genes returned), so that ``scanpy.pp.pca(adata, use_highly_variable=True)``
    and ``adata[:, adata.var.highly_variable]`` pick them up. A column of
    that name that marks other genes (scanpy's, say) is replaced after a
    :class:`QuorvelWarning`. A view (``adata[:, genes]``) is left as it is,
    X and all: the marks are then only in the table returned, and a note
    on the logger ``"quorvel"`` says so.

    Parameters
    ----------
    adata : AnnData or QuorvelResult
        A fit of :func:`infer_expression`.
    n : int
        How many genes to return, a positive whole number; all ranked genes
        if there are fewer. Default 2000.
    level : float
        As in :func:`var_interval`. Default 0.9.

    Returns
    -------
    pandas.DataFrame with the columns of :func:`var_interval`, the first
    ``n`` genes in rank order.
    """
    if (not isinstance(n, numbers.Real) or isinstance(n, (bool, np.bool_)) or np.isnan(n)
            or n < 1 or (np.isfinite(n) and n != round(n))):
        raise ValueError(f"'n' must be a single positive whole number, not {n!r}")
    tab = var_interval(adata, level)
    left_out = int(tab["var_lower"].isna().sum())
    if left_out:
        logger.info(f"{left_out} gene{'' if left_out == 1 else 's'} without a finite fit left out")
    ranked = _rank(tab)
    if np.isfinite(n):
        ranked = ranked[:int(n)]
    if _is_anndata(adata):
        flag = np.zeros(adata.n_vars, dtype=bool)
        flag[ranked] = True
        if adata.is_view:
            # Setting a column would make the view an AnnData of its own
            # (and change the type of its X): it stays as it is.
            logger.info("'adata' is a view: adata.var['highly_variable'] is not set; the genes are "
                        "in the table returned, or fit adata.copy() to keep the marks")
        else:
            old = adata.var.get("highly_variable")
            if old is not None and not np.array_equal(np.asarray(old, dtype=bool), flag):
                warnings.warn("variable_genes() replaces adata.var['highly_variable'], which marks "
                              "other genes (from scanpy.pp.highly_variable_genes, say); keep them "
                              "first, e.g. adata.var['hvg_before'] = adata.var['highly_variable']",
                              QuorvelWarning, stacklevel=_user_stacklevel())
            adata.var["highly_variable"] = flag
    return tab.iloc[ranked].reset_index(drop=True)
