"""The evaluators' search kernels (heat-bath sweeps, single-move descent) and lazy commits: every
loss they leave is the full model's to the last bit, a seed gives one result on every SIMD path
and thread count, and bad arguments change nothing."""

import pickle
import threading
import time

import numpy as np
import pytest

import KestrineCore as K

import chipdata as C
from conftest import ChipFiles

STRIDE = 8


def load(path_pair, H=12, W=6):
    chip = K.ChipError(H, W)
    chip.load_file(*path_pair)
    return chip


@pytest.fixture(scope="module")
def quiet():
    was = K.profiler_enabled()
    K.set_profiler_enabled(False)
    yield
    K.set_profiler_enabled(was)


@pytest.fixture(scope="module")
def chips(tmp_path_factory, quiet):
    """The sample chip and small generated chips with defects: missing qubits, a one-wide grid,
    couplers whose qubits cannot meet (no gate frequency the model accepts)."""
    files = ChipFiles(tmp_path_factory.mktemp("kernel_chips"))
    far = {"ac_spectrum": [8000.0, 220.0, 1.0, 0.0, 0.5],
           "allow_freq": [7900, 7890, 7880], "isolated_error": [0.002, 0.001, 0.003]}
    return {
        "sample": load((C.SAMPLE_QUBITS, C.SAMPLE_XTALK)),
        "missing": load(files(4, 4, qubits=[n for n in range(1, 17) if n not in (3, 6, 11)]), 4, 4),
        "one-wide": load(files(6, 1), 6, 1),
        "far-apart": load(files(3, 3, overrides={5: far}), 3, 3),
    }


def used_allowed(chip):
    return [np.array(q.allow_freq) for q in chip.qubits if q.used]


def single_full(chip, freqs):
    chip.assign_qubit_frequencies(list(freqs))
    return K.single_err_model(chip, [], False)[0] / len(freqs)


def start(chip, seed):
    allow = used_allowed(chip)
    rng = np.random.default_rng(seed)
    return allow, np.array([a[rng.integers(len(a))] for a in allow])


def annealed(chip, seed, sweeps=30, stride=STRIDE):
    """A single-qubit evaluator after `sweeps` sweeps cooling from a high temperature."""
    allow, freqs = start(chip, seed)
    ev = K.SingleQubitEvaluator(chip, freqs)
    ev.set_candidates(allow)
    n = len(allow)
    rng = np.random.default_rng(seed)
    for s in range(sweeps):
        ev.sweep(rng.permutation(n), 1e-3 * 0.5 ** s, seed, counter=s, stride=stride)
    return ev


@pytest.mark.parametrize("name", ["sample", "missing", "one-wide", "far-apart"])
def test_sweeps_and_descent_leave_the_full_models_loss(chips, name):
    chip = chips[name]
    ev = annealed(chip, 5)
    assert ev.loss == single_full(chip, ev.frequencies)
    ev.descend(5)
    freqs = ev.frequencies
    assert ev.loss == single_full(chip, freqs)
    assert_local_optimum(ev, used_allowed(chip), lambda f: single_full(chip, f))


def assert_local_optimum(ev, candidates, full):
    """No single move to a candidate lowers the exact loss (full(frequencies))."""
    freqs = ev.frequencies
    for k, cand in enumerate(candidates):
        if len(cand):
            for j in np.flatnonzero(ev.deltas(k, cand) < 0):
                moved = freqs.copy()
                moved[k] = cand[j]
                assert not full(moved) < ev.loss


def test_commits_read_lazily_equal_moves(chips):
    chip = chips["sample"]
    allow, freqs = start(chip, 2)
    lazy, eager = K.SingleQubitEvaluator(chip, freqs), K.SingleQubitEvaluator(chip, freqs)
    rng = np.random.default_rng(2)
    n = len(allow)
    for step in range(300):
        k = int(rng.integers(n))
        f = float(allow[k][rng.integers(len(allow[k]))])
        loss = eager.move(k, f)
        lazy.commit(k, f)
        if step % 37 == 0:
            assert lazy.loss == loss
    assert lazy.total == eager.total
    assert lazy.loss == single_full(chip, lazy.frequencies)


def two_qubit_setup(chip, idle):
    """A two-qubit evaluator on `chip` idling at `idle`, its couplers' accepted gate frequencies
    within 60 MHz of 30 MHz below the lower qubit, and each coupler at its first one."""
    chip.assign_qubit_frequencies(list(idle))
    n = 2 * chip.H * chip.W - chip.H - chip.W
    ev = K.TwoQubitEvaluator(chip, np.full(n, -1.0))
    windows = []
    for c in range(n):
        a, b = chip.from_coupler_idx_to_qubits(c)
        qa, qb = chip.qubits[a], chip.qubits[b]
        if not (qa.used and qb.used):
            windows.append(np.empty(0))
            continue
        cand = min(qa.frequency, qb.frequency) - 30.0 + np.arange(-60.0, 61.0)
        cand = cand[np.isfinite(ev.deltas(c, cand))]
        windows.append(cand)
        if len(cand):
            ev.commit(c, float(cand[0]))
    ev.set_candidates(windows)
    return ev, windows


def two_full(chip, freqs):
    chip.assign_coupler_frequencies(list(freqs))
    return K.twoq_err_model(chip, [], False)[0] / len(freqs)


@pytest.mark.parametrize("name", ["sample", "missing", "far-apart"])
def test_two_qubit_kernels_leave_the_full_models_loss(chips, name):
    chip = chips[name]
    ev_q = annealed(chip, 3, sweeps=10)
    ev, windows = two_qubit_setup(chip, ev_q.frequencies)
    if name == "far-apart":
        assert any(len(w) == 0 for w in windows)  # couplers the model never accepts
    n = len(windows)
    for s in range(5):
        ev.sweep(np.arange(n), 1e-4, 9, counter=s)
    assert ev.loss == two_full(chip, ev.frequencies)
    ev.descend(9)
    assert ev.loss == two_full(chip, ev.frequencies)
    assert_local_optimum(ev, windows, lambda f: two_full(chip, f))


def test_a_seed_gives_one_result_on_every_simd_path_and_thread():
    chip = load((C.SAMPLE_QUBITS, C.SAMPLE_XTALK))
    saved = K.simd_path()
    try:
        results = []
        for path in K.simd_paths():
            K.set_simd_path(path)
            ev = annealed(chip, 11, sweeps=8)
            ev.descend(11)
            results.append((ev.frequencies, ev.total))
    finally:
        K.set_simd_path(saved)
    for freqs, total in results[1:]:
        assert np.array_equal(results[0][0], freqs) and results[0][1] == total
    # Two replicas swept from two threads at once end where each ends alone.
    alone = [annealed(chip, seed, sweeps=8).frequencies for seed in (11, 12)]
    out = {}

    def run(seed):
        out[seed] = annealed(chip, seed, sweeps=8).frequencies

    threads = [threading.Thread(target=run, args=(seed,)) for seed in (11, 12)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert np.array_equal(out[11], alone[0]) and np.array_equal(out[12], alone[1])


def test_the_draw_follows_the_temperature(chips):
    chip = chips["sample"]
    allow, freqs = start(chip, 4)
    ev = K.SingleQubitEvaluator(chip, freqs)
    ev.set_candidates(allow)
    # At temperature 0 a step takes the lowest change (or stays when nothing falls).
    for k in range(len(allow)):
        ev.sweep([k], 0.0, 1)
        assert ev.deltas(k, allow[k]).min() >= -1e-18
    # Far above every change, draws spread over the candidates instead.
    hot = K.SingleQubitEvaluator(chip, freqs)
    hot.set_candidates(allow)
    seen = set()
    for s in range(60):
        hot.sweep([0], 1e9, 1, counter=s)
        seen.add(float(hot.frequencies[0]))
    assert len(seen) > len(allow[0]) // 3


def test_bad_arguments_change_nothing(chips):
    chip = chips["sample"]
    allow, freqs = start(chip, 6)
    ev = K.SingleQubitEvaluator(chip, freqs)
    before = (ev.frequencies, ev.total)
    cases = [
        (lambda: ev.sweep([0], 1.0, 1), ValueError, "set_candidates"),
        (lambda: ev.set_candidates(allow[:-1]), ValueError, "lists"),
        (lambda: ev.set_candidates(allow[:-1] + [np.array([np.nan])]), ValueError, "finite"),
        (lambda: ev.set_candidates(3), ValueError, "sequence"),
    ]
    for call, error, match in cases:
        with pytest.raises(error, match=match):
            call()
    ev.set_candidates(allow)
    cases = [
        (lambda: ev.sweep([0, len(allow)], 1.0, 1), ValueError, "outside"),
        (lambda: ev.sweep([0.5], 1.0, 1), ValueError, "whole indices"),
        (lambda: ev.sweep([0], -1.0, 1), ValueError, "temperature"),
        (lambda: ev.sweep([0], float("inf"), 1), ValueError, "temperature"),
        (lambda: ev.sweep([0], 1.0, 1, stride=0), ValueError, "stride"),
        (lambda: ev.sweep([0], 1.0, 1, limit=-1), ValueError, "limit"),
        (lambda: ev.commit(len(allow), 4000.0), ValueError, "outside"),
        (lambda: ev.commit(0, float("nan")), ValueError, "finite"),
    ]
    for call, error, match in cases:
        with pytest.raises(error, match=match):
            call()
    assert np.array_equal(ev.frequencies, before[0]) and ev.total == before[1]


def test_a_busy_evaluator_refuses_other_threads(chips):
    chip = chips["sample"]
    allow, freqs = start(chip, 8)
    ev = K.SingleQubitEvaluator(chip, freqs)
    ev.set_candidates(allow)
    order = np.tile(np.arange(len(allow)), 150)
    worker = threading.Thread(target=ev.sweep, args=(order, 1e-4, 3))
    refused = False
    worker.start()
    while worker.is_alive() and not refused:
        try:
            ev.loss
        except RuntimeError as e:
            assert "another thread" in str(e)
            refused = True
    worker.join()
    assert refused
    assert ev.loss == single_full(chip, ev.frequencies)


@pytest.mark.parametrize("name", ["sample", "missing", "one-wide", "far-apart"])
def test_breakdown_from_the_terms_is_the_detailed_models(chips, name):
    chip = chips[name]
    ev = annealed(chip, 7, sweeps=3)
    ev.commit(0, -1.0)  # a qubit that takes no part
    got = ev.breakdown()
    chip.assign_qubit_frequencies(list(ev.frequencies))
    total, want = K.single_err_model(chip, [], True)
    for field in ("isolated_err", "XTalk_err", "Residual_err", "allocate_fail_err",
                  "qubit_err_list", "isolated_err_list", "allocate_fail_err_list"):
        assert getattr(got, field) == getattr(want, field), field
    for field in ("XTalk_err_list", "NN_residual_err_list", "NNN_residual_err_list"):
        for kept, full in zip(getattr(got, field), getattr(want, field)):
            assert kept == {g: v for g, v in full.items() if g in kept}
            assert all(v == 0 for g, v in full.items() if g not in kept)


# ------------------------------------------------- the contract under threads, stopping --
# Kernels that run for seconds on the sample chip unless they are stopped: sweeps of thousands
# of steps per index, descents over thousands of candidates per index.
KERNELS = [("single", "sweep"), ("single", "descend"), ("two", "sweep"), ("two", "descend")]
KERNEL_IDS = [f"{model}-{kernel}" for model, kernel in KERNELS]
DENSE = {"single": 20000, "two": 2000}


def kernel_setup(chips, model, dense=0):
    """An evaluator of the sample chip ("single" or "two") with its candidates, and the full
    model's total of an assignment. With dense > 0, each index gets that many candidates spread
    over the range of its own ones."""
    chip = chips["sample"]
    allow, freqs = start(chip, 9)
    if model == "single":
        ev = K.SingleQubitEvaluator(chip, freqs)
        cands = allow

        def full(f):
            chip.assign_qubit_frequencies(list(f))
            return K.single_err_model(chip, [], False)[0]
    else:
        ev, cands = two_qubit_setup(chip, freqs)

        def full(f):
            chip.assign_qubit_frequencies(list(freqs))  # the idle frequencies it was made with
            chip.assign_coupler_frequencies(list(f))
            return K.twoq_err_model(chip, [], False)[0]
    if dense:
        cands = [np.linspace(c.min(), c.max(), dense) if len(c) else c for c in cands]
    ev.set_candidates(cands)
    return ev, full


def long_kernel(chips, model, kernel):
    """kernel_setup() for a kernel that runs for seconds, and that kernel as run(stop)."""
    if kernel == "sweep":
        ev, full = kernel_setup(chips, model)
        order = np.tile(np.arange(len(ev.frequencies)), 4000 if model == "single" else 600)
        return ev, full, lambda stop: ev.sweep(order, 1e-4, 3, stop=stop)
    ev, full = kernel_setup(chips, model, DENSE[model])
    return ev, full, lambda stop: ev.descend(3, stop=stop)


def running(ev, call):
    """Starts call in a thread and returns it once the kernel holds the evaluator."""
    worker = threading.Thread(target=call)
    worker.start()
    while worker.is_alive():
        try:
            ev.frequencies
        except RuntimeError as e:
            if "another thread" in str(e):
                return worker
            raise
    pytest.fail("the kernel ended before it was seen running")


def member_calls(ev):
    """A call of every member of the evaluator's class, by name (but __init__, which makes a new
    object, and __reduce_ex__, which always raises)."""
    n, f = len(ev.frequencies), float(ev.frequencies[0])
    plan = K.RegionPlan(ev, [[0]]) if isinstance(ev, K.SingleQubitEvaluator) else None
    calls = {
        "__repr__": lambda: repr(ev),
        "total": lambda: ev.total,
        "loss": lambda: ev.loss,
        "frequencies": lambda: ev.frequencies,
        "deltas": lambda: ev.deltas(0, [f]),
        "move": lambda: ev.move(0, f),
        "commit": lambda: ev.commit(0, f),
        "assign": lambda: ev.assign(np.full(n, f)),
        "set_candidates": lambda: ev.set_candidates([[f]] * n),
        "set_exclusions": lambda: ev.set_exclusions(np.empty((0, 4))),
        "sweep": lambda: ev.sweep([0], 1e-4, 1),
        "descend": lambda: ev.descend(1),
        "breakdown": lambda: ev.breakdown(),
        "sweep_regions": lambda: ev.sweep_regions(plan, 1e-4, 1),
        "recombine": lambda: ev.recombine(plan, np.array([ev.frequencies])),
    }
    members = {name for name in type(ev).__dict__ if not name.startswith("_pybind11")}
    members -= {"__init__", "__reduce_ex__", "__doc__", "__module__"}
    assert members <= set(calls), f"members without a case here: {members - set(calls)}"
    return {name: calls[name] for name in members}


@pytest.mark.parametrize("model, kernel", KERNELS, ids=KERNEL_IDS)
def test_every_member_refuses_while_a_kernel_runs(chips, model, kernel):
    ev, full, run = long_kernel(chips, model, kernel)
    calls = member_calls(ev)
    stop = K.StopToken()
    worker = running(ev, lambda: run(stop))
    refused = {}
    for name, call in calls.items():
        try:
            call()
            refused[name] = "returned"
        except RuntimeError as e:
            refused[name] = str(e)
    stop.set()
    worker.join()
    busy = "This evaluator is running a search in another thread: wait for it to return."
    assert refused == {name: busy for name in refused}
    assert ev.total == full(ev.frequencies)


def test_repr_and_a_reload_racing_a_sweep(chip_files):
    # A chip of its own: it is loaded and assembled again while the kernel runs on its
    # evaluator and reads the chip's reload counter without the interpreter lock.
    files = chip_files(3, 3)
    chip = load(files, 3, 3)
    allow, freqs = start(chip, 2)
    ev = K.SingleQubitEvaluator(chip, freqs)
    ev.set_candidates(allow)
    stop = K.StopToken()
    order = np.tile(np.arange(len(allow)), 10**5)
    outcome = []

    def sweep():
        try:
            outcome.append(ev.sweep(order, 1e-4, 3, stop=stop))
        except RuntimeError as e:  # the reload came before the kernel read the counter
            outcome.append(str(e))

    worker = running(ev, sweep)
    for attempt in range(20):
        with pytest.raises(RuntimeError, match="running a search in another thread"):
            repr(ev)
    chip.load_file(*files)
    chip.assemble_nodes()
    stop.set()
    worker.join()
    assert isinstance(outcome[0], int) or "loaded or assembled again" in outcome[0]
    assert repr(ev) == ("<KestrineCore.SingleQubitEvaluator of 9 used qubits: its chip has been "
                        "loaded or assembled since it was made>")
    # A stale chip is an error before a stop is looked at.
    for call in (lambda: ev.set_candidates(allow), lambda: ev.sweep([0], 1e-4, 1, stop=stop),
                 lambda: ev.descend(1, stop=stop)):
        with pytest.raises(RuntimeError, match="loaded or assembled again"):
            call()


@pytest.mark.parametrize("stride, limit", [(2**32, 2**32), (2**62, 16), (2**63 - 1, 2**63 - 1)])
def test_a_huge_stride_and_limit_score_at_most_one_candidate(chips, stride, limit):
    chip = chips["sample"]
    allow, freqs = start(chip, 4)
    ev = K.SingleQubitEvaluator(chip, freqs)
    ev.set_candidates(allow)
    scored = []
    # Every step scores one candidate at most: at temperature 0 a move goes only to a lower
    # loss, so an index whose first candidates are all worse never moves to one.
    for k in range(len(allow)):
        before = ev.frequencies[k]
        ev.sweep([k], 0.0, 7, stride=stride, limit=limit)
        scored.append(ev.frequencies[k] in (before, allow[k][0]))
    assert all(scored)
    assert ev.loss == single_full(chip, ev.frequencies)


def test_a_stop_token_is_a_shared_flag():
    token = K.StopToken()
    assert not token.is_set() and repr(token) == "<KestrineCore.StopToken clear>"
    token.set()
    token.set()
    assert token.is_set() and repr(token) == "<KestrineCore.StopToken set>"
    token.clear()
    assert not token.is_set()
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        with pytest.raises(TypeError, match="cannot pickle"):
            pickle.dumps(token, protocol)


@pytest.mark.parametrize("model", ["single", "two"])
def test_a_token_never_set_changes_nothing(chips, model):
    runs = []
    for stop in (None, K.StopToken()):
        ev, full = kernel_setup(chips, model)
        kw = {} if stop is None else {"stop": stop}
        moves = ev.sweep(np.arange(len(ev.frequencies)), 1e-4, 5, stride=4, limit=6, **kw)
        trace = ev.descend(5, **kw)
        runs.append((moves, trace, ev.frequencies, ev.total))
    (moves, trace, freqs, total), again = runs
    assert moves == again[0] and np.array_equal(trace, again[1])
    assert np.array_equal(freqs, again[2]) and total == again[3]


@pytest.mark.parametrize("model", ["single", "two"])
def test_a_token_set_beforehand_stops_the_kernels_at_once(chips, model):
    ev, full = kernel_setup(chips, model)
    n = len(ev.frequencies)
    before = (ev.frequencies, ev.total)
    token = K.StopToken()
    token.set()
    assert ev.sweep(np.arange(n), 1e-4, 3, stop=token) == 0
    trace = ev.descend(3, stop=token)
    assert trace.dtype == np.float64 and trace.shape == (0,)
    assert np.array_equal(ev.frequencies, before[0]) and ev.total == before[1]
    # Its arguments are checked first.
    cases = [
        (lambda: ev.sweep([0], -1.0, 3, stop=token), ValueError, "temperature"),
        (lambda: ev.sweep([n], 1.0, 3, stop=token), ValueError, "outside"),
        (lambda: ev.sweep([0], 1.0, 3, stride=0, stop=token), ValueError, "stride"),
        (lambda: ev.sweep([0], 1.0, 3, stop=object()), TypeError, "incompatible"),
        (lambda: ev.descend(3, stop=True), TypeError, "incompatible"),
        (lambda: type(ev)(chips["sample"], ev.frequencies).descend(3, stop=token), ValueError,
         "set_candidates"),
    ]
    for call, error, match in cases:
        with pytest.raises(error, match=match):
            call()
    token.clear()
    assert ev.sweep(np.arange(n), 1e-4, 3, stop=token) > 0


@pytest.mark.parametrize("model, kernel", KERNELS, ids=KERNEL_IDS)
def test_a_token_set_from_another_thread_ends_kernels_promptly(chips, model, kernel):
    ev, full, run = long_kernel(chips, model, kernel)
    start_frequencies = ev.frequencies
    # The same token also stops a sweep on another evaluator, in another thread.
    other, other_full, other_run = long_kernel(chips, "single", "sweep")
    token = K.StopToken()
    set_at = []

    def stop():
        set_at.append(time.monotonic())
        token.set()

    worker = running(other, lambda: other_run(token))
    timer = threading.Timer(0.3, stop)
    timer.start()
    out = run(token)
    returned = time.monotonic()
    worker.join(timeout=10)
    timer.join()
    assert set_at and returned - set_at[0] < 2.0  # it was running when the token was set
    assert not worker.is_alive() and time.monotonic() - set_at[0] < 2.0
    # Both evaluators are left consistent, to the last bit.
    assert ev.total == full(ev.frequencies)
    assert other.total == other_full(other.frequencies)
    if kernel == "descend":
        # The loss after each whole pass, then the loss at the stop: the passes a descent
        # limited to them makes from the same start.
        assert len(out) and out[-1] == ev.loss
        if len(out) > 1:
            replay, _ = kernel_setup(chips, model, DENSE[model])
            assert np.array_equal(replay.frequencies, start_frequencies)
            assert np.array_equal(replay.descend(3, max_passes=len(out) - 1), out[:-1])
