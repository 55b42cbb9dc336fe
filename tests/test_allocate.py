"""End-to-end runs of examples/allocate.py.

The program runs in a subprocess, so that its loading and assignments never touch
the process-wide chip of the test process; the results are checked against separate
chips loaded here."""
import importlib.util
import json
import logging
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import KestrineCore as K

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "examples" / "allocate.py"
GENERATOR = ROOT / "data" / "make_sample_chip.py"
QUBIT_DATA = ROOT / "data" / "sample_qubit_data.json"
XTALK_SIM = ROOT / "data" / "sample_xtalk_sim.json"
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
SEED = 5
WINDOW = 40
# A budget of a second or two per restart: enough to leave both baselines far behind.
SMALL_BUDGET = ["--sweeps", "12", "--window", str(WINDOW), "--baseline-draws", "5",
                "--no-progress"]


def run_program(out_dir: Path, *extra: str) -> tuple[dict, str]:
    out_dir.mkdir(parents=True, exist_ok=True)
    argv = [sys.executable, str(PROGRAM), *SMALL_BUDGET,
            "--output", str(out_dir / "allocation.json"),
            "--plot", str(out_dir / "allocation.png"), *extra]
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=300, cwd=out_dir)
    assert proc.returncode == 0, proc.stderr
    result = json.loads((out_dir / "allocation.json").read_text(encoding="utf-8"))
    return result, proc.stdout


def load(rows: int, cols: int, qubit_data: Path, xtalk_sim: Path):
    chip = K.ChipError(rows, cols)
    chip.load_file(str(qubit_data), str(xtalk_sim))
    return chip


def check_allocation(chip, result: dict) -> None:
    """The files written hold an allocation of this chip that scores exactly the losses
    reported, and where no single move of a qubit to another allowed frequency, nor of a
    coupler by whole MHz inside its window, lowers the loss."""
    used = [i for i, q in enumerate(chip.qubits) if q.used]
    n_couplers = chip.H * (chip.W - 1) + (chip.H - 1) * chip.W
    assert list(result["qubits"]) == [f"q{i + 1}" for i in used]
    freqs = [result["qubits"][f"q{i + 1}"] for i in used]
    assert all(f in chip.qubits[i].allow_freq for f, i in zip(freqs, used))
    couplers = result["couplers"]
    assert all(c["qubits"] == [f"q{i + 1}" for i in chip.from_coupler_idx_to_qubits(c["id"])]
               for c in couplers)
    coupler_freqs = [-1.0] * n_couplers
    for c in couplers:
        coupler_freqs[c["id"]] = c["frequency"]

    # The losses reported are the full evaluations', bit for bit.
    losses = result["losses"]
    chip.assign_qubit_frequencies(freqs)
    assert K.single_err_model(chip, [], False)[0] / len(used) == losses["single_qubit"]
    chip.assign_coupler_frequencies(coupler_freqs)
    assert K.twoq_err_model(chip, [], False)[0] / n_couplers == losses["two_qubit"]

    def no_better_single_move(ev, k, candidates):
        d = ev.deltas(k, candidates)
        for j in np.flatnonzero(d < 0):     # rounding-level at most: the exact loss agrees
            before, old = ev.loss, ev.frequencies[k]
            assert ev.move(k, float(candidates[j])) >= before
            ev.move(k, float(old))

    ev = K.SingleQubitEvaluator(chip, freqs)
    for k, i in enumerate(used):
        no_better_single_move(ev, k, np.array(chip.qubits[i].allow_freq))
    ev = K.TwoQubitEvaluator(chip, coupler_freqs)
    for c in couplers:
        a, b = chip.from_coupler_idx_to_qubits(c["id"])
        start = min(result["qubits"][f"q{a + 1}"], result["qubits"][f"q{b + 1}"]) - 30
        window = start + np.arange(-WINDOW, WINDOW + 1)
        assert window[0] <= c["frequency"] <= window[-1]
        no_better_single_move(ev, c["id"], window)


@pytest.fixture(scope="module")
def sample_chip():
    """A chip of its own, loaded with the sample data."""
    return load(12, 6, QUBIT_DATA, XTALK_SIM)


@pytest.fixture(scope="module")
def single_run(tmp_path_factory):
    out_dir = tmp_path_factory.mktemp("single")
    result, stdout = run_program(out_dir, "--seed", str(SEED), "--workers", "1")
    return result, stdout, out_dir


def test_single_run_beats_baselines_and_writes_matching_files(single_run, sample_chip):
    result, stdout, out_dir = single_run
    losses = result["losses"]
    assert losses["single_qubit"] < losses["random_allowed_baseline"]
    assert losses["single_qubit"] < losses["random_baseline"]
    assert losses["single_qubit"] < losses["single_qubit_start"]
    assert losses["two_qubit"] <= losses["two_qubit_start"]
    assert result["seed"] == SEED and result["shape"] == [12, 6]
    assert [c["id"] for c in result["couplers"]] == list(range(126))
    check_allocation(sample_chip, result)

    png = (out_dir / "allocation.png").read_bytes()
    assert png.startswith(PNG_MAGIC) and len(png) > 10_000

    # The module's own progress lines come out in place, before the baselines.
    assert stdout.index("xy_crosstalk_sim loaded") < stdout.index("Random baselines")
    assert "Worst 5 qubits" in stdout and "Worst 5 couplers" in stdout
    assert "best single-qubit loss known for the sample chip" in stdout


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
def test_parallel_restarts_keep_the_best_and_reproduce_a_single_run(
        executor, single_run, tmp_path, request):
    extra = ["--seed", str(SEED - 1), "--workers", "2"]
    if executor == "dask":
        extra += ["--scheduler", request.getfixturevalue("dask_scheduler")]
    result, _ = run_program(tmp_path, *extra)

    restarts = result["restarts"]
    assert [r["seed"] for r in restarts] == [SEED - 1, SEED]
    best = min(restarts, key=lambda r: r["single_qubit"])
    assert result["seed"] == best["seed"]
    assert result["losses"]["single_qubit"] == best["single_qubit"]
    assert result["losses"]["single_qubit"] < result["losses"]["random_allowed_baseline"]

    # A restart run elsewhere is the same search as a single run with its seed.
    single, _, _ = single_run
    assert restarts[1] == {"seed": SEED, "single_qubit": single["losses"]["single_qubit"],
                           "two_qubit": single["losses"]["two_qubit"]}
    if result["seed"] == SEED:
        assert result["qubits"] == single["qubits"]
        assert result["couplers"] == single["couplers"]
    assert (tmp_path / "allocation.png").read_bytes().startswith(PNG_MAGIC)


@pytest.fixture(scope="module")
def small_chip_files(tmp_path_factory):
    """A generated 3 x 4 chip, written by the sample-chip generator."""
    out = tmp_path_factory.mktemp("chip3x4")
    files = (out / "qubits.json", out / "xtalk.json")
    subprocess.run([sys.executable, str(GENERATOR), "--shape", "3x4", "--seed", "11",
                    "--qubit-data", str(files[0]), "--xtalk-sim", str(files[1])],
                   check=True, capture_output=True, timeout=120)
    return files


def test_other_shape_runs_on_its_own_chip_with_restarts(small_chip_files, tmp_path):
    qubit_data, xtalk_sim = small_chip_files
    result, stdout = run_program(tmp_path, "--shape", "3x4", "--seed", "3", "--workers", "2",
                                 "--qubit-data", str(qubit_data),
                                 "--xtalk-sim", str(xtalk_sim))
    chip = load(3, 4, qubit_data, xtalk_sim)
    assert result["shape"] == [3, 4] and len(result["qubits"]) == 12
    assert [c["id"] for c in result["couplers"]] == list(range(17))
    assert [r["seed"] for r in result["restarts"]] == [3, 4]
    losses = result["losses"]
    assert losses["single_qubit"] < losses["random_allowed_baseline"] < losses["random_baseline"]
    check_allocation(chip, result)
    assert "12 of 12 qubits used, 17 couplers" in stdout
    assert "sample chip" not in stdout
    assert (tmp_path / "allocation.png").read_bytes().startswith(PNG_MAGIC)


def test_time_budget_stops_every_restart_early(small_chip_files, tmp_path):
    qubit_data, xtalk_sim = small_chip_files
    result, _ = run_program(tmp_path, "--shape", "3x4", "--workers", "2", "--sweeps", "1e9",
                            "--time-budget", "2", "--qubit-data", str(qubit_data),
                            "--xtalk-sim", str(xtalk_sim))
    assert 0 < result["search"]["sweeps"] < 1e9
    check_allocation(load(3, 4, qubit_data, xtalk_sim), result)


def test_malformed_shape_is_refused(tmp_path):
    proc = subprocess.run([sys.executable, str(PROGRAM), "--shape", "3x", "--no-progress"],
                          capture_output=True, text=True, timeout=60, cwd=tmp_path)
    assert proc.returncode == 2 and "is not ROWSxCOLS" in proc.stderr
