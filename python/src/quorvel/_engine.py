"""The fitting loop: every gene is one call of the core on that gene's
counts and the cells' totals, whether it runs here, in one of n_jobs
threads or in a Dask task, so the numbers never depend on how the work was
split. Results are written into preallocated genes x cells arrays; each
gene's warnings and console lines are handed to the caller in gene order."""

import collections
import math
import os

import numpy as np
import scipy.sparse as sp

from . import _core

# As in R: keep one Dask chunk's counts under about this many entries, and
# a few chunks per worker to balance uneven genes against per-task cost.
MAX_CHUNK_ENTRIES = 10_000_000
CHUNKS_PER_WORKER = 4


# A CSR matrix is read in at most this many blocks of genes, each turned to
# CSC once: a pass over the counts per block, and a block's counts at a time
# instead of a CSC copy of them all.
CSR_BLOCKS = 64
CSR_MIN_BLOCK_GENES = 32


class GeneSource:
    """A gene's counts as a float64 vector over the cells, read from a
    cells x genes dense array or CSC matrix; O(cells) per call."""

    def __init__(self, matrix):
        self.matrix = matrix
        self.sparse = sp.issparse(matrix)
        self.n_cells, self.n_genes = matrix.shape

    def blocks(self):
        """(first, last, reader) over all genes in order, reader.gene(j -
        first) giving gene j: the source itself, or for CSR a block of genes
        made CSC."""
        if not (self.sparse and self.matrix.format == "csr"):
            yield 0, self.n_genes, self
            return
        size = max(CSR_MIN_BLOCK_GENES, math.ceil(self.n_genes / CSR_BLOCKS))
        for first in range(0, self.n_genes, size):
            last = min(self.n_genes, first + size)
            yield first, last, GeneSource(self.matrix[:, first:last].tocsc())

    def gene(self, j):
        m = self.matrix
        if self.sparse:
            x = np.zeros(self.n_cells)
            lo, hi = m.indptr[j], m.indptr[j + 1]
            x[m.indices[lo:hi]] = m.data[lo:hi]
            return x
        return np.ascontiguousarray(m[:, j], dtype=np.float64)

    def block(self, first, last):
        """Genes first..last-1 as a matrix small enough to send to a worker."""
        m = self.matrix
        if self.sparse:
            return m[:, first:last].astype(np.float64).tocsc()
        return np.ascontiguousarray(m[:, first:last], dtype=np.float64)


class _Cursor:
    """The reader of gene j, for j taken in increasing order."""

    def __init__(self, source):
        self._blocks = source.blocks()
        self.first = self.last = 0
        self.reader = None

    def at(self, j):
        while j >= self.last:
            self.first, self.last, self.reader = next(self._blocks)
        return self.reader, j - self.first


def allocate(n_genes, n_cells, bin_count, per_cell=True):
    """The results of n_genes genes; without per_cell (summaries only) no
    genes x cells arrays."""
    cells = (lambda: np.zeros((n_genes, n_cells))) if per_cell else (lambda: None)
    return {
        "mu": np.full(n_genes, np.nan), "var_mu": np.full(n_genes, np.nan),
        "var": np.full(n_genes, np.nan),
        "delta": cells(), "var_delta": cells(),
        "lik": np.full((n_genes, bin_count), np.nan), "var_k": None,
    }


def fit_one(source, j, totals, params, out, exact_only=False, row=None):
    """Fits gene j of source into row `row` of out (default j); returns its
    messages and the grid."""
    row = j if row is None else row
    var_k = np.empty(params["bin_count"])
    per_cell = out["delta"] is not None
    # Summaries only: the core writes no cell results.
    delta, var_delta = ((out["delta"][row], out["var_delta"][row]) if per_cell
                        else (np.empty(0), np.empty(0)))
    mu, var_mu, var, messages = _core.fit_gene(
        source.gene(j), totals, params["var_min"], params["var_max"], params["bin_count"],
        params["prior_a"], params["prior_b"], delta, var_delta,
        out["lik"][row], var_k, exact_only, per_cell)
    out["mu"][row] = mu
    out["var_mu"][row] = var_mu
    out["var"][row] = var
    return messages, var_k


class GeneError(RuntimeError):
    """An error raised by the core while fitting a gene."""


def _gene_error(label, error):
    return GeneError(f"gene '{label}': {error}")


def fit_block(block, totals, params, labels, exact_only=False, per_cell=True):
    """A Dask task: fits every gene of a cells x genes block; returns the
    block's results with each gene's messages."""
    source = GeneSource(block)
    out = allocate(source.n_genes, source.n_cells, params["bin_count"], per_cell)
    messages = []
    for j in range(source.n_genes):
        try:
            msgs, var_k = fit_one(source, j, totals, params, out, exact_only)
        except Exception as e:
            raise _gene_error(labels[j], e) from e
        messages.append(msgs)
        if out["var_k"] is None:
            out["var_k"] = var_k
    out["messages"] = messages
    return out


def fit_genes(matrix, totals, params, labels, on_gene, n_jobs=1, client=None, progress=None,
              exact_only=False, per_cell=True):
    """Fits every gene of a cells x genes matrix. on_gene(j, messages) is
    called once per gene, in gene order, as soon as that gene and all
    before it are done; an exception from it ends the run. progress, if
    given, is told of each finished gene (a tqdm bar's update). Without
    per_cell, the genes' summaries only."""
    source = GeneSource(matrix)
    totals = np.ascontiguousarray(totals, dtype=np.float64)
    out = allocate(source.n_genes, source.n_cells, params["bin_count"], per_cell)
    tick = progress.update if progress is not None else (lambda n: None)
    if client is not None:
        _fit_dask(source, totals, params, labels, on_gene, client, out, tick, exact_only,
                  per_cell)
    elif n_jobs == 1:
        cursor = _Cursor(source)
        for j in range(source.n_genes):
            reader, local = cursor.at(j)
            try:
                msgs, var_k = fit_one(reader, local, totals, params, out, exact_only, row=j)
            except Exception as e:
                raise _gene_error(labels[j], e) from e
            if out["var_k"] is None:
                out["var_k"] = var_k
            on_gene(j, msgs)
            tick(1)
    else:
        _fit_threads(source, totals, params, labels, on_gene, n_jobs, out, tick, exact_only)
    return out


def thread_count(n_jobs):
    if n_jobs == -1:
        try:
            return len(os.sched_getaffinity(0))
        except AttributeError:  # pragma: no cover - not Linux
            return os.cpu_count() or 1
    return n_jobs


def _ordered(submit, n_tasks, window, consume):
    """Runs tasks 0..n_tasks-1 with at most `window` in flight and hands
    their results to consume(i, result) in task order. On an error the
    tasks not yet started are cancelled before it propagates."""
    pending = collections.deque()
    next_task = 0
    try:
        while next_task < n_tasks or pending:
            while next_task < n_tasks and len(pending) < window:
                pending.append((next_task, submit(next_task)))
                next_task += 1
            i, future = pending.popleft()
            consume(i, future.result())
    except BaseException:
        for _, future in pending:
            future.cancel()
        raise


def _fit_threads(source, totals, params, labels, on_gene, n_jobs, out, tick, exact_only):
    from concurrent.futures import ThreadPoolExecutor

    def task(j, reader, local):
        try:
            return fit_one(reader, local, totals, params, out, exact_only, row=j)
        except Exception as e:
            raise _gene_error(labels[j], e) from e

    def consume(j, result):
        msgs, var_k = result
        if out["var_k"] is None:
            out["var_k"] = var_k
        on_gene(j, msgs)
        tick(1)

    threads = thread_count(n_jobs)
    with ThreadPoolExecutor(max_workers=threads, thread_name_prefix="quorvel") as pool:
        # A few genes queued per thread keep every thread busy while the
        # messages are replayed in order; each costs O(cells).
        cursor = _Cursor(source)
        _ordered(lambda j: pool.submit(task, j, *cursor.at(j)), source.n_genes, 4 * threads,
                 consume)


def chunk_bounds(n_genes, n_cells, workers):
    n_chunks = CHUNKS_PER_WORKER * max(1, workers)
    size = math.ceil(n_genes / n_chunks)
    size = max(1, min(size, MAX_CHUNK_ENTRIES // max(1, n_cells)))
    return [(a, min(n_genes, a + size)) for a in range(0, n_genes, size)]


def _fit_dask(source, totals, params, labels, on_gene, client, out, tick, exact_only,
              per_cell=True):
    workers = sum(client.nthreads().values())
    if workers == 0:
        raise ValueError("'client' has no workers; start some, e.g. "
                         "cluster.scale(4), or wait for them with client.wait_for_workers(1)")
    chunks = chunk_bounds(source.n_genes, source.n_cells, workers)
    # Keys of their own (hash=False): a second run scattering the same
    # totals or block would otherwise share the first run's key, whose
    # data goes when the first run lets go of it.
    totals_f = client.scatter(totals, broadcast=True, hash=False)

    def submit(c):
        first, last = chunks[c]
        # Scattered rather than put in the task itself, so that a large
        # block goes straight to a worker.
        block = client.scatter(source.block(first, last), hash=False)
        return client.submit(fit_block, block, totals_f, params, labels[first:last], exact_only,
                             per_cell, pure=False)

    def consume(c, res):
        first, last = chunks[c]
        for key in ("mu", "var_mu", "var", "delta", "var_delta", "lik"):
            if out[key] is not None:
                out[key][first:last] = res[key]
        if out["var_k"] is None:
            out["var_k"] = res["var_k"]
        for j, msgs in enumerate(res["messages"]):
            on_gene(first + j, msgs)
        tick(last - first)

    _ordered(submit, len(chunks), 2 * workers, consume)


def routine(gene_counts, cell_totals, var_min, var_max, bin_count, prior_a, prior_b,
            exact_only=False):
    """One unchecked call of the core, as R's native routine: a dict of the
    seven results, and the warnings and console lines in the order raised."""
    n = len(cell_totals)
    res = {"delta": np.zeros(n), "var_delta": np.zeros(n), "lik": np.zeros(bin_count),
           "var_k": np.zeros(bin_count)}
    mu, var_mu, var, messages = _core.fit_gene(
        np.asarray(gene_counts, dtype=np.float64), np.asarray(cell_totals, dtype=np.float64),
        var_min, var_max, bin_count, prior_a, prior_b, res["delta"], res["var_delta"],
        res["lik"], res["var_k"], exact_only)
    res.update(mu=mu, var_mu=var_mu, var=var)
    return (res, [t for k, t in messages if k == "warning"],
            [t for k, t in messages if k == "console"])
