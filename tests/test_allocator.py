"""The allocator, kestrine_allocator: the API (allocate and its AllocationResult) on small generated
chips with defects, and the command (python -m kestrine_allocator, and examples/allocate.py)
from end to end.

Runs of the command on the sample 12 x 6 chip go through a subprocess, so that its loading of
the process-wide chip never touches the test process's; every other chip is a chip of its own,
allocated in this process. Every allocation is checked against full evaluations."""
import dataclasses
import importlib.util
import json
import logging
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import KestrineCore as K
import kestrine_allocator as KA
import kestrine_allocator.couplers as coupler_stage
import kestrine_allocator.picture as picture
from kestrine_allocator import AllocationError, AllocationResult, allocate, cli
from conftest import ChipFiles

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "examples" / "allocate.py"
GENERATOR = ROOT / "data" / "make_sample_chip.py"
OLD_RESULT = ROOT / "tests" / "old_allocation_2x3.json"   # written by the program before the package
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
SEED = 5
WINDOW = 40
SMALL = {"sweeps": 30, "window": WINDOW, "baseline_draws": 2, "workers": 1}
# A budget of a second or two per restart: enough to leave both baselines far behind.
SMALL_BUDGET = ["--sweeps", "12", "--window", str(WINDOW), "--baseline-draws", "5",
                "--no-progress"]
# The command runs this tree's package, whatever is installed.
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(
    p for p in (str(ROOT / "python"), os.environ.get("PYTHONPATH")) if p)}

# A qubit idling near the top of its spectrum: a coupler between two of them finds no gate
# frequency in its window that keeps the upper qubit's gate inside its spectrum.
HIGH = {"allow_freq": [4990, 4980, 4970, 4960, 4950], "isolated_error": [0.001] * 5}
LOW = {"allow_freq": [4500, 4490, 4480, 4470, 4460], "isolated_error": [0.001] * 5}
ONE_ALLOWED = {"allow_freq": [4500], "isolated_error": [0.001]}
# A crosstalk table that ends at a detuning of 200 MHz: the model raises for every pair of
# qubits detuned by 200 to 300 MHz, which most random assignments have.
NARROW_TABLE = {"detune_list": [float(d) for d in range(-500, 201, 50)]}


def run_program(out_dir, *extra, program=("-m", "kestrine_allocator")):
    out_dir.mkdir(parents=True, exist_ok=True)
    argv = [sys.executable, *map(str, program), *SMALL_BUDGET,
            "--output", str(out_dir / "allocation.json"),
            "--plot", str(out_dir / "allocation.png"), *extra]
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=300, cwd=out_dir, env=ENV)
    assert proc.returncode == 0, proc.stderr
    result = json.loads((out_dir / "allocation.json").read_text(encoding="utf-8"))
    return result, proc.stdout


def load(H, W, paths):
    return KA.load_chip(*paths, (H, W))


def no_better_single_move(ev, k, candidates):
    d = ev.deltas(k, candidates)
    for j in np.flatnonzero(d < 0):     # rounding-level at most: the exact loss agrees
        before, old = ev.loss, ev.frequencies[k]
        assert ev.move(k, float(candidates[j])) >= before
        ev.move(k, float(old))


def check_allocation(chip, r, *, window=WINDOW, qubits=None, couplers=None):
    """r is an allocation of this chip that scores exactly the losses reported, where no single
    move of a qubit (of `qubits`, default all) to another allowed frequency, nor of a coupler
    (of `couplers`, default all) by whole MHz inside its window, lowers the loss; the couplers
    left unassigned have no step in their window that the model accepts."""
    layout = KA.Layout.of(chip)
    used = layout.used
    assert list(r.qubits) == [f"q{i + 1}" for i in used]
    freqs = [r.qubits[f"q{i + 1}"] for i in used]
    assert all(f in chip.qubits[i].allow_freq for f, i in zip(freqs, used))
    assert sorted([*r.couplers, *r.unassigned_couplers]) == list(layout.active)
    gates = [r.couplers.get(k, -1.0) for k in range(len(layout.pairs))]

    # The losses reported are the full evaluations', bit for bit.
    chip.assign_qubit_frequencies(freqs)
    assert K.single_err_model(chip, [], False)[0] / len(used) == r.losses.single_qubit
    chip.assign_coupler_frequencies(gates)
    two = K.twoq_err_model(chip, [], False)[0] / len(gates) if gates else 0.0
    assert two == r.losses.two_qubit

    ev = K.SingleQubitEvaluator(chip, freqs)
    for k, i in enumerate(used):
        if qubits is None or f"q{i + 1}" in qubits:
            no_better_single_move(ev, k, np.array(chip.qubits[i].allow_freq))
    if not layout.active:
        return
    ev = K.TwoQubitEvaluator(chip, gates)
    for k in layout.active:
        if couplers is not None and k not in couplers:
            continue
        a, b = layout.pairs[k]
        start = min(r.qubits[f"q{a + 1}"], r.qubits[f"q{b + 1}"]) - 30
        steps = start + np.arange(-window, window + 1)
        if k in r.couplers:
            assert steps[0] <= r.couplers[k] <= steps[-1]
            no_better_single_move(ev, k, steps)
        else:
            assert np.isinf(ev.deltas(k, steps)).all()


def test_coupler_numbering_is_the_modules():
    for H, W in [(3, 4), (1, 5), (4, 1), (1, 1), (12, 6)]:
        chip = K.ChipError(H, W)
        pairs = [chip.from_coupler_idx_to_qubits(k) for k in range(2 * H * W - H - W)]
        assert list(KA.chip.coupler_pairs((H, W))) == pairs


# ------------------------------------------------------------- defective chips --
@pytest.mark.parametrize("chip_kwargs, n_unassigned, said", [
    pytest.param({"H": 4, "W": 4, "qubits": [1, 2, 3, 5, 6, 8, 9, 11, 12, 13, 16]}, 0, None,
                 id="missing-qubits"),
    pytest.param({"H": 3, "W": 3, "overrides": {1: HIGH, 2: HIGH, 3: LOW, 4: LOW, 5: LOW}}, 1,
                 "1 of 12 couplers between used qubits has no gate frequency",
                 id="coupler-without-gate-frequency"),
    pytest.param({"H": 2, "W": 3, "overrides": dict.fromkeys(range(1, 7), HIGH)}, 7,
                 "no gate is scored, so the two-qubit loss is 0", id="no-coupler-usable"),
    pytest.param({"H": 3, "W": 3, "qubits": [1, 3, 5, 7, 9]}, 0,
                 "no coupler joins two used qubits", id="no-coupler-between-used-qubits"),
    pytest.param({"H": 3, "W": 3, "overrides": {1: ONE_ALLOWED, 5: ONE_ALLOWED}}, 0, None,
                 id="one-allowed-frequency"),
    pytest.param({"H": 12, "W": 1}, 0, None, id="12x1"),
    pytest.param({"H": 1, "W": 8}, 0, None, id="1x8"),
    pytest.param({"H": 1, "W": 1}, 0, "no coupler joins two used qubits", id="1x1"),
    pytest.param({"H": 3, "W": 4, "sim_overrides": NARROW_TABLE}, None,
                 "the model rejects the start of 4 of 4 replicas (Interpolation value out of "
                 "range.)", id="model-rejects-random-starts"),
])
def test_defective_chips_are_allocated(chip_files, chip_kwargs, n_unassigned, said):
    H, W = chip_kwargs["H"], chip_kwargs["W"]
    chip = load(H, W, chip_files(**chip_kwargs))
    r = allocate(chip, seed=SEED, **SMALL)
    assert r.ok, r.error
    check_allocation(chip, r)
    if n_unassigned is not None:
        assert len(r.unassigned_couplers) == n_unassigned
    if said is not None:
        assert said in r.summary()
    doc = json.loads(r.to_json())
    assert [c["id"] for c in doc["unassigned_couplers"]] == list(r.unassigned_couplers)
    assert AllocationResult.from_json(r.to_json()) == r


def test_a_chip_without_used_qubits_is_one_clear_error(chip_files, tmp_path, capsys):
    paths = chip_files(2, 2, qubits=[])
    with pytest.raises(AllocationError, match=r"no qubit of the chip is in the qubit-data file"):
        allocate(load(2, 2, paths))
    argv = ["--shape", "2x2", "--qubit-data", paths[0], "--xtalk-sim", paths[1],
            "--output", str(tmp_path / "a.json"), "--plot", str(tmp_path / "a.png")]
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert err.startswith("kestrine-allocate: error: no qubit of the chip") and err.count("\n") == 1
    assert not (tmp_path / "a.json").exists()


@pytest.mark.parametrize("kwargs, message", [
    ({"seed": -1}, "the seed must be a whole number"),
    ({"sweeps": 0}, "sweeps must be positive"),
    ({"window": -1}, "the window must be"),
    ({"workers": 0}, "workers must be at least 1"),
    ({"time_budget": 0.0}, "the time budget must be positive"),
    ({"free": ["q1"]}, "freeing qubits needs a start"),
    ({"process_chip": True}, "not the process-wide chip"),
], ids=["seed", "sweeps", "window", "workers", "time-budget", "free-without-start",
        "process-chip"])
def test_bad_arguments_are_refused(loaded_chip, kwargs, message):
    with pytest.raises(AllocationError, match=message):
        allocate(loaded_chip(2, 2), **kwargs)


# ------------------------------------------------------------------ the result --
def test_results_of_the_old_program_stay_readable(chip_files):
    doc = json.loads(OLD_RESULT.read_text(encoding="utf-8"))
    old = AllocationResult.load(OLD_RESULT)
    assert old.shape == (2, 3) and old.seed == doc["seed"] and old.unassigned_couplers == ()
    assert old.qubits == doc["qubits"]
    assert old.couplers == {c["id"]: c["frequency"] for c in doc["couplers"]}
    # Written again, every key keeps its value; new keys come beside them.
    again = old.to_dict()
    for key, value in doc.items():
        if key == "coupler_errors":   # written as a list since, the ids as integers
            assert {str(e["id"]): e["error"] for e in again[key]} == value
        elif isinstance(value, dict) and key != "qubits":
            assert {k: again[key][k] for k in value} == value, key
        elif key == "restarts":
            assert [{k: r[k] for k in value[0]} for r in again[key]] == value
        else:
            assert again[key] == value, key
    assert "Worst 5 qubits" in old.summary() and AllocationResult.from_json(old.to_json()) == old

    # It still starts an allocation of the chip it was made for (the same generated files).
    chip = load(2, 3, chip_files(2, 3))
    r = allocate(chip, start=old, free=["q1"], **SMALL)
    assert r.changed.single_qubit_before == old.losses.single_qubit
    assert r.changed.two_qubit_before == old.losses.two_qubit
    assert all(r.qubits[n] == old.qubits[n] for n in ("q2", "q3", "q4", "q5", "q6"))


@pytest.mark.parametrize("text, message", [
    ("[1, 2]", "the JSON is not an object"),
    ("{\"qubits\": {}}", "missing key"),
    ("{", "not valid JSON"),
], ids=["list", "missing-keys", "truncated"])
def test_what_is_not_a_result_is_refused(tmp_path, text, message):
    path = tmp_path / "r.json"
    path.write_text(text)
    with pytest.raises(AllocationError, match=message):
        AllocationResult.load(path)


# -------------------------------------------------- warm starts, local re-allocation --
@pytest.fixture(scope="module")
def grid_4x4(tmp_path_factory):
    """A 4 x 4 chip without q11, its files, and an allocation of it."""
    paths = ChipFiles(tmp_path_factory.mktemp("grid"))(4, 4, qubits=[*range(1, 11), *range(12, 17)])
    chip = load(4, 4, paths)
    return chip, paths, allocate(chip, seed=1, **SMALL)


def test_freed_qubits_move_and_the_others_hold(grid_4x4, tmp_path):
    chip, paths, start = grid_4x4
    r = allocate(chip, seed=2, start=start, free=["q6"], radius=1, **SMALL)
    # q6 sits at (1, 1): one step away are q2, q5, q7 and q10.
    assert r.changed.free == ("q2", "q5", "q6", "q7", "q10")
    freed = {KA.qindex(n) for n in r.changed.free}
    assert all(r.qubits[n] == f for n, f in start.qubits.items() if KA.qindex(n) not in freed)
    touching = {k for k, (a, b) in enumerate(r.pairs) if a in freed or b in freed}
    assert all(r.couplers.get(k) == start.couplers.get(k) for k in range(len(r.pairs))
               if k not in touching)
    check_allocation(chip, r, qubits=r.changed.free, couplers=touching)
    assert r.changed.qubits == tuple(n for n in r.qubits if r.qubits[n] != start.qubits[n])
    assert r.changed.single_qubit_before == start.losses.single_qubit
    assert r.changed.two_qubit_before == start.losses.two_qubit
    assert r.losses.single_qubit <= start.losses.single_qubit
    assert "re-optimised 5 qubits (q6 and the used qubits within 1 grid step)" in r.summary()
    assert AllocationResult.from_json(r.to_json()) == r

    # The command does the same from the saved start.
    start.save(tmp_path / "start.json")
    argv = ["--shape", "4x4", "--qubit-data", paths[0], "--xtalk-sim", paths[1], "--seed", "2",
            "--start", str(tmp_path / "start.json"), "--free", "q6", "--radius", "1",
            "--workers", "1", "--sweeps", "30", "--window", str(WINDOW), "--baseline-draws", "2",
            "--no-progress", "--output", str(tmp_path / "r.json"), "--plot", str(tmp_path / "r.png")]
    assert cli.main(argv) == 0
    assert AllocationResult.load(tmp_path / "r.json").qubits == r.qubits


def test_a_start_that_no_longer_fits_is_reported_and_drawn_again(grid_4x4, chip_files):
    _, _, start = grid_4x4
    # Now q11 is back and q16 gone, and q2 may idle only where it never did.
    moved = {"allow_freq": [5000 - f for f in range(1, 6)], "isolated_error": [0.001] * 5}
    chip = load(4, 4, chip_files(4, 4, qubits=range(1, 16), overrides={2: moved}))
    r = allocate(chip, start=start, free=["q1"], **SMALL)
    notes = " ".join(r.notes)
    assert "q16 is not a used qubit of this chip: left out" in notes
    assert f"q2 at {start.qubits['q2']:g} MHz is not at one of its allowed frequencies now" in notes
    assert "q11 has no frequency in the start" in notes
    assert "20 (not between two used qubits)" in notes and "23 (not between" in notes
    assert {"q1", "q2", "q11"} <= set(r.changed.free)
    check_allocation(chip, r, qubits=r.changed.free, couplers=())


@pytest.mark.parametrize("argv, message", [
    (["--start", "{start}", "--free", "q99"], "--free: q99 is outside this 4 x 4 chip"),
    (["--start", "{shape_3x3}"], "the start is an allocation of a 3 x 3 chip; this chip is 4 x 4"),
    (["--start", "{not_json}"], "not valid JSON"),
    (["--qubit-data", "{missing}"], "the qubit-data file does not exist"),
], ids=["free-outside", "start-of-another-shape", "start-not-json", "missing-file"])
def test_bad_input_is_one_line(grid_4x4, tmp_path, capsys, argv, message):
    _, paths, start = grid_4x4
    files = {"start": tmp_path / "start.json", "shape_3x3": tmp_path / "s.json",
             "not_json": tmp_path / "n.json", "missing": tmp_path / "missing.json"}
    start.save(files["start"])
    dataclasses.replace(start, shape=(3, 3), qubits={}, couplers={}, qubit_errors={},
                        coupler_errors={}, coupler_terms={}, collisions=(),
                        unassigned_couplers=()).save(files["shape_3x3"])
    files["not_json"].write_text("not json")
    argv = ["--shape", "4x4", "--qubit-data", paths[0], "--xtalk-sim", paths[1], *argv,
            "--output", str(tmp_path / "r.json"), "--plot", str(tmp_path / "r.png")]
    assert cli.main([a.format(**files) for a in argv]) == 1
    err = capsys.readouterr().err
    assert message in err and err.count("\n") == 1 and "Traceback" not in err


def test_free_needs_a_start(capsys):
    with pytest.raises(SystemExit) as exit_:
        cli.main(["--free", "q1"])
    assert exit_.value.code == 2 and "--free needs --start" in capsys.readouterr().err


# -------------------------------------------------------------- failing stages --
def test_a_failing_coupler_stage_keeps_the_idle_frequencies(chip_files, monkeypatch, tmp_path,
                                                            capsys):
    def broken(*args, **kwargs):
        raise RuntimeError("the coupler stage broke")

    monkeypatch.setattr(coupler_stage, "search_couplers", broken)
    paths = chip_files(3, 3)
    chip = load(3, 3, paths)
    r = allocate(chip, seed=SEED, **SMALL)
    assert r.error == f"coupler search (seed {SEED}): the coupler stage broke"
    assert r.couplers == {} and r.losses.two_qubit is None and "two_qubit" not in r.breakdown
    used = KA.Layout.of(chip).used
    chip.assign_qubit_frequencies(list(r.qubits.values()))
    assert K.single_err_model(chip, [], False)[0] / len(used) == r.losses.single_qubit
    assert "Stopped by an error" in r.summary()
    assert AllocationResult.from_json(r.to_json()) == r

    # The command writes what was found, with the error, and exits with one line.
    out = tmp_path / "out"
    out.mkdir()
    argv = ["--shape", "3x3", "--qubit-data", paths[0], "--xtalk-sim", paths[1], "--workers", "1",
            "--seed", str(SEED), "--sweeps", "30", "--window", str(WINDOW), "--baseline-draws",
            "2", "--no-progress", "--output", str(out / "a.json"), "--plot", str(out / "a.png")]
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert err == f"kestrine-allocate: error: {r.error}\n"
    written = AllocationResult.load(out / "a.json")
    assert written.qubits == r.qubits and written.error == r.error
    assert (out / "a.png").read_bytes().startswith(PNG_MAGIC)

    # A picture that cannot be drawn leaves the JSON written, and says so.
    monkeypatch.undo()
    monkeypatch.setattr(picture, "save_picture", broken)
    assert cli.main([*argv, "--force"]) == 1
    assert "error: drawing" in capsys.readouterr().err
    assert AllocationResult.load(out / "a.json").ok


# -------------------------------------------------------------------- pictures --
@pytest.mark.parametrize("shape, n_axes", [((3, 4), 3), ((11, 11), 6)],
                         ids=["annotated", "heat-maps"])
def test_any_assignment_draws_without_pyplot(loaded_chip, tmp_path, shape, n_axes):
    chip = loaded_chip(*shape)
    freqs = [q.allow_freq[len(q.allow_freq) // 2] for q in chip.qubits if q.used]
    chip.assign_qubit_frequencies(freqs)
    gates = []
    for a, b in KA.chip.coupler_pairs(shape):
        gates.append(min(chip.qubits[a].frequency, chip.qubits[b].frequency) - 30.0)
    view = KA.ChipView.of_assignment(chip, freqs, gates)
    assert view.gates == dict(enumerate(gates))
    fig = KA.draw_chip(view)
    assert len(fig.axes) == n_axes      # the chip's axes and their colour bars
    fig.savefig(tmp_path / "chip.png")
    assert (tmp_path / "chip.png").read_bytes().startswith(PNG_MAGIC)
    assert "matplotlib.pyplot" not in sys.modules


# ------------------------------------------------------------------ restarts --
@pytest.fixture(scope="module")
def generated_3x4(tmp_path_factory):
    """A generated 3 x 4 chip, written by the sample-chip generator."""
    out = tmp_path_factory.mktemp("chip3x4")
    files = (out / "qubits.json", out / "xtalk.json")
    subprocess.run([sys.executable, str(GENERATOR), "--shape", "3x4", "--seed", "11",
                    "--qubit-data", str(files[0]), "--xtalk-sim", str(files[1])],
                   check=True, capture_output=True, timeout=120)
    return load(3, 4, files), files


@pytest.fixture(scope="module")
def single_runs(generated_3x4):
    chip, _ = generated_3x4
    return {s: allocate(chip, seed=s, **SMALL) for s in (SEED - 1, SEED, SEED + 1)}


@pytest.fixture
def dask_scheduler():
    from distributed import LocalCluster

    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address=None, silence_logs=logging.ERROR) as cluster:
        yield cluster.scheduler_address


HAVE_DASK = importlib.util.find_spec("distributed") is not None


@pytest.mark.parametrize("executor", [
    pytest.param("processes", id="process-pool"),
    pytest.param("dask", id="dask-local-cluster", marks=pytest.mark.skipif(
        not HAVE_DASK, reason="dask.distributed is not installed")),
])
def test_restarts_elsewhere_reproduce_single_runs(executor, generated_3x4, single_runs,
                                                   monkeypatch, request):
    chip, _ = generated_3x4
    scheduler, workers = None, 2
    if executor == "dask":
        # Three restarts on two workers: the chip goes to each worker once.
        import distributed

        scheduler, workers, sent = request.getfixturevalue("dask_scheduler"), 3, []
        scatter, submit = distributed.Client.scatter, distributed.Client.submit
        monkeypatch.setattr(distributed.Client, "scatter", lambda self, data, **kw: (
            sent.append(("scatter", type(data), kw.get("broadcast"))), scatter(self, data, **kw))[1])
        monkeypatch.setattr(distributed.Client, "submit", lambda self, fn, *args, **kw: (
            sent.append(("submit", type(args[0]))), submit(self, fn, *args, **kw))[1])
    r = allocate(chip, seed=SEED - 1, scheduler=scheduler, **{**SMALL, "workers": workers})
    if executor == "dask":
        assert sent == [("scatter", K.ChipError, True)] + [("submit", distributed.Future)] * 3
    assert [x.seed for x in r.restarts] == [SEED - 1 + i for i in range(workers)]
    for restart in r.restarts:
        single = single_runs[restart.seed]
        assert (restart.single_qubit, restart.two_qubit) == (single.losses.single_qubit,
                                                             single.losses.two_qubit)
        assert restart.single_qubit_trace == single.best_restart.single_qubit_trace
    best = min(r.restarts, key=lambda x: (x.single_qubit, x.two_qubit))
    assert r.seed == best.seed and r.qubits == single_runs[best.seed].qubits
    assert r.couplers == single_runs[best.seed].couplers
    check_allocation(chip, r)


def test_time_budget_stops_the_annealing_early(generated_3x4):
    chip, _ = generated_3x4
    r = allocate(chip, sweeps=1e9, time_budget=1.0, window=WINDOW, baseline_draws=2)
    assert 0 < r.search["sweeps"] < 1e9
    check_allocation(chip, r)


# ------------------------------------------------------------------ the command --
@pytest.fixture(scope="module")
def single_run(tmp_path_factory):
    out_dir = tmp_path_factory.mktemp("single")
    result, stdout = run_program(out_dir, "--seed", str(SEED), "--workers", "1")
    return result, stdout, out_dir


def test_single_run_beats_baselines_and_writes_matching_files(single_run):
    result, stdout, out_dir = single_run
    losses = result["losses"]
    assert losses["single_qubit"] < losses["random_allowed_baseline"]
    assert losses["single_qubit"] < losses["random_baseline"]
    assert losses["single_qubit"] < losses["single_qubit_start"]
    assert losses["two_qubit"] <= losses["two_qubit_start"]
    assert result["seed"] == SEED and result["shape"] == [12, 6]
    assert list(result["qubits"]) == [f"q{i}" for i in range(1, 73)]
    assert [c["id"] for c in result["couplers"]] == list(range(126))
    assert all(c["qubits"] == [f"q{a + 1}", f"q{b + 1}"] for c, (a, b)
               in zip(result["couplers"], KA.chip.coupler_pairs((12, 6))))
    assert result["unassigned_couplers"] == [] and result["error"] is None
    check_allocation(KA.sample_chip(), AllocationResult.from_dict(result))

    png = (out_dir / "allocation.png").read_bytes()
    assert png.startswith(PNG_MAGIC) and len(png) > 10_000

    # The module's own progress lines come out in place, before the baselines.
    assert stdout.index("xy_crosstalk_sim loaded") < stdout.index("Random baselines")
    assert "72 of 72 qubits used, 126 couplers" in stdout
    assert "Worst 5 qubits" in stdout and "Worst 5 couplers" in stdout
    assert "best single-qubit loss known for the sample chip" in stdout
    assert "Wrote " in stdout


def test_the_example_path_runs_parallel_restarts_of_the_same_search(single_run, tmp_path):
    result, _ = run_program(tmp_path, "--seed", str(SEED - 1), "--workers", "2",
                            program=[PROGRAM])
    restarts = result["restarts"]
    assert [r["seed"] for r in restarts] == [SEED - 1, SEED]
    best = min(restarts, key=lambda r: r["single_qubit"])
    assert result["seed"] == best["seed"]
    assert result["losses"]["single_qubit"] == best["single_qubit"]
    single, _, _ = single_run
    assert {k: restarts[1][k] for k in ("seed", "single_qubit", "two_qubit")} == {
        "seed": SEED, "single_qubit": single["losses"]["single_qubit"],
        "two_qubit": single["losses"]["two_qubit"]}
    if result["seed"] == SEED:
        assert result["qubits"] == single["qubits"]
        assert result["couplers"] == single["couplers"]
    assert (tmp_path / "allocation.png").read_bytes().startswith(PNG_MAGIC)


def test_malformed_shape_is_refused(tmp_path):
    proc = subprocess.run([sys.executable, str(PROGRAM), "--shape", "3x", "--no-progress"],
                          capture_output=True, text=True, timeout=60, cwd=tmp_path, env=ENV)
    assert proc.returncode == 2 and "is not ROWSxCOLS" in proc.stderr
