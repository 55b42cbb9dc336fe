"""Independent restarts side by side: in threads of this process, or on a Dask cluster. The
restarts send back plain data."""
from __future__ import annotations

import concurrent.futures
import copy
import queue
from collections.abc import Callable, Iterable, Sequence
from typing import Any

import KestrineCore as K

from . import progress as progress_bars
from .restart import RestartOutcome, RestartTask, failed, run_restart


def _collect(futures: dict[Any, int], done: Iterable[Any],
             progress: bool) -> list[RestartOutcome]:
    """The outcomes of the futures (each mapped to its seed) as they finish, with a progress bar;
    a restart that raised, or whose process died, becomes a failed outcome."""
    outcomes = []
    bar = progress_bars.bar(total=len(futures), desc="restarts", unit="run", show=progress)
    for fut in done:
        try:
            outcomes.append(fut.result())
        except Exception as exc:  # the restart's process or worker failed: keep the others
            outcomes.append(failed(futures[fut], exc))
        found = [o.qubits.loss for o in outcomes if o.qubits is not None]
        if found:
            bar.set_postfix_str(f"best={min(found):.4e}", refresh=False)
        bar.update(1)
    bar.close()
    return sorted(outcomes, key=lambda o: o.seed)


def run_restarts(chip: K.ChipError, seeds: Sequence[int], task: RestartTask, *,
                 workers: int = 1, scheduler: str | None = None, progress: bool = False,
                 log: Callable[[str], None] | None = None) -> list[RestartOutcome]:
    """One restart per seed, best kept by the caller: in this process, `workers` at a time in
    threads, or on the Dask scheduler at that address. Returns the outcomes in seed order.

    The searches run in the evaluators' native kernels, which release the interpreter lock, so
    restarts in threads use as many cores; each thread works on a chip of its own (this one,
    and copies of it), since a restart writes frequencies into its chip. On a Dask cluster the
    chip is scattered to every worker once, whatever the number of restarts, and each restart
    is given its future; the workers need this package and the same KestrineCore installed,
    and no data files."""
    if len(seeds) == 1 and scheduler is None:
        return [run_restart(chip, seeds[0], task, progress)]
    lanes = min(workers, len(seeds))
    where = f"Dask scheduler {scheduler}" if scheduler else f"{lanes} threads"
    if log is not None:
        log(f"Running {len(seeds)} restarts (seeds {seeds[0]}..{seeds[-1]}) on {where}")
    if scheduler is not None:
        return _on_dask(chip, seeds, task, scheduler, progress)
    chips: queue.SimpleQueue[tuple[K.ChipError, int]] = queue.SimpleQueue()
    for lane in range(lanes):
        chips.put((chip if lane == 0 else copy.copy(chip), lane))

    def one(seed: int) -> RestartOutcome:
        own, lane = chips.get()
        try:
            return run_restart(own, seed, task, progress, position=lane)
        finally:
            chips.put((own, lane))

    with concurrent.futures.ThreadPoolExecutor(max_workers=lanes) as pool:
        futures = {pool.submit(one, s): s for s in seeds}
        return _collect(futures, concurrent.futures.as_completed(futures), False)


def _on_dask(chip: K.ChipError, seeds: Sequence[int], task: RestartTask, scheduler: str,
             progress: bool) -> list[RestartOutcome]:
    from distributed import Client, as_completed

    with Client(scheduler) as client:  # type: ignore[no-untyped-call]
        shared = client.scatter(chip, broadcast=True, hash=False)
        futures = {client.submit(run_restart, shared, s, task, pure=False): s for s in seeds}
        done = as_completed(list(futures))  # type: ignore[no-untyped-call]
        return _collect(futures, done, progress)
