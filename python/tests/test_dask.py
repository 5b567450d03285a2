"""The Dask path under faults, on a real cluster of worker processes: calls
on the same counts one after another, a worker killed in the middle of a
run, an interrupt, clients that are closed or lost their cluster, and
warnings made errors."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import scipy.sparse as sp

import quorvel
from quorvel import _engine

from conftest import assert_bits

distributed = pytest.importorskip("distributed")

KEYS = ("mu", "var_mu", "var", "delta", "var_delta", "lik", "var_k")


def poisson(n_cells, n_genes, seed):
    rng = np.random.default_rng(seed)
    x = rng.poisson(1.5, size=(n_cells, n_genes)).astype(np.int64)
    x[:, 0] += 1
    return x


def assert_same_fit(res, ref, what):
    for key in KEYS:
        assert_bits(getattr(res, key), getattr(ref, key), f"{what}: {key}")


def wait_until(condition, what, limit=120):
    """Polls condition() until it holds; the limit only bounds a broken run."""
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            pytest.fail(f"still waiting after {limit} s for {what}")
        time.sleep(0.05)


def test_the_same_counts_fitted_again_and_again_on_one_client(dask_client):
    # Blocks once shared a key made from their content with the previous
    # call's, which released them under the next one at random.
    x = sp.csc_matrix(poisson(60, 24, seed=3))
    ref = quorvel.infer_expression(x, bin_count=4, progress=False)
    for i in range(30):
        res = quorvel.infer_expression(x, bin_count=4, progress=False, client=dask_client)
        assert_same_fit(res, ref, f"repeat {i}")


def busy_workers(client):
    return [w for w, keys in client.processing().items() if keys]


@pytest.mark.parametrize("retries", [3, 0])
def test_a_worker_killed_mid_run(dask_client, monkeypatch, retries):
    """Its chunks are sent again, with the same results; with no retry
    allowed, the run stops naming the lost chunk's genes."""
    x = poisson(4000, 160, seed=5)
    monkeypatch.setattr(_engine, "RETRIES", retries)
    pids = dask_client.run(os.getpid)
    killed = []

    def kill_one():
        wait_until(lambda: busy_workers(dask_client), "a worker to start a chunk")
        victim = busy_workers(dask_client)[0]
        os.kill(pids[victim], signal.SIGKILL)
        killed.append(victim)

    killer = threading.Thread(target=kill_one)
    killer.start()
    try:
        if retries:
            res = quorvel.infer_expression(x, progress=False, client=dask_client)
        else:
            with pytest.raises(RuntimeError, match=r"the run stops: a chunk of genes was lost 1 "
                               r"time \(0 retries allowed.*\): genes 'gene \d+'"):
                quorvel.infer_expression(x, progress=False, client=dask_client)
    finally:
        killer.join()
        dask_client.wait_for_workers(2, timeout=120)  # the nanny's new worker, for later tests
    assert killed, "no worker was killed"
    if retries:
        assert_same_fit(res, quorvel.infer_expression(x, n_jobs=4, progress=False),
                        "after a lost worker")


def count_fits(pause=0.0, dask_worker=None):
    """Run on each worker: counts the genes fitted there from now on, each
    taking at least `pause` seconds more."""
    import time
    from quorvel import _engine as engine
    real = getattr(engine, "_uncounted_fit_one", engine.fit_one)
    engine._uncounted_fit_one = real
    engine.fitted = 0

    def counted(*args, **kwargs):
        engine.fitted += 1
        if pause:
            time.sleep(pause)
        return real(*args, **kwargs)

    engine.fit_one = counted


def fits_so_far(dask_worker):
    from quorvel import _engine as engine
    return getattr(engine, "fitted", 0)


def uncount_fits(dask_worker):
    from quorvel import _engine as engine
    engine.fit_one = getattr(engine, "_uncounted_fit_one", engine.fit_one)


def test_an_interrupt_cancels_the_calls_tasks(dask_client, monkeypatch):
    x = poisson(3000, 240, seed=7)
    # Four chunks of 60 genes, each many times as long as the wait for the
    # interrupt below: a gene takes at least 50 ms, so a chunk 3 s, however
    # fast the fits and however busy the machine.
    monkeypatch.setattr(_engine, "CHUNKS_PER_WORKER", 2)
    dask_client.run(count_fits, 0.05)
    main = threading.get_ident()

    def interrupt():
        wait_until(lambda: sum(dask_client.run(fits_so_far).values()) > 0,
                   "the first gene fitted on a worker")
        signal.pthread_kill(main, signal.SIGINT)

    interrupter = threading.Thread(target=interrupt)
    # A shell starts a background job with SIGINT ignored, and Python then
    # keeps it so: the interrupt is made to raise however pytest was started.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        interrupter.start()
        with pytest.raises(KeyboardInterrupt):
            quorvel.infer_expression(x, progress=False, client=dask_client)
        interrupter.join()
        wait_until(lambda: not busy_workers(dask_client), "the scheduler to drop the tasks")
        wait_until(lambda: not any(dask_client.run(
            lambda dask_worker: dask_worker.state.executing_count).values()),
            "the workers to stop")
        fitted = sum(dask_client.run(fits_so_far).values())
        # The workers stopped between two genes, long before the end of
        # their chunks; nothing of the call is left on them.
        assert 0 < fitted < 60
        wait_until(lambda: not [k for keys in dask_client.has_what().values() for k in keys
                                if "fit_block" in k or "ndarray" in k],
                   "the workers to let go of the call's blocks and totals")
    finally:
        signal.signal(signal.SIGINT, previous)
        dask_client.run(uncount_fits)


def closed_client(cluster):
    client = distributed.Client(cluster)
    client.close()
    return client, None


def client_of_a_stopped_cluster(cluster):
    gone = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=False,
                                    dashboard_address=None)
    client = distributed.Client(gone)
    gone.close()
    return client, client


# (how the client is broken, error, message)
BROKEN_CLIENTS = [
    (closed_client, ValueError, r"'client' is closed; start a new one"),
    (client_of_a_stopped_cluster, RuntimeError,
     r"'client' (is not connected to its scheduler|cannot reach its scheduler)"),
]


@pytest.mark.parametrize("broken,error,message", BROKEN_CLIENTS,
                         ids=["closed", "cluster stopped"])
def test_a_broken_client_is_named(dask_client, broken, error, message):
    client, to_close = broken(dask_client.cluster)
    try:
        with pytest.raises(error, match=message):
            quorvel.infer_expression(poisson(20, 3, seed=1), bin_count=3, progress=False,
                                     client=client)
    finally:
        if to_close is not None:
            to_close.close()


SCRIPT = textwrap.dedent('''
    import sys, warnings
    import numpy as np, scipy.sparse as sp
    from distributed import Client, LocalCluster
    import quorvel

    if __name__ == "__main__":
        rng = np.random.default_rng(2)
        x = rng.poisson(1.5, size=(50, 6)); x[:, 0] += 1
        ref = quorvel.infer_expression(x, bin_count=4, progress=False)
        with LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            for form in (sp.csc_matrix, sp.csr_matrix):
                with warnings.catch_warnings():
                    warnings.simplefilter("error")
                    res = quorvel.infer_expression(form(x), bin_count=4, progress=False,
                                                   client=client)
                assert np.array_equal(res.delta, ref.delta) and np.array_equal(res.lik, ref.lik)
        print("fitted")
''')


def test_sparse_input_on_a_client_under_warnings_as_errors(tmp_path):
    # In a fresh interpreter: distributed's scipy serialiser, and its
    # deprecation warning, come with the first sparse matrix it sends.
    script = tmp_path / "fit.py"
    script.write_text(SCRIPT)
    res = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True,
                         text=True, timeout=240)
    assert res.returncode == 0 and res.stdout.strip() == "fitted", res.stderr[-3000:]
