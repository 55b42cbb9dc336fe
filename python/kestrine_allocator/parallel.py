"""Independent restarts side by side: in this process, in a pool of processes, or on a Dask
cluster. The chip travels pickled; the restarts send back plain data."""
from __future__ import annotations

import concurrent.futures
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
    """One restart per seed, best kept by the caller: in this process when there is one seed
    and no scheduler, otherwise in `workers` processes, or on the Dask scheduler at that
    address. Returns the outcomes in seed order.

    A process pool gets a copy of the chip with each restart (one restart per process). On a
    Dask cluster the chip is scattered to every worker once, whatever the number of restarts,
    and each restart is given its future; the workers need this package and the same
    KestrineCore installed, and no data files."""
    if len(seeds) == 1 and scheduler is None:
        return [run_restart(chip, seeds[0], task, progress)]
    where = f"Dask scheduler {scheduler}" if scheduler else f"{workers} processes"
    if log is not None:
        log(f"Running {len(seeds)} restarts (seeds {seeds[0]}..{seeds[-1]}) on {where}")
    if scheduler is not None:
        return _on_dask(chip, seeds, task, scheduler, progress)
    with concurrent.futures.ProcessPoolExecutor(max_workers=workers) as pool:
        futures = {pool.submit(run_restart, chip, s, task): s for s in seeds}
        return _collect(futures, concurrent.futures.as_completed(futures), progress)


def _on_dask(chip: K.ChipError, seeds: Sequence[int], task: RestartTask, scheduler: str,
             progress: bool) -> list[RestartOutcome]:
    from distributed import Client, as_completed

    with Client(scheduler) as client:  # type: ignore[no-untyped-call]
        shared = client.scatter(chip, broadcast=True, hash=False)
        futures = {client.submit(run_restart, shared, s, task, pure=False): s for s in seeds}
        done = as_completed(list(futures))  # type: ignore[no-untyped-call]
        return _collect(futures, done, progress)
