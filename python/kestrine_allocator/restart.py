"""One independent restart of the allocation: the idle-frequency search, then the coupler search,
from a seeded start. Plain arguments in, plain data out, so that it can run anywhere."""
from __future__ import annotations

import threading
import time
from collections.abc import Callable
from dataclasses import dataclass, field

import KestrineCore as K
import numpy as np
import numpy.typing as npt

from . import couplers as coupler_stage
from . import search as qubit_stage
from .chip import Layout, one_line
from .model import ModelParams
from .objective import objective, polish
from .result import Restart
from .warm import WarmStart

# A time budget leaves this share of the time left to the coupler search.
QUBIT_SHARE = 0.8


@dataclass(frozen=True)
class RestartTask:
    """What every restart of a run does; `deadline` is an absolute time.time(). On a Dask
    cluster, `stop_event` names the cluster's Event that asks the restarts to stop."""

    sweeps: float
    window: int
    deadline: float | None = None
    warm: WarmStart | None = None
    stop_event: str | None = None
    params: ModelParams = ModelParams()
    allowed: tuple[tuple[float, ...], ...] | None = None   # per used qubit, under constraints
    two_qubit_weight: float = 0.0    # the objective: single-qubit + weight x two-qubit loss
    exclusions: tuple[tuple[float, float, float, float], ...] | None = None  # detuning rules
    threads: int = 1                 # threads of each restart's sweeps (by regions only)

    @property
    def exclusion_rows(self) -> npt.NDArray[np.float64] | None:
        return None if self.exclusions is None else np.array(self.exclusions).reshape(-1, 4)


@dataclass(frozen=True)
class RestartOutcome:
    """What one restart found. A stage that failed leaves its result None and says why in
    `error`; the stages before it keep theirs."""

    seed: int
    qubits: qubit_stage.QubitSearch | None
    couplers: coupler_stage.CouplerSearch | None
    seconds: dict[str, float] = field(default_factory=dict)
    error: str | None = None
    weight: float = 0.0

    @property
    def interrupted(self) -> str | None:
        """The stage a stop request cut short (None: both ran to their end)."""
        if self.qubits is not None and self.qubits.interrupted:
            return "idle-frequency search"
        if self.couplers is not None and self.couplers.interrupted:
            return "coupler search"
        return None

    @property
    def key(self) -> tuple[bool, float, float]:
        """Orders restarts best first: complete ones, then by the objective (the single-qubit
        loss plus the weight times the two-qubit loss), then by the two-qubit loss."""
        inf = float("inf")
        single = self.qubits.loss if self.qubits else inf
        two = self.couplers.loss if self.couplers else inf
        first = single if not self.weight else objective(single, two, self.weight)
        return (self.error is not None, first, two)

    def record(self) -> Restart:
        return Restart(self.seed, self.qubits.loss if self.qubits else None,
                       self.couplers.loss if self.couplers else None,
                       self.qubits.trace if self.qubits else (),
                       self.couplers.trace if self.couplers else (),
                       dict(self.seconds), self.error)


def failed(seed: int, exc: BaseException) -> RestartOutcome:
    """The outcome of a restart that never reported back."""
    return RestartOutcome(seed, None, None, error=f"restart with seed {seed}: {one_line(exc)}")


def _watch_cluster_event(name: str, token: K.StopToken,
                         done: threading.Event) -> threading.Thread:
    """A thread that sets `token` once the Dask cluster's Event `name` is set, until `done`."""
    from distributed import Event, get_client

    # Bound to the worker's client here, in the task's thread: an Event made without one cannot
    # be used from another thread.
    event = Event(name, client=get_client())  # type: ignore[no-untyped-call]

    def watch() -> None:
        while not done.is_set():
            try:
                if event.wait(timeout=0.25):  # type: ignore[no-untyped-call]
                    token.set()
                    return
            except Exception:  # a scheduler too busy to answer, or gone: ask again later
                done.wait(0.25)

    thread = threading.Thread(target=watch, name=f"watch {name}", daemon=True)
    thread.start()
    return thread


def run_restart(chip: K.ChipError, seed: int, task: RestartTask,
                progress: bool = False, position: int = 0,
                stop: K.StopToken | None = None,
                qubit_search: Callable[..., qubit_stage.QubitSearch] | None = None
                ) -> RestartOutcome:
    """Both searches on `chip` from a start drawn with numpy.random.default_rng(seed) (or the
    task's warm start). `qubit_search` (anneal_qubits' arguments; by default anneal_qubits)
    is the idle-frequency search.

    It writes frequencies into the chip it is given, so a restart in this process gets the
    chip to itself. A stage that raises ends the restart with the error; what the stages
    before it found is kept. The profiler is off while it searches. A `stop` token set (or,
    on a Dask worker, the cluster Event the task names) ends each search within a step with
    the best it has found; the outcome says which stage was cut short."""
    done = threading.Event()
    watcher = None
    if stop is None and task.stop_event is not None:
        stop = K.StopToken()
        watcher = _watch_cluster_event(task.stop_event, stop, done)
    try:
        return _run_restart(chip, seed, task, progress, position, stop, qubit_search)
    finally:
        done.set()
        if watcher is not None:
            watcher.join()


class _ProfilerPause:
    """Switches the process-wide profiler off while any restart of this process searches, and
    back to what it was when the last one ends: restarts in threads overlap, so each saving and
    restoring the switch itself could leave it off."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._running = 0
        self._was = False

    def __enter__(self) -> None:
        with self._lock:
            if self._running == 0:
                self._was = K.profiler_enabled()
                K.set_profiler_enabled(False)
            self._running += 1

    def __exit__(self, *exc: object) -> None:
        with self._lock:
            self._running -= 1
            if self._running == 0:
                K.set_profiler_enabled(self._was)


pause = _ProfilerPause()


def _run_restart(chip: K.ChipError, seed: int, task: RestartTask, progress: bool,
                 position: int, stop: K.StopToken | None,
                 qubit_search: Callable[..., qubit_stage.QubitSearch] | None = None
                 ) -> RestartOutcome:
    search = qubit_stage.anneal_qubits if qubit_search is None else qubit_search
    t_begin = time.perf_counter()
    seconds: dict[str, float] = {}
    found_qubits: qubit_stage.QubitSearch | None = None
    found_couplers: coupler_stage.CouplerSearch | None = None
    stage = "idle-frequency search"
    with pause:
        try:
            layout = Layout.of(chip)
            rng = np.random.default_rng(seed)
            tag = f" (seed {seed})"
            warm = task.warm
            sq_deadline = None
            if task.deadline is not None:
                now = time.time()
                sq_deadline = now + QUBIT_SHARE * (task.deadline - now)
            found_qubits = search(
                chip, layout.used, rng, task.sweeps, sq_deadline,
                start=None if warm is None else np.array(warm.qubit_freqs),
                free=None if warm is None or warm.free_qubits is None
                else np.array(warm.free_qubits),
                progress=progress, label="qubits" + tag, position=position, stop=stop,
                params=task.params.single, allowed=task.allowed,
                exclusions=task.exclusion_rows, threads=task.threads)
            t_mid = time.perf_counter()
            seconds["qubit_search"] = t_mid - t_begin
            stage = "coupler search"
            found_couplers = coupler_stage.search_couplers(
                chip, layout.used, found_qubits.freqs, layout.pairs, task.window, rng,
                start=None if warm is None else warm.coupler_freqs,
                free=None if warm is None or warm.free_couplers is None
                else np.array(warm.free_couplers),
                progress=progress, label="couplers" + tag, stop=stop, params=task.params.two)
            seconds["coupler_search"] = time.perf_counter() - t_mid
            if task.two_qubit_weight and not (stop is not None and stop.is_set()):
                stage = "joint polish"
                t_polish = time.perf_counter()
                polished = polish(
                    chip, layout, found_qubits, found_couplers, weight=task.two_qubit_weight,
                    window=task.window, rng=rng, allowed=task.allowed, params=task.params,
                    free_qubits=None if warm is None else warm.free_qubits,
                    free_couplers=None if warm is None or warm.free_couplers is None
                    else np.array(warm.free_couplers),
                    sweeps=found_qubits.sweeps, stop=stop,
                    exclusions=task.exclusion_rows, deadline=task.deadline)
                found_qubits, found_couplers = polished.qubits, polished.couplers
                seconds["joint_polish"] = time.perf_counter() - t_polish
            error = None
        except Exception as exc:  # a failing stage must not lose what the earlier one found
            error = f"{stage} (seed {seed}): {one_line(exc)}"
    return RestartOutcome(seed, found_qubits, found_couplers, seconds, error,
                          task.two_qubit_weight)
