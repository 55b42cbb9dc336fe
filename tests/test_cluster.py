"""One chip's idle-frequency search spread over a Dask cluster by strips
(kestrine_allocator.cluster): the workers' sub-chips score every move as the whole chip does, a
run on a LocalCluster of two worker processes is the local emulation's to the last bit,
constraints, re-allocations and stops hold, and what it cannot work with is refused. Small
generated chips with defects."""
import importlib.util
import logging
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import KestrineCore as K
import kestrine_allocator as KA
from kestrine_allocator import AllocationError, allocate, cli
from kestrine_allocator import cluster as C
from kestrine_allocator.constraints import Band, Constraints, exclusion_rows
from kestrine_allocator.search import accepted_evaluator
from test_allocator import check_allocation

GENERATOR = Path(__file__).resolve().parent.parent / "data" / "make_sample_chip.py"
HAVE_DASK = importlib.util.find_spec("distributed") is not None
needs_dask = pytest.mark.skipif(not HAVE_DASK, reason="dask.distributed is not installed")
RUN = {"sweeps": 40, "exchange": 7, "window": 40, "baseline_draws": 0, "workers": 1,
       "cluster_mode": "regions"}
# Neighbours at least 30 MHz apart: a rule between every pair of neighbours, those across the
# borders of the strips among them.
DETUNED = Constraints(min_detuning=30.0)


def chip_files(tmp, shape, seed, *extra):
    files = (tmp / f"{shape}_qubits.json", tmp / f"{shape}_xtalk.json")
    subprocess.run([sys.executable, str(GENERATOR), "--shape", shape, "--seed", str(seed),
                    "--qubit-data", str(files[0]), "--xtalk-sim", str(files[1]), *extra],
                   check=True, capture_output=True, timeout=120)
    return files


@pytest.fixture(scope="module")
def chips(tmp_path_factory):
    """A 6 x 24 chip (four strips: two workers' worth) and a 5 x 12 chip (two strips: one
    worker's), both with qubits missing, loaded by load_chip."""
    tmp = tmp_path_factory.mktemp("cluster_chips")
    wide = chip_files(tmp, "6x24", 4, "--missing", "0.08", "--unusable-couplers", "0.1")
    narrow = chip_files(tmp, "5x12", 9, "--missing", "0.1")
    return {"wide": (KA.load_chip(*wide, "6x24"), wide),
            "narrow": (KA.load_chip(*narrow, "5x12"), narrow)}


@pytest.fixture(scope="module")
def scheduler():
    from distributed import LocalCluster

    with LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                      dashboard_address=None, silence_logs=logging.ERROR) as cluster:
        yield cluster.scheduler_address


def documents(chip):
    return C.ChipDocuments.read(KA.chip.data_origin(chip), KA.Layout.of(chip))


def rules_of(chip):
    layout = KA.Layout.of(chip)
    return exclusion_rows(DETUNED, layout, [q.anharm for q in chip.qubits])


# ---------------------------------------------------------------- strips and sub-chips


@pytest.mark.parametrize("name, parts, strips", [
    ("wide", 2, 4), ("wide", 1, 2), ("wide", 3, 4), ("narrow", 2, 2)],
    ids=["wide-2", "wide-1", "wide-3-is-2", "narrow-2-is-1"])
def test_strips_of_one_parity_share_no_term(chips, name, parts, strips):
    chip, _ = chips[name]
    layout = KA.Layout.of(chip)
    plan = C.plan_strips(chip, parts, rows=rules_of(chip))
    assert len(plan.strips) == strips
    assert sorted(np.concatenate(plan.strips).tolist()) == list(range(len(layout.used)))
    columns = [{layout.used[k] % layout.shape[1] for k in idx} for idx in plan.strips]
    assert all(max(a) < min(b) for a, b in zip(columns, columns[1:]))   # whole columns
    strip_of = np.empty(len(layout.used), dtype=int)
    for s, idx in enumerate(plan.strips):
        strip_of[idx] = s
    for s, border in enumerate(plan.borders):
        assert set(strip_of[border] % 2) <= {1 - s % 2}
    ev = K.SingleQubitEvaluator(chip, np.full(len(layout.used), -1.0))
    ev.set_exclusions(rules_of(chip))
    assert list(K.RegionPlan(ev, list(plan.strips)).colours) == [s % 2 for s in range(strips)]


@pytest.mark.parametrize("name, parts, rules", [
    ("wide", 2, False), ("wide", 2, True), ("narrow", 1, False)],
    ids=["wide", "wide-min-detuning", "narrow"])
def test_sub_chips_score_every_move_as_the_whole_chip(chips, name, parts, rules):
    """For every qubit of a worker's strips and every allowed frequency, the worker's sub-chip
    gives the whole chip's deltas, bit for bit."""
    chip, _ = chips[name]
    layout = KA.Layout.of(chip)
    docs = documents(chip)
    rows = rules_of(chip) if rules else None
    plan = C.plan_strips(chip, parts, rows=rows)
    allow = [np.array(chip.qubits[i].allow_freq) for i in layout.used]
    rng = np.random.default_rng(3)
    whole, _, _ = accepted_evaluator(chip, layout.used, allow,
                                     np.array([a[rng.integers(len(a))] for a in allow]), rng,
                                     exclusions=rows)
    freqs = whole.frequencies
    for w in range(plan.parts):
        held = plan.held(w)
        sub = C.sub_chip(docs.sub_document(layout, held), docs.xtalk_sim, layout.shape)
        assert KA.Layout.of(sub).used == layout.used
        mine = np.full(len(freqs), -1.0)
        mine[held] = freqs[held]
        ev = K.SingleQubitEvaluator(sub, mine)
        if rows is not None:
            ev.set_exclusions(rows)
        for s in (2 * w, 2 * w + 1):
            for k in plan.strips[s]:
                assert np.array_equal(ev.deltas(k, allow[k]), whole.deltas(k, allow[k])), k


# ---------------------------------------------------------------- runs on a cluster


def emulated(monkeypatch, chip, **kwargs):
    """allocate with the strips' phases in this process (LocalStrips) instead of on the
    workers: everything else as on the cluster."""
    with monkeypatch.context() as m:
        m.setattr(C, "_phases_on", lambda client, chip, layout, docs, plan, workers, name:
                  C.LocalStrips(chip, plan))
        return allocate(chip, **kwargs)


def previous(chips, name, scheduler):
    chip, _ = chips[name]
    return allocate(chip, scheduler=scheduler, seed=2, **RUN)


CASES = {
    "wide": dict(seed=5, workers=2),
    "narrow": dict(seed=6),
    "constraints": dict(seed=7),   # q30 pinned, a band forbidden, neighbours 30 MHz apart
    "re-allocation": dict(seed=8, free=["q9", "q10", "q40"], radius=1),
}


@needs_dask
@pytest.mark.parametrize("case", list(CASES))
def test_a_run_on_the_cluster_is_the_local_emulation(chips, scheduler, monkeypatch, case):
    name = "narrow" if case == "narrow" else "wide"
    chip, _ = chips[name]
    kwargs = {**RUN, **CASES[case], "scheduler": scheduler}
    if case == "re-allocation":
        kwargs["start"] = previous(chips, name, scheduler)
    if case == "constraints":
        allow = chip.qubits[29].allow_freq
        pin = allow[len(allow) // 2]
        kwargs["constraints"] = Constraints(pins={"q30": pin}, bands=(Band(4400.0, 4420.0),),
                                            min_detuning=30.0)
    lines = []
    r = allocate(chip, log=lines.append, **kwargs)
    local = emulated(monkeypatch, chip, **kwargs)
    assert any("strips of columns" in line for line in lines), lines
    assert r.error is None and r.interrupted is None
    assert r.qubits == local.qubits and r.couplers == local.couplers
    assert r.losses == local.losses
    assert [x.single_qubit_trace for x in r.restarts] == \
        [x.single_qubit_trace for x in local.restarts]
    assert r.search == local.search
    assert r.provenance["options"]["cluster_mode"] == "regions"
    assert r.provenance["options"]["exchange"] == RUN["exchange"]
    used = KA.Layout.of(chip).used
    freqs = np.array([r.qubits[KA.chip.qname(i)] for i in used])
    assert K.SingleQubitEvaluator(chip, freqs).loss == r.losses.single_qubit
    if case in ("wide", "narrow"):
        check_allocation(chip, r)
    if case == "constraints":
        assert r.qubits["q30"] == pin
        assert not any(4400.0 <= f <= 4420.0 for f in r.qubits.values())
        plan = C.plan_strips(chip, 2, rows=rules_of(chip))
        strip_of = {int(k): s for s, idx in enumerate(plan.strips) for k in idx}
        across = [(int(a), int(b)) for a, b, _, _ in rules_of(chip)
                  if strip_of[int(a)] != strip_of[int(b)]]
        assert across
        assert all(abs(freqs[a] - freqs[b]) >= 30.0 for a, b in across)
    if case == "re-allocation":
        start = kwargs["start"]
        assert set(r.changed.qubits) <= set(r.changed.free)
        assert all(r.qubits[q] == start.qubits[q] for q in r.qubits if q not in r.changed.free)


@needs_dask
def test_a_stop_ends_the_workers_phases_within_a_step(chips, scheduler, monkeypatch):
    """Phases of 100,000 sweeps: the stop must reach the workers while they sweep."""
    chip, _ = chips["wide"]
    asked = threading.Event()
    sweep = C.ClusterStrips.sweep
    begun = []

    def sweep_and_ask(self, *args):
        asked.set()
        freqs, made = sweep(self, *args)
        begun.append(made)
        return freqs, made

    monkeypatch.setattr(C.ClusterStrips, "sweep", sweep_and_ask)
    r = allocate(chip, scheduler=scheduler, stop=asked,
                 **{**RUN, "sweeps": 1e7, "exchange": 100_000})
    assert r.interrupted == "idle-frequency search"
    assert begun[0] < 100_000 and r.search["sweeps"] <= begun[0]
    used = KA.Layout.of(chip).used
    freqs = np.array([r.qubits[KA.chip.qname(i)] for i in used])
    assert K.SingleQubitEvaluator(chip, freqs).loss == r.losses.single_qubit


# ---------------------------------------------------------------- refused


@pytest.mark.parametrize("kwargs, error, message", [
    (dict(cluster_mode=3), TypeError, "cluster_mode must be one of"),
    (dict(cluster_mode="fast"), AllocationError, "cluster_mode must be one of auto"),
    (dict(cluster_mode="regions", scheduler=None), AllocationError, "needs a scheduler"),
    (dict(exchange=0), AllocationError, "exchange must be at least 1"),
    (dict(exchange=2.5), TypeError, "exchange must be a whole number"),
    (dict(exchange=True), TypeError, "exchange must be a whole number"),
    (dict(cluster_mode="regions", chip="no files"), AllocationError,
     "this chip has none: load it with load_chip"),
], ids=["mode-type", "mode-value", "regions-without-scheduler", "exchange-0",
        "exchange-float", "exchange-bool", "no-data-files"])
def test_bad_arguments_are_refused(chips, kwargs, error, message):
    chip, files = chips["wide"]
    if kwargs.pop("chip", None) == "no files":
        chip = K.ChipError(6, 24)
        with KA.chip._stdout_to_devnull():
            chip.load_file(*map(str, files))
    kwargs = {"scheduler": "tcp://127.0.0.1:1", **kwargs}   # refused before it connects
    with pytest.raises(error, match=message):
        allocate(chip, **kwargs)


@needs_dask
def test_data_files_changed_since_the_load_are_refused(scheduler, tmp_path):
    files = chip_files(tmp_path, "4x10", 3)
    chip = KA.load_chip(*files, "4x10")
    files[0].write_text(files[0].read_text().replace("{", "{ ", 1))
    with pytest.raises(AllocationError, match="changed since the chip was loaded"):
        allocate(chip, scheduler=scheduler, **RUN)


@pytest.mark.parametrize("mode, used, scheduler, files, taken", [
    ("auto", C.CLUSTER_REGION_QUBITS, "tcp://h:1", True, "regions"),
    ("auto", C.CLUSTER_REGION_QUBITS - 1, "tcp://h:1", True, "restarts"),
    ("auto", C.CLUSTER_REGION_QUBITS, "tcp://h:1", False, "restarts"),
    ("auto", C.CLUSTER_REGION_QUBITS, None, True, "restarts"),
    ("regions", 10, "tcp://h:1", True, "regions"),
    ("restarts", 10**6, "tcp://h:1", True, "restarts"),
])
def test_the_mode_auto_takes(mode, used, scheduler, files, taken):
    assert C.resolve_mode(mode, used, scheduler, files) == taken


def test_the_command_passes_the_mode_and_the_phases_on(chips, monkeypatch, tmp_path, capsys):
    _, files = chips["wide"]
    seen = {}

    def record(chip, **kwargs):
        seen.update(kwargs)
        raise AllocationError("recorded")

    monkeypatch.setattr(cli, "allocate", record)
    status = cli.main(["--qubit-data", str(files[0]), "--xtalk-sim", str(files[1]),
                       "--shape", "6x24", "--scheduler", "tcp://127.0.0.1:1",
                       "--cluster-mode", "regions", "--exchange", "5", "--no-plot",
                       "--output", str(tmp_path / "out.json")])
    assert status == 1 and "recorded" in capsys.readouterr().err
    assert (seen["cluster_mode"], seen["exchange"]) == ("regions", 5)


@pytest.mark.parametrize("argv, message", [
    (["--cluster-mode", "regions"], "--cluster-mode regions needs --scheduler"),
    (["--exchange", "0", "--scheduler", "tcp://h:1"], "--exchange must be from 1"),
    (["--cluster-mode", "strips"], "invalid choice: 'strips'"),
])
def test_the_command_refuses_bad_cluster_options(argv, message, capsys):
    with pytest.raises(SystemExit):
        cli.parse_args(argv)
    assert message in capsys.readouterr().err
