"""The objective single-qubit + w x two-qubit loss: w = 0 is the allocation of old to the last bit,
w > 0 only lowers the objective from where the searches ended, exactly, inside the couplers'
windows and every constraint; the front runs one allocation per weight."""

import pytest

import KestrineCore as K
import kestrine_allocator as KA
from conftest import generate_chip
from kestrine_allocator import AllocationError, AllocationResult, allocate, cli
from kestrine_allocator.front import draw_front, pareto_front

QUICK = {"sweeps": 40, "window": 30, "baseline_draws": 0, "workers": 1}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return generate_chip(tmp_path_factory.mktemp("chip4x4"), "4x4", 5, "--missing", "q7")


@pytest.fixture(scope="module")
def chip(files):
    return KA.load_chip(*files, (4, 4))


@pytest.fixture(scope="module")
def plain(chip):
    return allocate(chip, seed=3, **QUICK)


def exact_inside_windows(chip, r, window):
    layout = KA.Layout.of(chip)
    freqs = [r.qubits[KA.qname(i)] for i in layout.used]
    chip.assign_qubit_frequencies(freqs)
    assert K.single_err_model(chip, [], False)[0] / len(freqs) == r.losses.single_qubit
    gates = [r.couplers.get(k, -1.0) for k in range(len(layout.pairs))]
    chip.assign_coupler_frequencies(gates)
    assert K.twoq_err_model(chip, [], False)[0] / len(gates) == r.losses.two_qubit
    for k, f in r.couplers.items():
        a, b = layout.pairs[k]
        centre = min(r.qubits[KA.qname(a)], r.qubits[KA.qname(b)]) - 30
        assert centre - window <= f <= centre + window
    for i, f in zip(layout.used, freqs):
        assert f in chip.qubits[i].allow_freq


def test_weight_zero_is_the_allocation_of_old(chip, plain):
    again = allocate(chip, seed=3, two_qubit_weight=0, **QUICK)
    assert again.qubits == plain.qubits and again.couplers == plain.couplers
    assert again.losses == plain.losses and again.two_qubit_weight == 0


@pytest.mark.parametrize("weight", [0.5, 3.0])
def test_a_weight_only_lowers_the_objective_exactly(chip, plain, weight):
    r = allocate(chip, seed=3, two_qubit_weight=weight, **QUICK)
    before = plain.losses.single_qubit + weight * plain.losses.two_qubit
    after = r.losses.single_qubit + weight * r.losses.two_qubit
    assert after <= before and r.two_qubit_weight == weight
    exact_inside_windows(chip, r, QUICK["window"])
    assert AllocationResult.from_json(r.to_json()).two_qubit_weight == weight


def test_a_weight_keeps_constraints_and_parameters(chip, plain):
    pin = chip.qubits[0].allow_freq[0]
    band = (plain.qubits["q2"] - 1, plain.qubits["q2"] + 1)
    r = allocate(chip, seed=3, two_qubit_weight=2.0,
                 constraints={"pin": {"q1": pin}, "forbid": [f"{band[0]}-{band[1]}"]},
                 **QUICK)
    assert r.qubits["q1"] == pin
    assert not any(band[0] <= f <= band[1] for f in r.qubits.values())
    exact_inside_windows(chip, r, QUICK["window"])


def test_the_front_runs_each_weight(chip, files, tmp_path):
    front = pareto_front(chip, [0, 1.5], seed=3, **QUICK)
    assert [r.two_qubit_weight for r in front] == [0.0, 1.5]
    assert front[0].qubits == allocate(chip, seed=3, **QUICK).qubits
    assert front[1].losses.two_qubit <= front[0].losses.two_qubit or \
        front[1].losses.single_qubit + 1.5 * front[1].losses.two_qubit <= \
        front[0].losses.single_qubit + 1.5 * front[0].losses.two_qubit
    assert len(draw_front(front).axes) == 1
    for bad, error in [([], AllocationError), ([1, 1], AllocationError),
                       ([-1], AllocationError), (["1"], TypeError)]:
        with pytest.raises(error):
            pareto_front(chip, bad, **QUICK)

    out = tmp_path / "r.json"
    argv = ["--shape", "4x4", "--qubit-data", files[0], "--xtalk-sim", files[1], "--seed", "3",
            "--sweeps", "40", "--window", "30", "--baseline-draws", "2", "--workers", "1",
            "--no-progress", "--output", str(out), "--plot", str(tmp_path / "r.png"),
            "--pareto", "0,1.5"]
    assert cli.main(argv) == 0
    assert AllocationResult.load(tmp_path / "r_w1.5.json").two_qubit_weight == 1.5
    assert AllocationResult.load(tmp_path / "r_w0.json").qubits == front[0].qubits
    assert (tmp_path / "r_front.png").read_bytes().startswith(b"\x89PNG")


@pytest.mark.parametrize("argv", [["--two-qubit-weight", "-1"], ["--two-qubit-weight", "nan"],
                                  ["--pareto", "0,1", "--two-qubit-weight", "1"],
                                  ["--pareto", "a,b"]])
def test_bad_weights_are_usage_errors(argv, capsys):
    with pytest.raises(SystemExit) as exit_:
        cli.main(argv)
    assert exit_.value.code == 2
    with pytest.raises(AllocationError, match="two_qubit_weight"):
        allocate(K.ChipError(1, 1), two_qubit_weight=float("inf"))
