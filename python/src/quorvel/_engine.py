"""The fitting loop: every gene is one call of the core on that gene's
counts and the cells' totals, whether it runs here, in one of n_jobs
threads or in a Dask task, so the numbers never depend on how the work was
split. Results are written into preallocated genes x cells arrays; each
gene's warnings and console lines are handed to the caller in gene order."""

import collections
import math
import os
import warnings

import numpy as np
import scipy.sparse as sp

from . import _core
from ._validate import LazyCounts, _some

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
        self.lazy = isinstance(matrix, LazyCounts)
        self.sparse = matrix.sparse if self.lazy else sp.issparse(matrix)
        self.n_cells, self.n_genes = matrix.shape

    def blocks(self):
        """(first, last, reader) over all genes in order, reader.gene(j -
        first) giving gene j: the source itself, or for CSR and counts not
        in memory a block of genes read (as CSC where sparse)."""
        if self.lazy:
            for first, last, block in self.matrix.blocks():
                yield first, last, GeneSource(block)
            return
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
        if self.lazy:
            m = m.block(first, last)
            first, last = 0, m.shape[1]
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


def fit_block(block, totals, params, labels, exact_only=False, per_cell=True, target=None,
              first=0):
    """A Dask task: fits every gene of a cells x genes block; returns the
    block's results with each gene's messages, or None once the task has
    been cancelled (a worker cannot stop a running task from outside, so
    it looks between genes). With a target (a store's arrays) the per-cell
    results go there as genes first.. and are not returned."""
    cancelled = _cancel_probe()
    source = GeneSource(block)
    out = allocate(source.n_genes, source.n_cells, params["bin_count"], per_cell)
    messages = []
    for j in range(source.n_genes):
        if cancelled():
            return None
        try:
            msgs, var_k = fit_one(source, j, totals, params, out, exact_only)
        except Exception as e:
            raise _gene_error(labels[j], e) from e
        messages.append(msgs)
        if out["var_k"] is None:
            out["var_k"] = var_k
    if target is not None:
        from ._store import write_block
        write_block(target, first, out["delta"], out["var_delta"], out["mu"])
        out["delta"] = out["var_delta"] = None
    out["messages"] = messages
    return out


def _cancel_probe():
    """A function telling whether the Dask task running in this thread has
    been cancelled; always False outside a worker."""
    try:
        from distributed import get_worker
        from distributed.worker import thread_state
        tasks = get_worker().state.tasks
        key = thread_state.key
        task = tasks[key]
    except Exception:  # not on a worker, or a distributed without these
        return lambda: False
    # A cancelled task keeps running here in the state "cancelled", or has
    # left the worker's table.
    return lambda: task.state in ("cancelled", "released") or tasks.get(key) is not task


def fit_genes(matrix, totals, params, labels, on_gene, n_jobs=1, client=None, progress=None,
              exact_only=False, per_cell=True, target=None):
    """Fits every gene of a cells x genes matrix. on_gene(j, messages) is
    called once per gene, in gene order, as soon as that gene and all
    before it are done; an exception from it ends the run. progress, if
    given, is told of each finished gene (a tqdm bar's update). Without
    per_cell, the genes' summaries only. With target(width), a function
    giving a store's arrays chunked `width` genes wide, the per-cell
    results are written there a block of genes at a time, by the thread or
    Dask task that fitted the block, and none are kept here."""
    source = GeneSource(matrix)
    totals = np.ascontiguousarray(totals, dtype=np.float64)
    out = allocate(source.n_genes, source.n_cells, params["bin_count"],
                   per_cell and target is None)
    tick = progress.update if progress is not None else (lambda n: None)
    if client is not None:
        _fit_dask(source, totals, params, labels, on_gene, client, out, tick, exact_only,
                  per_cell, target)
    elif target is not None:
        _fit_blocks(source, totals, params, labels, on_gene, n_jobs, out, tick, exact_only,
                    target)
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


def _ordered(submit, n_tasks, window, consume, result=None):
    """Runs tasks 0..n_tasks-1 with at most `window` in flight and hands
    their results to consume(i, result) in task order; result(i, future),
    if given, waits for a result in place of future.result(). On an error
    the tasks not yet started are cancelled before it propagates."""
    if result is None:
        result = lambda i, future: future.result()
    pending = collections.deque()
    next_task = 0
    try:
        while next_task < n_tasks or pending:
            while next_task < n_tasks and len(pending) < window:
                pending.append((next_task, submit(next_task)))
                next_task += 1
            i, future = pending[0]
            consume(i, result(i, future))
            pending.popleft()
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


def _fit_blocks(source, totals, params, labels, on_gene, n_jobs, out, tick, exact_only,
                target):
    """Threads (one or more) each fitting a block of genes and writing its
    per-cell results to the store as soon as it is done; the blocks are
    read here, one at a time, a few ahead of the threads."""
    from concurrent.futures import ThreadPoolExecutor

    threads = thread_count(n_jobs)
    chunks = chunk_bounds(source.n_genes, source.n_cells, threads)
    arrays = target(chunks[0][1] - chunks[0][0] if chunks else 1)

    def submit(c):
        first, last = chunks[c]
        return pool.submit(fit_block, source.block(first, last), totals, params,
                           labels[first:last], exact_only, True, arrays, first)

    def consume(c, res):
        _take_block(out, chunks[c], res, on_gene, tick)

    with ThreadPoolExecutor(max_workers=threads, thread_name_prefix="quorvel") as pool:
        _ordered(submit, len(chunks), 2 * threads, consume)


def _take_block(out, bounds, res, on_gene, tick):
    """A block's summaries (and per-cell results, if kept) into out, its
    genes' messages handed on in order."""
    first, last = bounds
    for key in ("mu", "var_mu", "var", "delta", "var_delta", "lik"):
        if out[key] is not None:
            out[key][first:last] = res[key]
    if out["var_k"] is None:
        out["var_k"] = res["var_k"]
    for j, msgs in enumerate(res["messages"]):
        on_gene(first + j, msgs)
    tick(last - first)


def chunk_bounds(n_genes, n_cells, workers):
    n_chunks = CHUNKS_PER_WORKER * max(1, workers)
    size = math.ceil(n_genes / n_chunks)
    size = max(1, min(size, MAX_CHUNK_ENTRIES // max(1, n_cells)))
    return [(a, min(n_genes, a + size)) for a in range(0, n_genes, size)]


# How often a chunk whose worker was lost is sent again before the run
# gives up, as the R package's option Quorvel.retries defaults to.
RETRIES = 3
# How long to wait for the scheduler's answer before calling it unreachable.
SCHEDULER_TIMEOUT = 10


def check_client(client):
    """The client's worker threads, or a clear error for a client that is
    closed, has lost its scheduler or has no workers."""
    status = getattr(client, "status", None)
    if status in ("closing", "closed"):
        raise ValueError("'client' is closed; start a new one, e.g. client = Client(cluster), "
                         "or fit without 'client'")
    if status != "running":
        # "connecting" once its scheduler has gone: it would retry for the
        # comm timeout and then fail in Dask's words.
        raise RuntimeError(f"'client' is not connected to its scheduler (status {status!r}): "
                           "the cluster may have stopped; start it again and make a new Client, "
                           "or fit without 'client'")
    try:
        workers = sum(client.nthreads(callback_timeout=SCHEDULER_TIMEOUT).values())
    except Exception as e:
        raise RuntimeError(f"'client' cannot reach its scheduler ({type(e).__name__}: {e}); check "
                           "that the cluster is running, or fit without 'client'") from e
    if workers == 0:
        raise ValueError("'client' has no workers; start some, e.g. "
                         "cluster.scale(4), or wait for them with client.wait_for_workers(1)")
    return workers


def _scatter(client, data, **kwargs):
    """Sends data to the workers under a key of its own: a key made from the
    content would be shared with an earlier call on the same counts, and
    released under this one when that call's futures go. Dask's scipy
    serialiser imports a deprecated scipy module; its warning is not the
    caller's and must not fail a run under warnings-as-errors."""
    with warnings.catch_warnings():
        warnings.filterwarnings("ignore", category=DeprecationWarning,
                                module=r"distributed(\.|$)")
        warnings.filterwarnings("ignore", category=DeprecationWarning, module=r"scipy(\.|$)")
        return client.scatter(data, hash=False, **kwargs)


def _lost_errors():
    """The exceptions of a task whose worker, or whose input's worker, died."""
    import concurrent.futures
    from distributed.comm import CommClosedError
    from distributed.scheduler import KilledWorker
    errors = [concurrent.futures.CancelledError, KilledWorker, CommClosedError]
    try:
        from distributed.client import FutureCancelledError  # later distributed
        errors.append(FutureCancelledError)
    except ImportError:
        pass
    return tuple(errors)


def _fit_dask(source, totals, params, labels, on_gene, client, out, tick, exact_only,
              per_cell=True, target=None):
    workers = check_client(client)
    lost = _lost_errors()
    chunks = chunk_bounds(source.n_genes, source.n_cells, workers)
    # Every chunk one chunk of the store's arrays: one writer each, and a
    # chunk sent again after a lost worker is written again whole.
    arrays = target(chunks[0][1] - chunks[0][0] if chunks else 1) if target else None
    shared = {"totals": _scatter(client, totals, broadcast=True)}
    # Each chunk's block and task until its results are in; what is left
    # is cancelled on any way out.
    held = {}
    losses = [0] * len(chunks)

    def submit(c):
        first, last = chunks[c]
        if shared["totals"].status != "finished":
            # Every copy of the totals went with its workers.
            shared["totals"] = _scatter(client, totals, broadcast=True)
        # Scattered rather than put in the task itself, so that a large
        # block goes straight to a worker; kept here until its results are
        # in, so that a lost worker's chunk can be sent again.
        block = _scatter(client, source.block(first, last))
        task = client.submit(fit_block, block, shared["totals"], params, labels[first:last],
                             exact_only, per_cell, arrays, first, pure=False)
        held[c] = (block, task)
        return task

    def result(c, task):
        while True:
            try:
                return task.result()
            except lost as e:
                losses[c] += 1
                if losses[c] > RETRIES:
                    first, last = chunks[c]
                    raise RuntimeError(
                        f"the run stops: a chunk of genes was lost {losses[c]} "
                        f"time{'s' if losses[c] > 1 else ''} ({RETRIES} "
                        f"retr{'y' if RETRIES == 1 else 'ies'} allowed, quorvel._engine.RETRIES): "
                        f"genes {_some(labels[first:last])} "
                        f"(columns {first}-{last - 1}); last: {type(e).__name__}: {e}. Check "
                        "the workers' memory and logs") from e
                task = submit(c)

    def consume(c, res):
        _take_block(out, chunks[c], res, on_gene, tick)
        del held[c]  # the block may leave its worker

    try:
        _ordered(submit, len(chunks), 2 * workers, consume, result)
    finally:
        # Also on an error or an interrupt: the call's tasks stop, and the
        # blocks and totals leave the workers.
        try:
            client.cancel([f for pair in held.values() for f in pair] + [shared["totals"]])
        except Exception:  # a client that lost its scheduler: nothing runs for it
            pass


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
