"""The posterior over the variance grid put to use: credible intervals of
each gene's variance of the log-fold changes, and the genes confidently
variable. The definitions are those of the R package (R/variable.R)."""

import numbers
import sys

import numpy as np
import pandas as pd

from ._infer import QuorvelResult, _is_anndata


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


def _credible_bounds(lik, var_k, ok, level):
    # The running sum goes over the candidates in increasing order of
    # variance, one double addition per candidate for all genes at once:
    # the plain sum in that order, as R forms it.
    low_p = (1 - level) / 2
    high_p = (1 + level) / 2
    lower = np.full(len(ok), np.nan)
    upper = np.full(len(ok), np.nan)
    w = lik[ok]
    total = np.zeros(w.shape[0])
    lo = np.full(w.shape[0], np.nan)
    hi = lo.copy()
    last = lo.copy()
    for k in np.argsort(var_k, kind="stable"):
        total = total + w[:, k]
        lo[np.isnan(lo) & (total >= low_p)] = var_k[k]
        hi[np.isnan(hi) & (total >= high_p)] = var_k[k]
        last[w[:, k] > 0] = var_k[k]
    # A total rounded just below a threshold: the weight ends at the last
    # candidate that has any.
    hi[np.isnan(hi)] = last[np.isnan(hi)]
    lo[np.isnan(lo)] = last[np.isnan(lo)]
    lower[ok] = lo
    upper[ok] = hi
    return lower, upper


def var_interval(x, level=0.9):
    """Equal-tailed credible intervals of each gene's variance of the
    log-fold changes.

    The candidates are taken in increasing order of ``var_k`` and their
    weights added up one by one in double precision. ``var_lower`` is the
    smallest candidate at which this cumulative weight reaches
    ``(1 - level) / 2``, ``var_upper`` the smallest at which it reaches
    ``(1 + level) / 2`` (greater than or equal). The bounds are values of
    the grid; should rounding leave the total just short of a threshold,
    the bound is the largest candidate with a positive weight. A gene
    without a finite fit (non-finite ``mu`` or ``var``, a weight that is not
    finite, or no positive weight) gets NaN for both ends.

    Parameters
    ----------
    x : AnnData or QuorvelResult
        A fit of :func:`infer_expression`.
    level : float
        Probability of the interval, strictly between 0 and 1. Default 0.9.

    Returns
    -------
    pandas.DataFrame with one row per gene, in the genes' order, and the
    columns ``gene``, ``mu``, ``var``, ``var_lower`` and ``var_upper``.
    """
    _check_level(level)
    genes, mu, var, lik, var_k, ok = _posterior(x)
    lower, upper = _credible_bounds(lik, var_k, ok, level)
    return pd.DataFrame({"gene": genes, "mu": mu, "var": var, "var_lower": lower,
                         "var_upper": upper})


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
    rank above a well-measured one. Ties (the bounds are grid values) go by
    ``var``, decreasing, then by the genes' order. Genes without a finite fit
    are left out, and a line on ``sys.stderr`` gives their count.

    For an AnnData, also sets ``adata.var["highly_variable"]`` (True for the
    genes returned), so that ``scanpy.pp.pca(adata, use_highly_variable=True)``
    and ``adata[:, adata.var.highly_variable]`` pick them up.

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
        print(f"{left_out} gene{'' if left_out == 1 else 's'} without a finite fit left out",
              file=sys.stderr)
    ranked = _rank(tab)
    if np.isfinite(n):
        ranked = ranked[:int(n)]
    if _is_anndata(adata):
        flag = np.zeros(adata.n_vars, dtype=bool)
        flag[ranked] = True
        adata.var["highly_variable"] = flag
    return tab.iloc[ranked].reset_index(drop=True)
