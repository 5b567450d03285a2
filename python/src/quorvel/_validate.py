"""Input checks. Everything here runs before any fitting starts, so a bad
argument never costs a long run or leaves a half-built result behind. The
checks and their order are those of the R package (R/validate.R)."""

import numbers

import numpy as np
import scipy.sparse as sp

INT_MAX = 2**31 - 1
# Entries per piece when the counts are scanned, so that a temporary
# never costs more than about 10 MB.
_BLOCK_ENTRIES = 1 << 20


def _some(labels, n=5):
    """Up to n offending labels, quoted, for error messages."""
    labels = [str(x) for x in labels]
    shown = ", ".join(f"'{x}'" for x in labels[:n])
    if len(labels) > n:
        shown += f", ... ({len(labels) - n} more)"
    return shown


def _is_number(x):
    # R's is.numeric() is false for TRUE and FALSE; so is this.
    return isinstance(x, numbers.Real) and not isinstance(x, (bool, np.bool_))


def _finite_number(x):
    return _is_number(x) and np.isfinite(float(x))


def check_params(var_min, var_max, bin_count, prior_a, prior_b):
    if not _finite_number(var_min) or var_min <= 0:
        raise ValueError(f"'var_min' must be a single positive number, not {var_min!r}")
    if not _finite_number(var_max):
        raise ValueError(f"'var_max' must be a single finite number, not {var_max!r}")
    if var_max <= var_min:
        raise ValueError(f"'var_max' ({var_max:g}) must be larger than 'var_min' ({var_min:g})")
    if (not _finite_number(bin_count) or bin_count != round(float(bin_count))
            or bin_count < 2 or bin_count > INT_MAX):
        raise ValueError(f"'bin_count' must be a single whole number of at least 2, not {bin_count!r}")
    for name, value in (("prior_a", prior_a), ("prior_b", prior_b)):
        if not _finite_number(value) or value < 0:
            raise ValueError(f"'{name}' must be a single finite non-negative number, not {value!r}")
    return {"var_min": float(var_min), "var_max": float(var_max), "bin_count": int(bin_count),
            "prior_a": float(prior_a), "prior_b": float(prior_b)}


def check_run(n_jobs, client, progress, copy):
    if (not isinstance(n_jobs, numbers.Integral) or isinstance(n_jobs, (bool, np.bool_))
            or not (n_jobs >= 1 or n_jobs == -1)):
        raise ValueError(f"'n_jobs' must be a positive whole number of threads, or -1 for one "
                         f"per available core, not {n_jobs!r}")
    if client is not None:
        try:
            from distributed import Client
        except ImportError as e:  # pragma: no cover - depends on the installation
            raise ValueError("'client' needs the 'distributed' package (python3-distributed "
                             "on Debian, or pip install distributed)") from e
        if not isinstance(client, Client):
            raise ValueError("'client' must be a dask.distributed.Client, e.g. "
                             f"Client(LocalCluster(n_workers=4)), not {type(client).__name__}")
        if n_jobs != 1:
            raise ValueError("give either 'n_jobs' (threads here) or 'client' (a Dask cluster), "
                             "not both; the cluster's workers set the parallelism")
    if progress is not None and not isinstance(progress, (bool, np.bool_)):
        raise ValueError(f"'progress' must be True, False or None (a bar in interactive "
                         f"sessions), not {progress!r}")
    if not isinstance(copy, (bool, np.bool_)):
        raise ValueError(f"'copy' must be True or False, not {copy!r}")


# Entries (dense) or stored values (sparse) per block of genes read from
# counts that are not in memory: about 128 MB of float64 at a time.
LAZY_BLOCK_ENTRIES = 1 << 24
# Stored values of a backed CSR matrix read at a time, for a block of genes.
LAZY_PIECE_ENTRIES = 1 << 20


class LazyCounts:
    """Counts that stay where they are (a backed AnnData's X, a dask array)
    and are read a block of genes at a time, each block an in-memory numpy
    array or scipy matrix."""

    def __init__(self, shape, dtype, read, sparse, stored):
        self.shape = tuple(int(n) for n in shape)
        self.ndim = 2
        self.dtype = np.dtype(dtype)
        self._read = read
        self.sparse = sparse
        self._stored = stored
        n_cells, n_genes = self.shape
        self.block_genes = max(1, int(LAZY_BLOCK_ENTRIES * n_genes // max(1, stored)))

    def block(self, first, last):
        b = self._read(first, last)
        if sp.issparse(b):
            return b.tocsc()
        return np.asarray(b)

    def columns(self, cols):
        """Counts of the genes cols (increasing), as counts of their own: a
        block of them is read from blocks of this one's genes at most
        block_genes wide, so no more is read at a time than here."""
        cols = np.asarray(cols, dtype=np.intp)
        span = self.block_genes

        def read(a, b):
            want, parts = cols[a:b], []
            i = 0
            while i < len(want):
                lo = want[i]
                k = i + int(np.searchsorted(want[i:], lo + span))
                part = self.block(lo, want[k - 1] + 1)[:, want[i:k] - lo]
                parts.append(part)
                i = k
            if self.sparse:
                return sp.hstack(parts, format="csc")
            return np.hstack(parts)

        stored = int(self._stored * len(cols) // max(1, self.shape[1]))
        return LazyCounts((self.shape[0], len(cols)), self.dtype, read, self.sparse,
                          max(1, stored))

    def blocks(self):
        n_genes = self.shape[1]
        for first in range(0, n_genes, self.block_genes):
            last = min(n_genes, first + self.block_genes)
            yield first, last, self.block(first, last)


def _dask_array(x):
    mod = type(x).__module__
    if not mod.startswith("dask."):
        return False
    try:
        import dask.array as da
    except ImportError:  # pragma: no cover - a dask object without dask.array
        return False
    return isinstance(x, da.Array)


def _lazy(x, what):
    """LazyCounts for a backed matrix or a dask array, or None."""
    if _dask_array(x):
        if x.ndim != 2:
            raise ValueError(f"{what} must be a 2-d dask array of cells x genes, not {x.ndim}-d")
        if any(np.isnan(c) for dim in x.chunks for c in dim):
            raise ValueError(f"{what} is a dask array of unknown chunk sizes; compute them "
                             "first with x.compute_chunk_sizes()")
        meta = getattr(x, "_meta", None)
        sparse = sp.issparse(meta)
        if meta is not None and not (sparse or isinstance(meta, np.ndarray)):
            raise ValueError(f"{what} is a dask array of {type(meta).__name__} chunks; make "
                             "them numpy or scipy.sparse chunks, e.g. x.map_blocks(np.asarray)")
        # Sparse chunks do not tell their number of values before they are
        # computed: blocks as large as dense ones are never larger.
        return LazyCounts(x.shape, x.dtype, lambda a, b: x[:, a:b].compute(), sparse,
                          x.shape[0] * x.shape[1])
    kind = type(x).__name__
    if kind == "SparseDataset" and type(x).__module__.startswith("anndata"):
        return LazyCounts(x.shape, x.dtype, _backed_sparse_reader(x), True,
                          x.group["data"].shape[0])
    if type(x).__module__.startswith("h5py") and kind == "Dataset":
        if len(x.shape) != 2:
            raise ValueError(f"{what} must be 2-d (cells x genes), not {len(x.shape)}-d")
        return LazyCounts(x.shape, x.dtype, lambda a, b: x[:, a:b], False,
                          x.shape[0] * x.shape[1])
    return None


def _backed_sparse_reader(x):
    """Genes a..b-1 of a backed sparse matrix, read from the file's own
    arrays: for CSC one contiguous range; for CSR the rows a piece at a
    time, each one contiguous range, so that the whole matrix is never in
    memory at once (anndata's own column slice of CSR reads it all)."""
    group = x.group
    data, indices = group["data"], group["indices"]
    indptr = np.asarray(group["indptr"][...], dtype=np.int64)
    n_cells, n_genes = x.shape
    if x.format_str == "csc":
        def read(a, b):
            lo, hi = indptr[a], indptr[b]
            return sp.csc_matrix((data[lo:hi], indices[lo:hi], indptr[a:b + 1] - lo),
                                 shape=(n_cells, b - a))
        return read
    # Pieces of rows far smaller than a block: each piece is read whole
    # before its block's genes are taken out of it.
    rows = max(1, int(LAZY_PIECE_ENTRIES * n_cells // max(1, indptr[-1])))

    def read(a, b):
        parts = []
        for r in range(0, n_cells, rows):
            s = min(n_cells, r + rows)
            lo, hi = indptr[r], indptr[s]
            piece = sp.csr_matrix((data[lo:hi], indices[lo:hi], indptr[r:s + 1] - lo),
                                  shape=(s - r, n_genes))
            parts.append(piece[:, a:b])
        # Stacked as CSR (its pieces joined end to end) and turned to CSC
        # once: the same matrix as stacking straight into CSC, without
        # that path's triplet copy of it.
        block = sp.vstack(parts, format="csr")
        del parts
        return block.tocsc()
    return read


def as_matrix(x, what):
    """A cells x genes matrix in one of the forms the fit reads: a 2-d
    numpy array, a scipy CSR or CSC matrix in canonical form (CSR, the
    AnnData default, is kept as it is, not copied whole into CSC), or
    LazyCounts for counts read a block at a time. The caller's object is
    never modified."""
    if x is None:
        raise ValueError(f"{what} is None: it holds no counts; name where they are with "
                         "layer= or use_raw=True")
    lazy = _lazy(x, what)
    if lazy is not None:
        m = lazy
        dtype = m.dtype
    elif sp.issparse(x):
        if x.ndim != 2:
            raise ValueError(f"{what} must be 2-d (cells x genes)")
        m = x if x.format in ("csr", "csc") else x.tocsc()
        if not m.has_canonical_format:
            # Duplicate entries add up, as in scipy's own arithmetic; on a
            # copy, since sum_duplicates() works in place.
            m = m.copy() if m is x else m
            m.sum_duplicates()
        dtype = m.dtype
    elif isinstance(x, np.ndarray):
        m = x
        if m.ndim != 2:
            raise ValueError(f"{what} must be a 2-d matrix of cells x genes, not {m.ndim}-d")
        dtype = m.dtype
    elif isinstance(x, (list, tuple)) or not hasattr(x, "__array__"):
        raise ValueError(f"{what} must be an AnnData, a numpy array, a scipy sparse matrix, a "
                         f"dask array or a pandas DataFrame of cells x genes, not "
                         f"{type(x).__name__}")
    else:
        try:
            m = np.asarray(x)
        except Exception as e:
            raise ValueError(f"{what} ({type(x).__name__}) cannot be read as a matrix of counts: "
                             f"{e}; pass a numpy array or a scipy sparse matrix") from e
        if m.ndim != 2:
            raise ValueError(f"{what} must be a 2-d matrix of cells x genes, not {m.ndim}-d")
        dtype = m.dtype
    if dtype == np.bool_ or not (np.issubdtype(dtype, np.integer) or np.issubdtype(dtype, np.floating)):
        raise ValueError(f"{what} must hold numbers (integer or float), not {dtype}")
    return m


def from_frame(df, what):
    """A pandas DataFrame of cells x genes: its values (sparse columns as a
    CSC matrix) and its row and column names."""
    import pandas as pd
    if all(isinstance(t, pd.SparseDtype) for t in df.dtypes) and df.shape[1]:
        m = df.sparse.to_coo().tocsc()
    else:
        kinds = {str(t) for t in df.dtypes if not (np.issubdtype(t, np.number)
                                                    and not np.issubdtype(t, np.bool_))}
        if kinds:
            raise ValueError(f"{what} has columns that are not numbers ({_some(sorted(kinds))}); "
                             "keep only the genes' counts, e.g. df.select_dtypes('number')")
        m = df.to_numpy()
    return as_matrix(m, what), list(map(str, df.columns)), list(map(str, df.index))


def _gene_labels(genes, idx):
    if genes is None:
        return [f"gene {j}" for j in idx]
    return [genes[j] for j in idx]


def _pieces(m):
    """The matrix's stored values in pieces of bounded size, each with a
    function from a mask of bad values to their genes (columns)."""
    n_cells, n_genes = m.shape
    if sp.issparse(m):
        data = m.data
        for first in range(0, data.size, _BLOCK_ENTRIES):
            pos = slice(first, first + _BLOCK_ENTRIES)
            if m.format == "csr":
                genes_of = (lambda bad, pos=pos: m.indices[pos][bad])
            else:
                genes_of = (lambda bad, first=first: np.searchsorted(
                    m.indptr, np.flatnonzero(bad) + first, side="right") - 1)
            yield data[pos], genes_of
    else:
        step = max(1, _BLOCK_ENTRIES // max(1, n_cells))
        for first in range(0, n_genes, step):
            yield (m[:, first:first + step],
                   lambda bad, first=first: np.flatnonzero(bad.any(axis=0)) + first)


def check_counts(m, what, genes):
    """Refuses NaN, infinite and negative counts (the first kind found, as
    in R), naming the genes; returns the per-cell sums and the number of
    values that are not whole numbers. Works in pieces, so that no
    temporary is as large as the matrix."""
    n_cells, n_genes = m.shape
    if n_cells == 0 or n_genes == 0:
        raise ValueError(f"{what} is empty ({n_cells} cells x {n_genes} genes)")
    kinds = ("NaN", "infinite", "negative")
    entries = [0, 0, 0]
    bad_genes = [set(), set(), set()]
    fractional = 0
    floating = np.issubdtype(m.dtype, np.floating)
    signed = floating or np.issubdtype(m.dtype, np.signedinteger)
    checks = (np.isnan, np.isinf, lambda v: v < 0) if floating else (None, None, lambda v: v < 0)
    lazy = isinstance(m, LazyCounts)
    sums = np.zeros(n_cells) if lazy else None
    for values, genes_of in (_lazy_pieces(m, sums) if lazy else _pieces(m)):
        if not values.size:
            continue
        for k, test in enumerate(checks):
            if any(entries[:k]):
                break  # a kind ranked first has been found: only it is reported
            if test is None or (k == 2 and (not signed or values.min() >= 0)):
                continue
            bad = test(values)
            if bad.any():
                entries[k] += int(bad.sum())
                bad_genes[k].update(np.unique(genes_of(bad)).tolist())
                break
        if floating and not any(entries):
            fractional += int(np.count_nonzero(values != np.floor(values)))
    for k, n in enumerate(entries):
        if n:
            idx = sorted(bad_genes[k])
            raise ValueError(f"{what} contains {kinds[k]} values ({n} entries) in genes "
                             f"{_some(_gene_labels(genes, idx))}; UMI counts must be finite and "
                             "non-negative")
    return (sums if lazy else _cell_sums(m)), fractional


def _lazy_pieces(m, sums):
    """_pieces() of each block of LazyCounts, with the genes counted from
    the first of the block; adds each block's cell sums to `sums`, so that
    the counts are read once here."""
    for first, last, block in m.blocks():
        sums += _cell_sums(block)
        for values, genes_of in _pieces(block):
            yield values, (lambda bad, g=genes_of, first=first: g(bad) + first)


def _cell_sums(m):
    """Each cell's sum in float64, a block at a time."""
    n_cells, n_genes = m.shape
    sums = np.zeros(n_cells)
    if sp.issparse(m) and m.format == "csr":
        step = max(1, _BLOCK_ENTRIES * n_cells // max(1, m.nnz))
        for first in range(0, n_cells, step):
            sums[first:first + step] = m[first:first + step] @ np.ones(n_genes)
        return sums
    stored = m.nnz if sp.issparse(m) else n_cells * n_genes
    step = max(1, _BLOCK_ENTRIES * n_genes // max(1, stored))
    for first in range(0, n_genes, step):
        block = m[:, first:first + step]
        if sp.issparse(block):
            sums += block @ np.ones(block.shape[1])
        else:
            sums += block.sum(axis=1, dtype=np.float64)
    return sums


def check_totals(cell_totals, sums, cells, what):
    """Default totals are the per-cell sums; given ones (the totals over all
    genes when the matrix holds only some) must be positive, finite, one per
    cell and no smaller than the counts they contain."""
    n = len(sums)
    if cell_totals is None:
        zero = np.flatnonzero(sums <= 0)
        if zero.size:
            raise ValueError(
                f"{what} has {zero.size} of {n} cells with a total count of 0 "
                f"({_some(_cell_labels(cells, zero))}). Remove them first, e.g. "
                "scanpy.pp.filter_cells(adata, min_counts=1), or x[x.sum(axis=1) > 0] for a matrix")
        return np.array(sums, dtype=np.float64)
    index = getattr(cell_totals, "index", None)
    if index is not None and cells is not None and hasattr(cell_totals, "to_numpy"):
        if len(index) == n and not all(str(a) == str(b) for a, b in zip(index, cells)):
            raise ValueError("the index of 'cell_totals' does not match the cell names; reorder "
                             "it, e.g. cell_totals.loc[adata.obs_names]")
        cell_totals = cell_totals.to_numpy()
    t = np.asarray(cell_totals)
    if t.dtype == np.bool_ or not (np.issubdtype(t.dtype, np.integer) or np.issubdtype(t.dtype, np.floating)):
        raise ValueError("'cell_totals' must be numbers, one total per cell")
    if t.ndim != 1:
        raise ValueError(f"'cell_totals' must be a 1-d vector, one total per cell, not {t.ndim}-d")
    if t.shape[0] != n:
        raise ValueError(f"'cell_totals' has length {t.shape[0]} but {what} has {n} cells")
    t = t.astype(np.float64)
    bad = np.flatnonzero(~np.isfinite(t) | (t <= 0))
    if bad.size:
        raise ValueError(f"'cell_totals' must be positive and finite; {bad.size} cells are not "
                         f"({_some(_cell_labels(cells, bad))})")
    small = np.flatnonzero(t < sums)
    if small.size:
        raise ValueError(f"'cell_totals' is smaller than the counts of {what} in {small.size} "
                         f"cells ({_some(_cell_labels(cells, small))}); it must hold each "
                         "cell's total over all genes")
    return t


def _cell_labels(cells, idx):
    if cells is None:
        return [f"cell {i}" for i in idx]
    return [cells[i] for i in idx]
