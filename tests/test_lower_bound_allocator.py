"""The certified lower bound that allocate(bound=True) and --bound add to a result: below the
result's single-qubit loss (a full evaluation's, to the last bit), over exactly the domain the
search had (constraints, held qubits, minimum detunings), kept in the result file, shown in
the summary, the notebook view, the picture and the report, and ended by a stop."""
import math
import threading

import numpy as np
import pytest

import KestrineCore as K
import kestrine_allocator as KA
from conftest import generate_chip
from kestrine_allocator import AllocationError, AllocationResult, allocate, check_result, cli
from kestrine_allocator.bound import CLUSTERS
from kestrine_allocator.chip import AllocationTypeError
from kestrine_allocator.exports import usable_cores
from kestrine_allocator.parallel import thread_lanes
from kestrine_allocator.report import html_report

QUICK = {"sweeps": 30, "window": 40, "baseline_draws": 2, "workers": 1}
BOUNDED = {"bound": True, "bound_budget": 2.0}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return generate_chip(tmp_path_factory.mktemp("chip3x4"), "3x4", 11)


@pytest.fixture(scope="module")
def chip(files):
    return KA.load_chip(*files, (3, 4))


@pytest.fixture(scope="module")
def bounded(chip):
    return allocate(chip, seed=3, **BOUNDED, **QUICK)


def check_bound(chip, r):
    """r's bound lies below its single-qubit loss, which is the model's to the last bit, and
    its gap is the share of that loss above the bound."""
    b, loss = r.bound, r.losses.single_qubit
    assert b is not None and b.clusters in CLUSTERS and (b.iterations >= 1 or b.stopped)
    assert b.loss <= loss and b.gap == (loss - b.loss) / loss and 0 <= b.gap < 1
    rising = [y for _, y in b.history]
    assert rising == sorted(rising) and rising[-1] <= b.loss
    assert check_result(r, chip) == []


def test_the_bound_lies_below_the_loss_and_is_kept_and_shown(chip, bounded):
    layout = KA.Layout.of(chip)
    # The bound reads the chip and leaves the allocation assigned to it.
    assert [chip.qubits[i].frequency for i in layout.used] == list(bounded.qubits.values())
    check_bound(chip, bounded)
    assert bounded.ok and bounded.provenance["options"]["bound_budget"] == 2.0
    assert AllocationResult.from_json(bounded.to_json()) == bounded
    head = bounded.bound.headline()
    assert head.startswith(f"certified lower bound {bounded.bound.loss:.4e} (gap ")
    assert f"  {bounded.bound.describe()}" in bounded.summary().splitlines()
    assert head in bounded._repr_html_()
    assert head in KA.draw_allocation(bounded).get_suptitle()
    assert head in html_report(bounded)
    # Without a bound the file has no key for it.
    assert "bound" not in allocate(chip, seed=3, **QUICK).to_dict()


def test_a_pin_raises_the_bound_and_stays_below_the_pinned_loss(chip, bounded):
    # q1 pinned at its allowed frequency that costs most where the free result put the others.
    ev = K.SingleQubitEvaluator(chip, np.array(list(bounded.qubits.values())))
    allow = np.array(chip.qubits[0].allow_freq)
    cost = ev.deltas(0, allow)
    pin = float(allow[np.argmax(np.where(np.isfinite(cost), cost, -np.inf))])
    r = allocate(chip, seed=3, constraints={"pin": {"q1": pin}}, **BOUNDED, **QUICK)
    assert r.qubits["q1"] == pin
    check_bound(chip, r)
    assert r.bound.loss >= bounded.bound.loss


@pytest.fixture
def calls(monkeypatch):
    """What the module's bound is given at each call (it still computes it)."""
    seen = []
    real = K.single_qubit_lower_bound

    def spy(ev, candidates=None, **options):
        f = ev.frequencies
        seen.append({"candidates": [list(c) for c in candidates], "threads": options["threads"],
                     # q1 at q2's frequency breaks any minimum detuning set between them.
                     "excluded": not np.isfinite(ev.deltas(0, f[1:2])[0])})
        return real(ev, candidates, **options)

    monkeypatch.setattr(K, "single_qubit_lower_bound", spy)
    return seen


@pytest.mark.parametrize("case", ["pin-and-band", "re-allocation", "min-detuning"])
def test_the_bound_is_over_the_domain_the_search_had(chip, bounded, calls, case):
    layout = KA.Layout.of(chip)
    allow = {KA.qname(i): list(chip.qubits[i].allow_freq) for i in layout.used}
    expected = dict(allow)
    options = {}
    if case == "pin-and-band":
        low, high = allow["q2"][2], allow["q2"][5]
        options["constraints"] = {"pin": {"q1": allow["q1"][1]}, "forbid": [f"q2:{low}-{high}"]}
        expected["q1"] = [allow["q1"][1]]
        expected["q2"] = [f for f in allow["q2"] if not low <= f <= high]
    elif case == "re-allocation":
        options.update(start=bounded, free=["q6"], workers=2)
        expected = {n: a if n == "q6" else [bounded.qubits[n]] for n, a in allow.items()}
    else:
        options["constraints"] = {"min_detuning": 5.0}
    r = allocate(chip, seed=4, **BOUNDED, **{**QUICK, **options})
    assert r.ok, r.error
    lanes = thread_lanes(options.get("workers", 1))   # every core the restarts had
    assert calls == [{"candidates": list(expected.values()),
                      "threads": lanes * max(1, usable_cores() // lanes),
                      "excluded": case == "min-detuning"}]
    check_bound(chip, r)


@pytest.mark.parametrize("when", ["before-the-run", "while-it-rises"])
def test_a_stop_ends_the_bound_with_what_it_reached(chip, when):
    stop = threading.Event()
    if when == "before-the-run":
        stop.set()

    def log(line):
        if line.startswith("Certifying a lower bound"):
            stop.set()

    r = allocate(chip, seed=3, bound=True, bound_budget=600.0, stop=stop, log=log, **QUICK)
    if when == "before-the-run":
        assert r.interrupted is not None and r.bound is None
        assert "no certified lower bound: the run was stopped before it began" in r.notes
    else:
        assert r.interrupted is None
        check_bound(chip, r)
        assert r.bound.stopped or r.bound.converged


@pytest.mark.parametrize("kwargs, error, message", [
    ({"bound_budget": 0}, AllocationError, "the bound budget must be positive"),
    ({"bound_budget": -1.0}, AllocationError, "the bound budget must be positive"),
    ({"bound_budget": math.nan}, AllocationError, "the bound budget must be positive"),
    ({"bound_budget": math.inf}, AllocationError, "the bound budget must be positive"),
    ({"bound_budget": "2"}, AllocationTypeError, "the bound budget must be a number"),
    ({"bound_budget": True}, AllocationTypeError, "the bound budget must be a number"),
    ({"bound": "yes"}, AllocationTypeError, "bound must be True or False"),
    ({"bound": False, "bound_budget": 2.0}, AllocationError, "a bound budget needs bound=True"),
], ids=["zero", "negative", "nan", "inf", "text", "bool", "bound-not-bool", "budget-alone"])
def test_bad_bound_arguments_are_refused(chip, kwargs, error, message):
    with pytest.raises(error, match=message):
        allocate(chip, **{"bound": True, **kwargs}, **QUICK)


@pytest.mark.parametrize("flags, message", [
    (["--bound", "--bound-budget", "0"], "--bound-budget must be a positive number of seconds"),
    (["--bound", "--bound-budget", "nan"], "--bound-budget must be a positive number"),
    (["--bound-budget", "2"], "--bound-budget needs --bound"),
], ids=["zero", "nan", "without-bound"])
def test_bad_bound_flags_are_one_line(flags, message, capsys):
    with pytest.raises(SystemExit) as exit_:
        cli.main(flags)
    assert exit_.value.code == 2 and message in capsys.readouterr().err


def test_the_command_prints_and_writes_the_bound(files, tmp_path, capsys):
    argv = ["--shape", "3x4", "--qubit-data", files[0], "--xtalk-sim", files[1], "--seed", "3",
            "--sweeps", "30", "--window", "40", "--baseline-draws", "2", "--workers", "1",
            "--no-progress", "--bound", "--bound-budget", "2",
            "--output", str(tmp_path / "r.json"), "--plot", str(tmp_path / "r.png")]
    assert cli.main(argv) == 0
    r = AllocationResult.load(tmp_path / "r.json")
    assert r.bound is not None and (tmp_path / "r.png").is_file()
    assert f"  {r.bound.describe()}" in capsys.readouterr().out.splitlines()


@pytest.mark.parametrize("change, message", [
    ({"loss": 1.0}, "bound.loss: a lower bound of the single-qubit loss, 1.0, cannot exceed"),
    ({"gap": 0.5}, "bound.gap: must be the result's gap to the bound"),
    ({"clusters": "pentagons"}, "bound.clusters: \"pentagons\" is not a relaxation"),
    ({"iterations": -1}, "bound.iterations: must be a whole number from 0"),
    ({"history": [[0.1, "x"]]}, r"bound.history\[0\]\[1\]: must be a finite number"),
    ({"stopped": "no"}, "bound.stopped: must be true or false"),
], ids=["above-the-loss", "gap", "clusters", "iterations", "history", "stopped"])
def test_a_bound_that_cannot_be_is_refused_naming_the_field(bounded, change, message):
    doc = bounded.to_dict()
    doc["bound"] = {**doc["bound"], **change}
    with pytest.raises(AllocationError, match=message):
        AllocationResult.from_dict(doc)


def test_a_large_chip_is_bounded_region_by_region(chip, monkeypatch):
    # Four used qubits already count as a large chip here, in regions of 2 x 2 positions.
    monkeypatch.setattr(KA.bound, "REGION_QUBITS", 4)
    monkeypatch.setattr(KA.bound, "REGION_SIDE", 2)
    tiles = KA.bound.regions(chip)
    assert len(tiles) == 4 and sorted(np.concatenate(tiles)) == list(range(12))
    r = allocate(chip, seed=3, **BOUNDED, **QUICK)
    check_bound(chip, r)
