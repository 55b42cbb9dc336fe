"""Independent restarts side by side: in threads of this process, or on a Dask cluster. The
restarts send back plain data.

The calling thread only waits and listens: it polls the caller's stop hook and takes Ctrl-C
(KeyboardInterrupt) while the restarts search in other threads, and passes either on to them
as a stop request, which every search kernel honours within a step. So a run stops within
about a second on any chip, and what the restarts had found comes back."""
from __future__ import annotations

import concurrent.futures
import copy
import os
import threading
import time
import uuid
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from typing import Any

import KestrineCore as K

from . import progress as progress_bars
from .exports import usable_cores
from .restart import RestartOutcome, RestartTask, failed, run_restart

# How often the waiting thread looks at the stop hook, in seconds.
POLL = 0.05


def thread_lanes(restarts: int) -> int:
    """How many restarts run at once in this process: one per core this process may use, and
    never more than there are restarts (each running restart holds a chip of its own)."""
    return max(1, min(restarts, usable_cores()))


@dataclass(frozen=True)
class RestartsRun:
    """The outcomes of the restarts that ran, in seed order, and how the run ended."""

    outcomes: list[RestartOutcome]
    stopped: bool = False             # a stop request (hook or interrupt) ended it early
    keyboard_interrupt: bool = False  # ... and it was Ctrl-C, to be raised again by the caller


class _Lanes:
    """The chips of the restarts running at once, each with its line for progress bars: the
    caller's chip for the first, copies of it for the others, made when a restart needs one."""

    def __init__(self, chip: K.ChipError):
        self._chip = chip
        self._lock = threading.Lock()
        self._free: list[tuple[K.ChipError, int]] = [(chip, 0)]
        self._made = 1

    def take(self) -> tuple[K.ChipError, int]:
        with self._lock:
            if self._free:
                return self._free.pop()
            lane = self._made
            self._made += 1
        return copy.copy(self._chip), lane

    def give_back(self, chip: K.ChipError, lane: int) -> None:
        with self._lock:
            self._free.append((chip, lane))


def wait_for(futures: Sequence[Any], done: Callable[[Any], bool], stop: Callable[[], bool],
              on_stop: Callable[[], None]) -> tuple[bool, bool]:
    """Waits until every future is done, calling on_stop once when the stop hook says so or
    Ctrl-C arrives. Returns (stopped, keyboard_interrupt). A Ctrl-C while the restarts finish
    after a stop is taken as the same request."""
    stopped = keyboard = False
    while True:
        try:
            while not all(done(f) for f in futures):
                if not stopped and stop():
                    stopped = True
                    on_stop()
                time.sleep(POLL)
            return stopped, keyboard
        except KeyboardInterrupt:
            keyboard = True
            if not stopped:
                stopped = True
                on_stop()


def run_restarts(chip: K.ChipError, seeds: Sequence[int], task: RestartTask, *,
                 workers: int = 1, scheduler: str | None = None, progress: bool = False,
                 log: Callable[[str], None] | None = None,
                 stop: Callable[[], bool] | None = None) -> RestartsRun:
    """One restart per seed, best kept by the caller: in threads of this process, at most
    `workers` (and one per core) at a time, or on the Dask scheduler at that address.

    The searches run in the evaluators' native kernels, which release the interpreter lock, so
    restarts in threads use as many cores; each running restart works on a chip of its own
    (this one, and copies of it made when needed), since a restart writes frequencies into its
    chip. On a Dask cluster the chip is scattered to every worker once, whatever the number of
    restarts, and each restart is given its future; the workers need this package and the same
    KestrineCore installed, and no data files.

    `stop` (polled from this thread) or Ctrl-C asks every restart to stop: each returns the
    best it has found within a step, and a restart that has not begun by then is left out
    (unless none has begun). The calling thread never runs a search itself, so that it can
    take Ctrl-C at once."""
    poll = stop if stop is not None else (lambda: False)
    if scheduler is not None:
        if log is not None:
            log(f"Running {len(seeds)} restarts (seeds {seeds[0]}..{seeds[-1]}) on Dask "
                f"scheduler {scheduler}")
        return _on_dask(chip, seeds, task, scheduler, progress, poll)
    lanes = min(thread_lanes(len(seeds)), max(1, workers))
    if log is not None and len(seeds) > 1:
        log(f"Running {len(seeds)} restarts (seeds {seeds[0]}..{seeds[-1]}) on {lanes} threads")
    token = K.StopToken()
    chips = _Lanes(chip)
    begun = threading.Lock()
    started = [0]

    def one(seed: int) -> RestartOutcome | None:
        with begun:
            if token.is_set() and started[0] > 0:
                return None         # stopped before it began: nothing to report
            started[0] += 1
        own, lane = chips.take()
        try:
            return run_restart(own, seed, task, progress, position=lane, stop=token)
        except Exception as exc:  # a restart that raised outside its stages: keep the others
            return failed(seed, exc)
        finally:
            chips.give_back(own, lane)

    pool = concurrent.futures.ThreadPoolExecutor(max_workers=lanes,
                                                 thread_name_prefix="restart")
    try:
        futures = [pool.submit(one, s) for s in seeds]
        stopped, keyboard = wait_for(futures, lambda f: f.done(), poll, token.set)
    finally:
        token.set()   # nothing keeps searching once this call is left, whatever ended it
        pool.shutdown(wait=True)
    outcomes = [o for o in (f.result() for f in futures) if o is not None]
    return RestartsRun(sorted(outcomes, key=lambda o: o.seed), stopped, keyboard)


def _with_bar(outcomes: list[RestartOutcome], show: bool) -> list[RestartOutcome]:
    """The outcomes in seed order, counted on a bar of the restarts with the best loss."""
    bar = progress_bars.bar(total=len(outcomes), desc="restarts", unit="run", show=show)
    found = [o.qubits.loss for o in outcomes if o.qubits is not None]
    if found:
        bar.set_postfix_str(f"best={min(found):.4e}", refresh=False)
    bar.update(len(outcomes))
    bar.close()
    return sorted(outcomes, key=lambda o: o.seed)


def _on_dask(chip: K.ChipError, seeds: Sequence[int], task: RestartTask, scheduler: str,
             progress: bool, poll: Callable[[], bool]) -> RestartsRun:
    from distributed import Client, Event

    name = f"kestrine-stop-{uuid.uuid4().hex}"
    with Client(scheduler) as client:  # type: ignore[no-untyped-call]
        event = Event(name, client=client)  # type: ignore[no-untyped-call]
        shared = client.scatter(chip, broadcast=True, hash=False)
        remote = replace(task, stop_event=name)
        futures = {client.submit(run_restart, shared, s, remote, pure=False): s for s in seeds}
        stopped, keyboard = wait_for(list(futures), lambda f: f.done(), poll, event.set)
        outcomes = []
        for fut, seed in futures.items():
            try:
                outcomes.append(fut.result())
            except Exception as exc:  # the restart's process or worker failed: keep the others
                outcomes.append(failed(seed, exc))
    return RestartsRun(_with_bar(outcomes, progress), stopped, keyboard)
