"""End-to-end runs of examples/allocate.py on the sample chip.

The program runs in a subprocess, so that its loading and assignments never touch
the process-wide chip of the test process; the results are checked against a
separate chip loaded here."""
import importlib.util
import json
import logging
import subprocess
import sys
from pathlib import Path

import pytest

import KestrineCore as K

ROOT = Path(__file__).resolve().parent.parent
PROGRAM = ROOT / "examples" / "allocate.py"
QUBIT_DATA = ROOT / "data" / "sample_qubit_data.json"
XTALK_SIM = ROOT / "data" / "sample_xtalk_sim.json"
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
SEED = 5
# A budget of a second or two per restart: enough to leave both baselines far behind.
SMALL_BUDGET = ["--iterations", "1500", "--coupler-iterations", "400",
                "--baseline-draws", "5", "--no-progress"]


def run_program(out_dir: Path, *extra: str) -> tuple[dict, str]:
    out_dir.mkdir(parents=True, exist_ok=True)
    argv = [sys.executable, str(PROGRAM), *SMALL_BUDGET,
            "--output", str(out_dir / "allocation.json"),
            "--plot", str(out_dir / "allocation.png"), *extra]
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=120, cwd=out_dir)
    assert proc.returncode == 0, proc.stderr
    result = json.loads((out_dir / "allocation.json").read_text(encoding="utf-8"))
    return result, proc.stdout


@pytest.fixture(scope="module")
def sample_chip():
    """A chip of its own, loaded with the sample data."""
    chip = K.ChipError(12, 6)
    chip.load_file(str(QUBIT_DATA), str(XTALK_SIM))
    return chip


@pytest.fixture(scope="module")
def single_run(tmp_path_factory):
    out_dir = tmp_path_factory.mktemp("single")
    result, stdout = run_program(out_dir, "--seed", str(SEED))
    return result, stdout, out_dir


def test_single_run_beats_baselines_and_writes_matching_files(single_run, sample_chip):
    chip = sample_chip
    result, stdout, out_dir = single_run
    losses = result["losses"]
    assert losses["single_qubit"] < losses["random_allowed_baseline"]
    assert losses["single_qubit"] < losses["random_baseline"]
    assert losses["single_qubit"] < losses["single_qubit_start"]
    assert losses["two_qubit"] <= losses["two_qubit_start"]
    assert result["seed"] == SEED

    # Every qubit got one of its own allowed frequencies.
    names = [f"q{i + 1}" for i in range(72)]
    assert list(result["qubits"]) == names
    freqs = [result["qubits"][n] for n in names]
    assert all(f in q.allow_freq for f, q in zip(freqs, chip.qubits))

    couplers = result["couplers"]
    assert [c["id"] for c in couplers] == list(range(126))
    assert all(c["qubits"] == [f"q{i + 1}" for i in chip.from_coupler_idx_to_qubits(c["id"])]
               for c in couplers)

    # The frequencies written score exactly the losses reported.
    chip.assign_qubit_frequencies(freqs)
    assert K.single_err_model(chip, [], False)[0] / 72 == losses["single_qubit"]
    chip.assign_coupler_frequencies([c["frequency"] for c in couplers])
    assert K.twoq_err_model(chip, [], False)[0] / 126 == losses["two_qubit"]

    png = (out_dir / "allocation.png").read_bytes()
    assert png.startswith(PNG_MAGIC) and len(png) > 10_000

    # The module's own progress lines come out in place, before the baselines.
    assert stdout.index("xy_crosstalk_sim loaded") < stdout.index("Random baselines")
    assert "Worst 5 qubits" in stdout and "Worst 5 couplers" in stdout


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
    assert (tmp_path / "allocation.png").read_bytes().startswith(PNG_MAGIC)
