"""What the allocator never loses and never lets through: interrupted runs keep their best
allocation, outputs are checked before the search and never replace a file by accident, a wrong
shape or other data files are said, and every argument of the API gets its documented error."""
import dataclasses
import importlib.util
import inspect
import json
import logging
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

import KestrineCore as K
import kestrine_allocator as KA
from kestrine_allocator import AllocationError, AllocationResult, allocate, cli
from kestrine_allocator import parallel
from conftest import generate_chip

ROOT = Path(__file__).resolve().parent.parent
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(
    p for p in (str(ROOT / "python"), os.environ.get("PYTHONPATH")) if p)}
QUICK = {"sweeps": 20, "window": 30, "baseline_draws": 2, "workers": 1}
LONG_RUN = 1e9     # sweeps that no test waits for: only a stop ends such a run


@pytest.fixture(scope="module")
def files_3x4(tmp_path_factory):
    return generate_chip(tmp_path_factory.mktemp("chip3x4"), "3x4", 11)


@pytest.fixture(scope="module")
def chip_3x4(files_3x4):
    return KA.load_chip(*files_3x4, (3, 4))


@pytest.fixture(scope="module")
def result_3x4(chip_3x4):
    return allocate(chip_3x4, seed=3, **QUICK)


def scored_exactly(chip, r):
    """The losses a result reports are the full evaluations' of its frequencies, bit for bit."""
    layout = KA.Layout.of(chip)
    freqs = [r.qubits[KA.qname(i)] for i in layout.used]
    gates = [r.couplers.get(k, -1.0) for k in range(len(layout.pairs))]
    chip.assign_qubit_frequencies(freqs)
    assert K.single_err_model(chip, [], False)[0] / len(freqs) == r.losses.single_qubit
    chip.assign_coupler_frequencies(gates)
    assert K.twoq_err_model(chip, [], False)[0] / len(gates) == r.losses.two_qubit


def command(files, shape, *argv):
    return ["--shape", shape, "--qubit-data", files[0], "--xtalk-sim", files[1],
            "--no-progress", "--baseline-draws", "2", "--window", "30", *argv]


# ----------------------------------------------------------------- interrupted runs --
@pytest.mark.parametrize("workers, signum", [
    (2, signal.SIGINT), (1, signal.SIGINT), (2, signal.SIGTERM),
], ids=["threads-sigint", "one-worker-sigint", "threads-sigterm"])
def test_an_interrupted_command_writes_its_best_allocation(files_3x4, chip_3x4, tmp_path,
                                                           workers, signum):
    out = tmp_path / "deep" / "allocation.json"
    argv = [sys.executable, "-m", "kestrine_allocator",
            *command(files_3x4, "3x4", "--sweeps", str(LONG_RUN), "--workers", str(workers),
                     "--output", str(out), "--plot", str(tmp_path / "a.png"))]
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=tmp_path, env=ENV)
    try:
        for line in proc.stdout:          # the searches begin right after the baselines
            if line.startswith("Random baselines"):
                break
        time.sleep(1.0)
        sent = time.monotonic()
        proc.send_signal(signum)
        status = proc.wait(timeout=60)
        took = time.monotonic() - sent
    finally:
        proc.kill()
        stdout, stderr = proc.communicate()
    assert status == 128 + signum, stderr
    assert took < 2.0, f"{took:.1f} s from the signal to the exit"
    assert "interrupted during the idle-frequency search" in stderr
    r = AllocationResult.load(out)
    assert r.interrupted == "idle-frequency search" and r.ok
    assert r.losses.single_qubit < r.losses.single_qubit_start
    assert "INTERRUPTED during the idle-frequency search" in stdout
    assert not (tmp_path / "a.png").exists() and "No picture: interrupted" in stdout
    scored_exactly(chip_3x4, r)


def test_a_stop_hook_ends_the_run_with_its_best_result(chip_3x4):
    stop = threading.Event()
    threading.Timer(0.5, stop.set).start()
    began = time.monotonic()
    r = allocate(chip_3x4, sweeps=LONG_RUN, window=30, baseline_draws=0, workers=2, stop=stop)
    assert time.monotonic() - began < 5.0
    assert r.interrupted == "idle-frequency search" and len(r.restarts) == 2
    assert r.losses.single_qubit < r.losses.single_qubit_start
    scored_exactly(chip_3x4, r)
    # A function works as well; one that says stop from the start still gives an allocation.
    r = allocate(chip_3x4, sweeps=LONG_RUN, window=30, baseline_draws=0, stop=lambda: True)
    assert r.interrupted is not None and len(r.qubits) == 12
    scored_exactly(chip_3x4, r)


@pytest.mark.skipif(importlib.util.find_spec("distributed") is None,
                    reason="dask.distributed is not installed")
def test_a_stop_reaches_restarts_on_a_dask_cluster(chip_3x4):
    from distributed import LocalCluster

    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address=None, silence_logs=logging.ERROR) as cluster:
        stop = threading.Event()
        threading.Timer(2.0, stop.set).start()
        began = time.monotonic()
        r = allocate(chip_3x4, sweeps=LONG_RUN, window=30, baseline_draws=0, workers=2,
                     scheduler=cluster.scheduler_address, stop=stop)
        assert time.monotonic() - began < 10.0
    assert r.interrupted == "idle-frequency search" and len(r.restarts) == 2
    assert all(x.single_qubit is not None for x in r.restarts)
    scored_exactly(chip_3x4, r)


def test_keyboard_interrupt_in_allocate_stops_promptly_and_carries_the_result(chip_3x4,
                                                                            monkeypatch):
    # Ctrl-C arrives while the calling thread waits for the restarts, about half a second into
    # the run: raised from its tenth wait, which is where a real one lands (a timer calling
    # _thread.interrupt_main once let a run go on unstopped in one CI run). The command's tests
    # above send real signals.
    waits = []

    def wait(seconds: float) -> None:
        waits.append(seconds)
        if len(waits) == 10:
            raise KeyboardInterrupt
        real_sleep(seconds)

    real_sleep = time.sleep
    monkeypatch.setattr(parallel.time, "sleep", wait)
    began = time.monotonic()
    with pytest.raises(KeyboardInterrupt) as caught:
        allocate(chip_3x4, sweeps=LONG_RUN, window=30, baseline_draws=0, workers=1,
                 time_budget=120)
    monkeypatch.undo()
    assert time.monotonic() - began < 5.0
    r = caught.value.result
    assert r.interrupted == "idle-frequency search"
    scored_exactly(chip_3x4, r)


def test_a_run_that_is_not_stopped_is_not_marked(result_3x4):
    assert result_3x4.interrupted is None
    assert "INTERRUPTED" not in result_3x4.summary()


# ------------------------------------------------------------------------- outputs --
@pytest.mark.parametrize("argv, message", [
    (["--output", ""], "--output: the path is empty"),
    (["--plot", ""], "--plot: the path is empty"),
    (["--output", "{a_file}/x.json"], "is a file, not a directory"),
    (["--output", "{a_dir}"], "is a directory"),
    (["--output", "/proc/kestrine/x.json"], "/proc"),
    (["--output", "/nonexistent-kestrine/dir/x.json"],
     "directories are made only inside the current working directory"),
    (["--output", "{a_file}"], "exists (--force replaces it)"),
    (["--plot", "{a_file}"], "exists (--force replaces it)"),
    (["--output", "{a_dir}/same", "--plot", "{a_dir}/same"], "are the same file"),
], ids=["empty-output", "empty-plot", "parent-is-a-file", "output-is-a-dir", "proc",
        "missing-root-dir", "output-exists", "plot-exists", "same-file"])
def test_outputs_are_checked_before_anything_is_loaded(files_3x4, tmp_path, capsys,
                                                      monkeypatch, argv, message):
    (tmp_path / "a_dir").mkdir()
    (tmp_path / "a_file").write_text("deployed")
    names = {"a_file": tmp_path / "a_file", "a_dir": tmp_path / "a_dir"}
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(cli, "load_chip", lambda *a, **k: pytest.fail("the chip was loaded"))
    argv = [a.format(**names) for a in argv]
    full = command(files_3x4, "3x4", "--output", str(tmp_path / "r.json"),
                   "--plot", str(tmp_path / "r.png"), *argv)
    assert cli.main(full) == 1
    out, err = capsys.readouterr()
    assert message in err and err.count("\n") == 1, err
    assert "Loading" not in out
    assert (tmp_path / "a_file").read_text() == "deployed"
    assert not Path("/nonexistent-kestrine").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a_dir", "a_file"]


def test_no_plot_writes_only_the_result_and_the_tables_asked_for(files_3x4, tmp_path,
                                                                 monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert cli.main(command(files_3x4, "3x4", "--sweeps", "10", "--workers", "1",
                            "--output", "made/here/r.json", "--no-plot")) == 0
    assert [p.name for p in tmp_path.rglob("*") if p.is_file()] == ["r.json"]
    assert cli.main(command(files_3x4, "3x4", "--sweeps", "10", "--workers", "1",
                            "--output", "r2.json", "--no-plot", "--csv", "tables")) == 0
    assert sorted(p.name for p in (tmp_path / "tables").iterdir()) == [
        "collisions.csv", "couplers.csv", "qubits.csv"]
    if importlib.util.find_spec("bokeh") is not None:
        assert cli.main(command(files_3x4, "3x4", "--sweeps", "10", "--workers", "1",
                                "--output", "r4.json", "--no-plot", "--html", "r4.html")) == 0
        assert (tmp_path / "r4.html").read_bytes().startswith(b"<!DOCTYPE html>")
    # Tables that exist are refused before anything runs, like every other output.
    assert cli.main(command(files_3x4, "3x4", "--output", "r3.json", "--no-plot",
                            "--csv", "tables")) == 1
    assert not (tmp_path / "r3.json").exists()


def test_a_result_that_cannot_be_written_at_the_end_is_kept_elsewhere(files_3x4, tmp_path,
                                                                    capsys, monkeypatch):
    def disk_full(self, path):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(AllocationResult, "save", disk_full)
    out = tmp_path / "r.json"
    assert cli.main(command(files_3x4, "3x4", "--sweeps", "10", "--workers", "1",
                            "--output", str(out))) == 1
    err = capsys.readouterr().err
    assert "No space left on device" in err and err.count("\n") == 1
    kept = Path(err.rsplit("the result is in ", 1)[1].strip())
    try:
        assert AllocationResult.load(kept).qubits and not out.exists()
        assert not (tmp_path / "allocation.png").exists()
    finally:
        kept.unlink()


def test_the_start_is_never_replaced_by_accident(files_3x4, chip_3x4, result_3x4, tmp_path,
                                                 capsys):
    # The deployed allocation with q6 moved far off its best frequency: re-allocating q6 and
    # its neighbours moves them.
    allowed = chip_3x4.qubits[5].allow_freq
    worse = max(allowed, key=lambda f: abs(f - result_3x4.qubits["q6"]))
    deployed_result = dataclasses.replace(result_3x4, qubits={**result_3x4.qubits, "q6": worse})
    start = tmp_path / "deployed.json"
    deployed_result.save(start)
    deployed = start.read_bytes()
    argv = command(files_3x4, "3x4", "--sweeps", "10", "--workers", "1", "--seed", "8",
                   "--start", str(start), "--free", "q6", "--radius", "1",
                   "--output", str(start), "--no-plot")
    assert cli.main(argv) == 1
    err = capsys.readouterr().err
    assert "--output would replace the start" in err and err.count("\n") == 1
    assert start.read_bytes() == deployed

    # With --force it is replaced, and the new file still holds the deployed allocation.
    assert cli.main([*argv, "--force"]) == 0
    r = AllocationResult.load(start)
    assert r.changed is not None and r.changed.qubits
    assert "q6" in r.changed.qubits
    assert r.changed.previous_qubits == {n: deployed_result.qubits[n] for n in r.changed.qubits}
    qubits, couplers = r.previous_allocation()
    assert qubits == deployed_result.qubits and couplers == deployed_result.couplers


# ------------------------------------------------------------ shape and data checks --
def test_qubits_outside_the_grid_are_an_error_naming_them(files_3x4, tmp_path, capsys):
    with pytest.raises(AllocationError, match=r"q9.*q12"):
        KA.load_chip(*files_3x4, (2, 4))
    assert cli.main(command(files_3x4, "2x4", "--output", str(tmp_path / "r.json"))) == 1
    assert "q9" in capsys.readouterr().err


def test_a_wrong_shape_and_other_data_are_said_in_the_result(tmp_path, sample_paths):
    # The sample chip transposed: 72 qubits, but their crosstalk partners are not neighbours.
    r = allocate(KA.load_chip(*sample_paths, "6x12"), **QUICK)
    assert any("transposed" in w for w in r.warnings)
    assert "WARNING" in r.summary()

    # A start made from other data files of the same shape.
    a = generate_chip(tmp_path / "a", "3x4", 1)
    b = generate_chip(tmp_path / "b", "3x4", 2)
    start = allocate(KA.load_chip(*a, (3, 4)), **QUICK)
    r = allocate(KA.load_chip(*b, (3, 4)), start=start, **QUICK)
    assert any("other data files" in w for w in r.warnings)
    assert r.data["qubit_data_sha256"] != start.data["qubit_data_sha256"]
    again = allocate(KA.load_chip(*a, (3, 4)), start=start, **QUICK)
    assert not any("other data files" in w for w in again.warnings)


# ----------------------------------------------------------------- API arguments --
@pytest.mark.parametrize("kwargs, error, message", [
    ({"sweeps": "4"}, TypeError, "sweeps must be a number"),
    ({"sweeps": 10**400}, AllocationError, "sweeps must be positive"),
    ({"sweeps": float("nan")}, AllocationError, "sweeps must be positive"),
    ({"time_budget": "1"}, TypeError, "the time budget must be a number"),
    ({"seed": 1.5}, TypeError, "the seed must be a whole number"),
    ({"seed": True}, TypeError, "the seed must be a whole number"),
    ({"workers": 10**6}, AllocationError, "workers must be at most 1024"),
    ({"free": 5}, TypeError, "free must be qubit names"),
    ({"free": [5], "start": "{start}"}, TypeError, "free must be qubit names"),
    ({"start": 3}, TypeError, "start must be an AllocationResult or the path"),
    ({"start": "{missing}"}, FileNotFoundError, "missing.json"),
    ({"start": "{dir}"}, IsADirectoryError, ""),
    ({"stop": 3}, TypeError, "stop must be a threading.Event"),
    ({"start": "{nan_coupler}"}, AllocationError, "the start's coupler 0 has the frequency nan"),
    ({"start": "{inf_qubit}"}, AllocationError, "the start's qubit q1 has the frequency inf"),
    ({"data": "q.json"}, TypeError, "data must be the chip's two file paths"),
], ids=["sweeps-str", "sweeps-huge", "sweeps-nan", "budget-str", "seed-float", "seed-bool",
        "workers-huge", "free-int", "free-int-list", "start-int", "start-missing", "start-dir",
        "stop-int", "start-nan-coupler", "start-inf-qubit", "data-str"])
def test_every_argument_of_allocate_is_checked_first(chip_3x4, result_3x4, tmp_path,
                                                     kwargs, error, message):
    result_3x4.save(tmp_path / "start.json")
    names = {"start": tmp_path / "start.json", "missing": tmp_path / "missing.json",
             "dir": tmp_path}
    starts = {"{nan_coupler}": dataclasses.replace(
                  result_3x4, couplers={**result_3x4.couplers, 0: float("nan")}),
              "{inf_qubit}": dataclasses.replace(
                  result_3x4, qubits={**result_3x4.qubits, "q1": float("inf")})}
    kwargs = {k: (starts.get(v) or v.format(**names)) if isinstance(v, str) and "{" in v else v
              for k, v in kwargs.items()}
    with pytest.raises(error, match=message.replace("(", r"\(") or None) as caught:
        allocate(chip_3x4, **kwargs)
    if error is TypeError:
        assert isinstance(caught.value, AllocationError)   # caught as either
    with pytest.raises(TypeError):
        allocate("chip.json")


def test_start_and_shape_take_the_forms_a_user_types(chip_3x4, files_3x4, result_3x4,
                                                     tmp_path):
    result_3x4.save(tmp_path / "start.json")
    by_path = allocate(chip_3x4, seed=4, start=str(tmp_path / "start.json"), free="q2,q7",
                       **QUICK)
    by_result = allocate(chip_3x4, seed=4, start=result_3x4, free=["q2", "q7"], **QUICK)
    assert by_path.qubits == by_result.qubits and by_path.changed.requested == ("q2", "q7")
    assert KA.load_chip(*files_3x4, "3x4").qubits[5].allow_freq == chip_3x4.qubits[5].allow_freq
    for shape, message in [("3x", "not ROWSxCOLS"), ((3, 0), "rows and columns must be 1"),
                           ((3.0, 4), "the shape must be"), ("99999x99999", "more than")]:
        with pytest.raises(AllocationError, match=message):
            KA.load_chip(*files_3x4, shape)


@pytest.mark.parametrize("which, error", [("missing", FileNotFoundError),
                                          ("dir", IsADirectoryError)])
def test_data_files_that_are_not_files(files_3x4, tmp_path, which, error):
    bad = str(tmp_path / "nope.json") if which == "missing" else str(tmp_path)
    with pytest.raises(error, match="nope.json" if which == "missing" else "directory"):
        KA.load_chip(bad, files_3x4[1], (3, 4))
    with pytest.raises(error):
        KA.load_chip(files_3x4[0], bad, (3, 4))


def test_many_workers_run_one_per_core_on_copies_made_when_needed(chip_3x4, monkeypatch):
    copies = []
    real_copy = parallel.copy.copy
    monkeypatch.setattr(parallel.copy, "copy", lambda c: copies.append(1) or real_copy(c))
    r = allocate(chip_3x4, sweeps=2, window=5, baseline_draws=0, workers=40)
    assert len(r.restarts) == 40 and r.ok
    assert len(copies) < parallel.thread_lanes(40) <= (os.cpu_count() or 1)


def test_the_command_and_the_api_agree(chip_3x4, files_3x4, tmp_path, sample_paths):
    assert cli.build_parser().get_default("workers") == \
        inspect.signature(allocate).parameters["workers"].default
    out = tmp_path / "r.json"
    assert cli.main(command(files_3x4, "3x4", "--sweeps", "10", "--seed", "6",
                            "--output", str(out), "--no-plot")) == 0
    by_command = AllocationResult.load(out)
    by_api = allocate(chip_3x4, seed=6, sweeps=10, window=30, baseline_draws=2)
    assert by_command.qubits == by_api.qubits and by_command.couplers == by_api.couplers
    assert by_command.losses == by_api.losses

    # The sample chip: the command's process-wide chip and the API's chip of its own.
    sample = allocate(KA.sample_chip(), seed=6, **QUICK)
    assert sample.sample_chip and "sample chip" in sample.summary()
    out = tmp_path / "s.json"
    # In a process of its own: the command loads the process-wide chip, this process's too.
    subprocess.run([sys.executable, "-m", "kestrine_allocator", "--seed", "6", "--sweeps", "20",
                    "--window", "30", "--baseline-draws", "2", "--workers", "1",
                    "--no-progress", "--output", str(out), "--no-plot"],
                   check=True, capture_output=True, timeout=120, cwd=tmp_path, env=ENV)
    by_command = json.loads(out.read_text())
    assert by_command["losses"]["random_baseline"] == sample.losses.random_baseline
    assert by_command["qubits"] == sample.qubits and by_command["sample_chip"]
