"""Constraints and the lab's model parameters: pinned qubits and forbidden bands are never broken
(checked against every qubit of the result), an infeasible set names the qubit and the rule,
constraints files and options say what is wrong, and the parameters reach every evaluation."""
import dataclasses
import json

import numpy as np
import pytest

import KestrineCore as K
import kestrine_allocator as KA
from conftest import generate_chip
from kestrine_allocator import AllocationError, AllocationResult, allocate, cli
from kestrine_allocator.constraints import (Band, Constraints, load_constraints, parse_band,
                                            parse_pins)

QUICK = {"sweeps": 20, "window": 30, "baseline_draws": 2, "workers": 1}
# The module's default parameter lists, as single_err_model and twoq_err_model read them.
SINGLE_DEFAULTS = [0.0002, 1e-7, 1.0, 0.3, 10.0, 0.01, 0.5, 10.0]
TWO_DEFAULTS = [0.0004, 1e-7, 0.01, 1e-5, 0.01, 1.0, 10.0, 0.7, 10.0]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return generate_chip(tmp_path_factory.mktemp("chip4x3"), "4x3", 3, "--missing", "q5")


@pytest.fixture(scope="module")
def chip(files):
    return KA.load_chip(*files, (4, 3))


@pytest.fixture(scope="module")
def free_run(chip):
    return allocate(chip, seed=2, **QUICK)


def allowed(chip, name):
    return list(chip.qubits[KA.qindex(name)].allow_freq)


def exact(chip, r, single=(), two=()):
    layout = KA.Layout.of(chip)
    freqs = [r.qubits[KA.qname(i)] for i in layout.used]
    chip.assign_qubit_frequencies(freqs)
    assert K.single_err_model(chip, list(single), False)[0] / len(freqs) == r.losses.single_qubit
    gates = [r.couplers.get(k, -1.0) for k in range(len(layout.pairs))]
    chip.assign_coupler_frequencies(gates)
    assert K.twoq_err_model(chip, list(two), False)[0] / len(gates) == r.losses.two_qubit


def test_pins_and_bands_are_never_broken(chip, free_run):
    # Pin q1 away from where it went freely; forbid a band around where q2 went, for all
    # qubits, and q3's own frequency for q3 alone.
    pin = next(f for f in allowed(chip, "q1") if f != free_run.qubits["q1"])
    band = Band(free_run.qubits["q2"] - 15, free_run.qubits["q2"] + 15)
    own = Band(free_run.qubits["q3"], free_run.qubits["q3"], ("q3",))
    rules = Constraints({"q1": pin}, (band, own))
    for seed in (1, 2, 3):
        r = allocate(chip, seed=seed, constraints=rules, **QUICK)
        assert r.ok and r.qubits["q1"] == pin
        for name, f in r.qubits.items():
            assert not band.low <= f <= band.high, name
        assert r.qubits["q3"] != own.low
        exact(chip, r)
    assert r.constraints["pins"] == {"q1": pin}
    assert AllocationResult.from_json(r.to_json()).constraints == r.constraints


def test_a_pin_at_the_start_holds_through_a_re_allocation(chip, free_run):
    r = allocate(chip, seed=4, start=free_run, constraints={"pin": {"q6": "start"}}, **QUICK)
    assert r.qubits["q6"] == free_run.qubits["q6"] and r.constraints["pins"]["q6"] == \
        free_run.qubits["q6"]


@pytest.mark.parametrize("rules, message", [
    ({"forbid": ["0-99999"]}, r"q1 has no frequency left: each of its \d+ allowed frequencies "
                              r"lies in the forbidden band 0-99999 MHz"),
    ({"pin": {"q2": 1234.5}}, "q2 is pinned at 1234.5 MHz, which is not one of its allowed"),
    ({"pin": {"q5": 4500}}, "q5 is not a used qubit of this 4 x 3 chip"),
    ({"pin": {"q2": "start"}}, "q2 is pinned at the start's frequency, but there is no start"),
    ({"forbid": [{"low": 5, "high": 4, "qubits": ["q1"]}]}, "low end 5 is above its high end 4"),
    ({"pin": {"x1": 4500}}, "'x1' is not a qubit name"),
    ({"forbid": ["48x0"]}, "is not LOW-HIGH"),
    ({"colour": "red"}, "unknown key 'colour'"),
    ({"single_params": [1.0, 2.0]}, "single_params: the model reads 8 parameters, got 2"),
], ids=["band-leaves-nothing", "pin-not-allowed", "pin-unused-qubit", "pin-start-without-start",
        "band-upside-down", "bad-name", "bad-band", "unknown-key", "short-params"])
def test_an_impossible_or_malformed_set_is_one_clear_error(chip, rules, message):
    with pytest.raises(AllocationError, match=message):
        allocate(chip, constraints=rules, **QUICK)


def test_a_pin_in_a_forbidden_band_is_infeasible(chip):
    f = allowed(chip, "q4")[0]
    with pytest.raises(AllocationError, match=f"q4 has no frequency left: its pin at {f:g} MHz"):
        allocate(chip, constraints={"pin": {"q4": f}, "forbid": [f"q4:{f - 1}-{f + 1}"]},
                 **QUICK)


@pytest.mark.parametrize("suffix, text, message", [
    (".toml", 'pin = { q1 = 4500\n', "not valid TOML"),
    (".json", '{"pin": {"q1": 4500},\n "forbid": [}', r"not valid JSON \(line 2"),
    (".json", '{"forbid": "4800-4820"}', "forbid must be a list of bands"),
], ids=["toml", "json", "forbid-not-a-list"])
def test_constraints_files_say_what_is_wrong(tmp_path, suffix, text, message):
    path = tmp_path / f"rules{suffix}"
    path.write_text(text)
    with pytest.raises(AllocationError, match=message):
        load_constraints(path)
    with pytest.raises(FileNotFoundError):
        load_constraints(tmp_path / "none.toml")


def test_the_command_takes_options_and_a_file(files, chip, free_run, tmp_path, capsys):
    q2 = free_run.qubits["q2"]
    rules = tmp_path / "rules.toml"
    rules.write_text(f'forbid = ["q2:{q2 - 2}-{q2 + 2}"]\n'
                     f"single_params = {json.dumps(SINGLE_DEFAULTS)}\n")
    pin = allowed(chip, "q1")[-1]
    out = tmp_path / "r.json"
    argv = ["--shape", "4x3", "--qubit-data", files[0], "--xtalk-sim", files[1], "--seed", "2",
            "--sweeps", "20", "--window", "30", "--baseline-draws", "2", "--workers", "1",
            "--no-progress", "--no-plot", "--output", str(out), "--constraints", str(rules),
            "--pin", f"q1={pin:g}", "--forbid", "1-2"]
    assert cli.main(argv) == 0
    r = AllocationResult.load(out)
    assert r.qubits["q1"] == pin and abs(r.qubits["q2"] - q2) > 2
    assert r.params == {"single_qubit": tuple(SINGLE_DEFAULTS)}
    assert "Constraints: pinned q1" in capsys.readouterr().out
    assert [parse_band("q2,q3:1-2")] == [Band(1.0, 2.0, ("q2", "q3"))]
    assert parse_pins("q3=4500,q7") == {"q3": 4500.0, "q7": None}


def test_the_labs_parameters_reach_every_evaluation(chip, free_run):
    # The defaults given explicitly change nothing, to the last bit.
    same = allocate(chip, seed=2, single_params=SINGLE_DEFAULTS, two_params=TWO_DEFAULTS,
                    **QUICK)
    assert same.qubits == free_run.qubits and same.losses == free_run.losses
    assert same.params == {"single_qubit": tuple(SINGLE_DEFAULTS),
                           "two_qubit": tuple(TWO_DEFAULTS)}
    # Other parameters: every loss reported is the models' with those parameters.
    single = [p * 3 for p in SINGLE_DEFAULTS]
    two = [p * 2 for p in TWO_DEFAULTS]
    r = allocate(chip, seed=2, single_params=single, two_params=two, **QUICK)
    exact(chip, r, single, two)
    assert r.losses.single_qubit != free_run.losses.single_qubit
    ev = K.SingleQubitEvaluator(chip, np.array(list(r.qubits.values())), single)
    assert ev.loss == r.losses.single_qubit


def neighbour_gaps(chip, r):
    """The smallest idle detuning between neighbours (nearest and next-nearest) and from a
    neighbour's second transition, over the result."""
    from kestrine_allocator.collisions import neighbour_pairs

    anharm = [q.anharm for q in chip.qubits]
    same = second = float("inf")
    for i, j, _ in neighbour_pairs(KA.Layout.of(chip).shape):
        a, b = r.qubits.get(KA.qname(i)), r.qubits.get(KA.qname(j))
        if a is None or b is None:
            continue
        same = min(same, abs(a - b))
        second = min(second, abs(a - (b + anharm[j])), abs(b - (a + anharm[i])))
    return same, second


@pytest.mark.parametrize("options", [
    {}, {"two_qubit_weight": 1.0}, {"workers": 2},
], ids=["plain", "weighted", "two-restarts"])
def test_minimum_detunings_are_never_broken(chip, free_run, options):
    same, second = neighbour_gaps(chip, free_run)
    gap = max(same + 5, 15.0)       # more than the free allocation keeps
    rules = {"min_detuning": gap, "min_anharmonic_detuning": 20.0}
    r = allocate(chip, seed=2, constraints=rules, **{**QUICK, **options})
    assert r.ok, r.error
    got_same, got_second = neighbour_gaps(chip, r)
    assert got_same >= gap and got_second >= 20.0
    exact(chip, r)
    assert r.constraints["min_detuning"] == gap

    # A re-allocation of two qubits keeps them too, from a start that keeps them.
    again = allocate(chip, seed=5, start=r, free=["q6", "q8"], radius=1, constraints=rules,
                     **QUICK)
    assert neighbour_gaps(chip, again)[0] >= gap


def test_impossible_detunings_name_a_qubit(chip):
    with pytest.raises(AllocationError, match=r"q\d+: the single-qubit model rejects or the "
                                              r"minimum detunings exclude each of its"):
        allocate(chip, constraints={"min_detuning": 3000}, **QUICK)


def test_the_evaluators_keep_exclusion_rows(chip):
    allow = [np.array(q.allow_freq) for q in chip.qubits if q.used]
    freqs = np.array([a[0] for a in allow])
    ev = K.SingleQubitEvaluator(chip, freqs)
    near = freqs[1] + np.array([-5.0, 0.0, 5.0, 50.0])
    ev.set_exclusions([[0, 1, 0.0, 10.0]])
    d = ev.deltas(0, near)
    assert np.isinf(d[:3]).all() and np.isfinite(d[3])
    ev.set_candidates(allow)
    for seed in range(5):
        ev.sweep(np.arange(len(allow)), 1e-2, seed)
        assert abs(ev.frequencies[0] - ev.frequencies[1]) >= 10
    ev.descend(1)
    assert abs(ev.frequencies[0] - ev.frequencies[1]) >= 10
    assert ev.loss == K.SingleQubitEvaluator(chip, ev.frequencies).loss
    for bad in ([[0, 0, 0.0, 1.0]], [[0, 99, 0.0, 1.0]], [[0, 1, 0.0, -1.0]], [[0, 1, 2.0]]):
        with pytest.raises(ValueError):
            ev.set_exclusions(np.array(bad))


def test_a_result_is_checked_with_its_own_parameters_and_constraints(chip, free_run):
    from kestrine_allocator import check_result

    single = [p * 3 for p in SINGLE_DEFAULTS]
    pin = allowed(chip, "q1")[1]
    r = allocate(chip, seed=2, single_params=single, constraints={"pin": {"q1": pin},
                 "min_detuning": 5.0}, **QUICK)
    loaded = AllocationResult.from_json(r.to_json())
    assert check_result(loaded, chip) == [] and check_result(free_run, chip) == []
    # Scored with the defaults instead, its loss would differ: the recorded parameters count.
    assert check_result(dataclasses.replace(loaded, params={}), chip)[0].startswith(
        "single-qubit loss")
    moved = dataclasses.replace(loaded, qubits={**loaded.qubits, "q1": allowed(chip, "q1")[0]})
    assert any("pinned at" in p for p in check_result(moved, chip))
    with pytest.raises(AllocationError, match="an allocation of a 4 x 3 chip"):
        check_result(loaded, K.ChipError(3, 4))
