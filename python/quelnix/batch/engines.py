"""Where the files are worked on: worker processes on this machine, or a
Dask cluster. Both run :func:`work.process` on the same tasks, longest
first, and yield each task with its outcome as it finishes."""

from __future__ import annotations

import concurrent.futures as cf
import os
import signal
from typing import Any, Dict, Iterator, List, Sequence, Tuple

from .inputs import Task
from .work import Outcome, Settings, process

Finished = Tuple[Task, Outcome]


def _failed(task: Task, error: BaseException) -> Outcome:
    return Outcome(task.relative, "failed", f"the worker failed: {type(error).__name__}: {error}")


def _start_worker(settings: Settings) -> None:
    # Ctrl-C reaches the whole process group: the parent decides, and a
    # worker finishes the file it is on.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    from . import file_work
    file_work.prepare(settings)


class LocalEngine:
    """A pool of worker processes, each keeping its model loaded."""

    def __init__(self, workers: int, settings: Settings) -> None:
        self.workers = workers
        self._pool = cf.ProcessPoolExecutor(workers, initializer=_start_worker, initargs=(settings,))
        self._futures: Dict[cf.Future, Task] = {}
        self._reported: set = set()

    def run(self, tasks: Sequence[Task], settings: Settings, output_dir: str) -> Iterator[Finished]:
        for task in tasks:
            self._futures[self._pool.submit(process, task, settings, output_dir)] = task
        for future in cf.as_completed(self._futures):
            self._reported.add(future)
            yield self._futures[future], self._outcome(future)

    def _outcome(self, future: cf.Future) -> Outcome:
        try:
            return future.result()
        except Exception as e:  # a worker that died, a result that did not come back
            return _failed(self._futures[future], e)

    def stop(self) -> List[Finished]:
        """Cancels what has not started, waits for what has; returns what
        finished and was not yielded yet."""
        self._pool.shutdown(wait=True, cancel_futures=True)
        return [(task, self._outcome(f)) for f, task in self._futures.items()
                if f not in self._reported and f.done() and not f.cancelled()]


class DaskEngine:
    """The tasks on a Dask cluster: a scheduler address, or a client given."""

    def __init__(self, scheduler: Any) -> None:
        try:
            from distributed import Client
        except ImportError:
            raise RuntimeError("a Dask cluster needs the 'distributed' package "
                               "(Debian: python3-distributed)") from None
        self._own = isinstance(scheduler, str)
        self.client = Client(scheduler) if self._own else scheduler
        self.workers = max(1, sum(w.get("nthreads", 1) for w in
                                  self.client.scheduler_info().get("workers", {}).values()))
        self._futures: Dict[Any, Task] = {}
        self._reported: set = set()

    def run(self, tasks: Sequence[Task], settings: Settings, output_dir: str) -> Iterator[Finished]:
        from distributed import as_completed
        for task in tasks:
            # Larger priorities run first: the longest files start at once.
            future = self.client.submit(process, task, settings, output_dir, pure=False,
                                        priority=task.size, retries=0)
            self._futures[future] = task
        for future in as_completed(list(self._futures)):
            self._reported.add(future)
            yield self._futures[future], self._outcome(future)

    def _outcome(self, future: Any) -> Outcome:
        try:
            return future.result()
        except Exception as e:
            return _failed(self._futures[future], e)

    def stop(self) -> List[Finished]:
        left = [f for f in self._futures if f not in self._reported]
        finished = [(self._futures[f], self._outcome(f)) for f in left if f.status == "finished"]
        self.client.cancel([f for f in left if f.status != "finished"])
        if self._own:
            self.client.close()
        return finished


def default_workers() -> int:
    """The cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1
