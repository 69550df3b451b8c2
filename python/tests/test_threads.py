"""Threads: separate denoisers run in parallel (the library is called without
the GIL) and give the results of a single thread; a shared one is serialised."""

import threading
import time

import numpy as np
import pytest

import quelnix
from conftest import speechlike


def test_four_threads_on_four_denoisers_match_one_thread():
    signals = [speechlike(1.0, 48000, channels=1 + k % 2, seed=k) for k in range(4)]
    expected = [quelnix.denoise(x, 48000) for x in signals]
    results = [None] * 4
    barrier = threading.Barrier(4)

    def work(k):
        barrier.wait()
        results[k] = quelnix.denoise(signals[k], 48000)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)


def _largest_unseen_step(x):
    """Runs one process() call on a worker thread while this thread reads the
    worker's CPU clock in a loop; returns the largest advance of that clock
    during the call that this thread did not see, and the call's CPU time."""
    started = threading.Event()
    done = threading.Event()
    denoiser = quelnix.Denoiser(48000, channels=2)
    call = []

    def work():
        started.set()
        before = time.thread_time()
        denoiser.process(x)
        call.extend([before, time.thread_time()])
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    clock = time.pthread_getcpuclockid(worker.ident)
    readings = [time.clock_gettime(clock)]
    while not done.is_set():
        readings.append(time.clock_gettime(clock))
    worker.join()
    denoiser.close()
    before, after = call
    seen = [before] + [r for r in readings if before < r < after] + [after]
    return float(np.max(np.diff(seen))), after - before


@pytest.mark.skipif(not hasattr(time, "pthread_getcpuclockid"), reason="needs thread CPU clocks")
def test_processing_releases_the_gil():
    # Were the GIL held through the library call, this thread could not read
    # the clock while the worker is inside it: the worker's clock would be
    # seen advancing in one jump, the whole call. Released, it is seen in
    # steps of a scheduler slice. Held, every attempt shows the jump; a
    # loaded machine can stretch a single slice, so one clean attempt of
    # three is enough.
    x = speechlike(2.5, 48000, channels=2, seed=9)  # one library call
    attempts = []
    for _ in range(3):
        step, total = _largest_unseen_step(x)
        attempts.append((step, total))
        if step < 0.5 * total:
            return
    pytest.fail(f"worker CPU clock advanced in one jump (largest step, whole call): {attempts}")


def test_shared_denoiser_is_serialised():
    x = speechlike(0.5, 48000, seed=4)
    blocks = np.array_split(x, 40)
    with quelnix.Denoiser() as d:
        outputs = []

        def work(part):
            for b in part:
                outputs.append(d.process(b))

        threads = [threading.Thread(target=work, args=(blocks[k::4],)) for k in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert sum(o.size for o in outputs) == x.size
