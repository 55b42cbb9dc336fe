"""data/make_sample_chip.py: the defaults, one-qubit-wide grids and the defect options.

Each chip is made by the generator's own code (in this process, without writing the
crosstalk table again: the table depends on the seed alone) or by the script itself,
loaded into a ChipError of its shape, and checked against what its options promise."""
import importlib.util
import json
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import KestrineCore as K

ROOT = Path(__file__).resolve().parent.parent
GENERATOR = ROOT / "data" / "make_sample_chip.py"
SEED = 7
GATE_OFFSET = 30.0
WINDOW = np.arange(-100.0, 101.0)      # the allocation program's default window
EVERYWHERE = np.arange(2000.0, 6001.0)  # wider than any qubit's tunable range

_spec = importlib.util.spec_from_file_location("make_sample_chip", GENERATOR)
gen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(gen)


def run_generator(directory: Path, shape: str, *options: str, seed: int = SEED):
    """The script itself, writing both files into directory."""
    directory.mkdir(parents=True, exist_ok=True)
    qubits, xtalk = directory / "qubits.json", directory / "xtalk.json"
    proc = subprocess.run([sys.executable, str(GENERATOR), "--shape", shape, "--seed", str(seed),
                           *options, "--qubit-data", str(qubits), "--xtalk-sim", str(xtalk)],
                          capture_output=True, text=True, timeout=300)
    return proc, qubits, xtalk


@pytest.fixture(scope="module")
def xtalk_sim(tmp_path_factory):
    path = tmp_path_factory.mktemp("table") / "xtalk.json"
    gen.write_table(gen.simulation_table(SEED), str(path))
    return path


def make_qubit_data(path: Path, shape: str, *options: str) -> str:
    """Writes the qubit-data file the script writes for these options; returns the lines
    it prints about the defects."""
    chip = gen.build(gen.parse_args(["--shape", shape, "--seed", str(SEED), *options]))
    gen.write_qubits(chip, str(path))
    return "\n".join(gen.describe(chip))


def load(shape: str, qubits: Path, xtalk: Path):
    rows, cols = (int(v) for v in shape.split("x"))
    chip = K.ChipError(rows, cols)
    chip.load_file(str(qubits), str(xtalk))
    return chip


def named(stdout: str, label: str) -> list[str]:
    """The names the generator printed on its line starting with `label`."""
    match = re.search(rf"^{re.escape(label)} \(\d+\): (.*)$", stdout, re.MULTILINE)
    return match.group(1).split() if match else []


def coupler_pairs(chip) -> list[tuple[int, int]]:
    n = chip.H * (chip.W - 1) + (chip.H - 1) * chip.W
    return [tuple(chip.from_coupler_idx_to_qubits(c)) for c in range(n)]


def coupler_name(chip, c) -> str:
    """As the generator names a coupler: its low-band qubit first."""
    pair = sorted(chip.from_coupler_idx_to_qubits(c),
                  key=lambda i: (chip.qubits[i].x + chip.qubits[i].y) % 2)
    return "-".join(f"q{i + 1}" for i in pair)


def idle_assignments(chip) -> list[list[float]]:
    """Every used qubit at its lowest, at its highest, and at a random allowed frequency."""
    allowed = [q.allow_freq for q in chip.qubits if q.used]
    rng = np.random.default_rng(1)
    return [[a[0] for a in allowed], [a[-1] for a in allowed],
            [a[rng.integers(len(a))] for a in allowed]]


def dead_couplers(chip, freqs) -> set[int]:
    """With these idle frequencies: the couplers between used qubits that the two-qubit
    model accepts nowhere in the window around their start; every other one must accept
    its start, 30 MHz below the lower idle frequency."""
    chip.assign_qubit_frequencies(freqs)
    pairs = coupler_pairs(chip)
    ev = K.TwoQubitEvaluator(chip, np.full(len(pairs), -1.0))
    dead = set()
    for c, (a, b) in enumerate(pairs):
        if not (chip.qubits[a].used and chip.qubits[b].used):
            continue
        start = min(chip.qubits[a].frequency, chip.qubits[b].frequency) - GATE_OFFSET
        deltas = ev.deltas(c, start + WINDOW)
        if np.isinf(deltas).all():
            dead.add(c)
        else:
            assert np.isfinite(deltas[len(WINDOW) // 2]), (c, start)
    return dead


def raising_pairs(chip) -> list[tuple[int, int]]:
    """(charged qubit, driven qubit) of every coefficient beyond the table's mu axis."""
    top = chip.mu_list[-1]
    return [(i, j) for i, q in enumerate(chip.qubits) if q.used
            for j, mu in enumerate(q.xy_crosstalk) if mu > top]


def raises(chip, freqs) -> bool:
    chip.assign_qubit_frequencies(freqs)
    try:
        K.single_err_model(chip, [], False)
    except RuntimeError as e:
        assert str(e) == "Interpolation value out of range."
        return True
    return False


@pytest.fixture(scope="module")
def plain_chips(tmp_path_factory):
    """The qubit entries of the chip without options, by shape."""
    cache = {}

    def entries(shape):
        if shape not in cache:
            path = tmp_path_factory.mktemp("plain") / "qubits.json"
            make_qubit_data(path, shape)
            cache[shape] = json.loads(path.read_text())
        return cache[shape]
    return entries


# shape, options, what the chip must show: missing qubits (a count or the names), dead
# couplers, allowed frequencies per qubit, qubits with one, a raising pair.
CASES = [
    ("12x1", [], {}),
    ("1x8", [], {}),
    ("3x3", ["--missing", "0.34"], {"missing": 3}),
    ("1x5", ["--missing", "q2,q5"], {"missing": ["q2", "q5"]}),
    ("3x3", ["--unusable-couplers", "0.25"], {"dead": 3}),
    ("4x1", ["--unusable-couplers", "0.34"], {"dead": 1}),
    ("1x5", ["--all-couplers-unusable"], {"dead": 4}),
    ("3x3", ["--missing", "q5", "--all-couplers-unusable"], {"missing": ["q5"], "dead": 8}),
    ("4x1", ["--allowed", "300"], {"allowed": 300}),
    ("1x5", ["--allowed", "800"], {"allowed": 800}),
    ("3x3", ["--single-allowed", "0.34"], {"single": 3}),
    ("3x3", ["--raising"], {"raising": True}),
    ("4x1", ["--raising"], {"raising": True}),
    ("4x4", ["--missing", "0.125", "--unusable-couplers", "0.2", "--single-allowed", "0.25",
             "--raising"], {"missing": 2, "dead": 5, "single": 4, "raising": True}),
]


@pytest.mark.parametrize("shape, options, expect", CASES,
                         ids=["-".join([s, *(o.lstrip("-") for o in opts)])
                              for s, opts, _ in CASES])
def test_chip_shows_what_its_options_promise(tmp_path, xtalk_sim, plain_chips, shape, options,
                                            expect):
    qubits = tmp_path / "qubits.json"
    printed = make_qubit_data(qubits, shape, *options)
    chip = load(shape, qubits, xtalk_sim)
    names = [f"q{i + 1}" for i in range(chip.H * chip.W)]

    unused = [names[i] for i, q in enumerate(chip.qubits) if not q.used]
    assert unused == named(printed, "missing qubits")
    missing = expect.get("missing", [])
    assert unused == missing if isinstance(missing, list) else len(unused) == missing

    used = [q for q in chip.qubits if q.used]
    counts = [len(q.allow_freq) for q in used]
    single = [names[i] for i, q in enumerate(chip.qubits) if q.used and len(q.allow_freq) == 1]
    assert single == named(printed, "qubits with one allowed frequency")
    assert len(single) == expect.get("single", 0)
    if "allowed" in expect:
        assert set(counts) - {1} == {expect["allowed"]}
    else:
        assert min(c for c in counts if c > 1) >= 10   # TLS holes may take most of a band

    # The same couplers are dead whatever the idle frequencies, and accept no gate
    # frequency at all.
    pairs = coupler_pairs(chip)
    deads = [dead_couplers(chip, freqs) for freqs in idle_assignments(chip)]
    assert deads[0] == deads[1] == deads[2] and len(deads[0]) == expect.get("dead", 0)
    assert [coupler_name(chip, c) for c in sorted(deads[0])] == named(printed,
                                                                       "unusable couplers")
    ev = K.TwoQubitEvaluator(chip, np.full(len(pairs), -1.0))
    for c in deads[0]:
        assert np.isinf(ev.deltas(c, EVERYWHERE)).all()

    # Some random allowed assignments raise, others do not; the pair decides which.
    found = raising_pairs(chip)
    assert len(found) == (1 if expect.get("raising") else 0)
    if found:
        allowed = [list(p.allow_freq) for p in used]
        rng = np.random.default_rng(3)
        outcomes = {raises(chip, [a[rng.integers(len(a))] for a in allowed]) for _ in range(40)}
        assert outcomes == {True, False}
        index = [i for i, p in enumerate(chip.qubits) if p.used]
        k, m = (index.index(i) for i in found[0])
        detunings = {fg - fq: (fq, fg) for fq in allowed[k] for fg in allowed[m]}
        inside = max(d for d in detunings if d <= 299.9999)
        outside = min(d for d in detunings if d > 299.9999)
        for detuning, expected in ((inside, True), (outside, False)):
            freqs = [a[0] for a in allowed]
            freqs[k], freqs[m] = detunings[detuning]
            assert raises(chip, freqs) == expected

    # Outside the allowed-count option, the defects leave every other qubit as the chip
    # without options has it.
    if "allowed" not in expect:
        plain = plain_chips(shape)
        written = json.loads(qubits.read_text())
        touched = set(single) | {names[i] for c in deads[0] for i in pairs[c]}
        touched |= {names[q] for q, _ in found}
        assert set(plain) - set(written) == set(unused)
        assert {n for n in written if written[n] != plain[n]} <= touched


def test_defaults_rewrite_the_committed_sample_chip(tmp_path):
    qubits, xtalk = tmp_path / "q.json", tmp_path / "x.json"
    subprocess.run([sys.executable, str(GENERATOR), "--qubit-data", str(qubits),
                    "--xtalk-sim", str(xtalk)], check=True, capture_output=True, timeout=120)
    assert qubits.read_bytes() == (ROOT / "data" / "sample_qubit_data.json").read_bytes()
    assert xtalk.read_bytes() == (ROOT / "data" / "sample_xtalk_sim.json").read_bytes()


def test_defects_are_the_same_on_every_run(tmp_path):
    options = ["--missing", "0.2", "--unusable-couplers", "0.2", "--single-allowed", "0.2",
               "--raising"]
    first, second = (run_generator(tmp_path / name, "3x4", *options) for name in "ab")
    assert first[0].returncode == second[0].returncode == 0
    assert first[0].stdout.replace(str(tmp_path / "a"), "") == \
        second[0].stdout.replace(str(tmp_path / "b"), "")
    assert first[1].read_bytes() == second[1].read_bytes()
    assert first[2].read_bytes() == second[2].read_bytes()


BAD_OPTIONS = [
    ("fraction-above-one", "3x3", ["--missing", "1.5"], 2, "neither a fraction from 0 to 1"),
    ("name-off-the-chip", "3x3", ["--missing", "q2,q10"], 2, "q10 is not on a 3 x 3 chip"),
    ("not-a-fraction", "3x3", ["--single-allowed", "half"], 2, "'half' is not a number"),
    ("negative-fraction", "3x3", ["--unusable-couplers", "-0.1"], 2, "not a fraction from 0"),
    ("too-many-allowed", "3x3", ["--allowed", "801"], 2, "from 1 to 800 allowed"),
    ("both-unusable-options", "3x3", ["--unusable-couplers", "0.5", "--all-couplers-unusable"],
     2, "not allowed with argument"),
    ("unreachable-share", "3x3", ["--unusable-couplers", "1"], 1,
     "--all-couplers-unusable"),
    ("raising-without-a-pair", "1x1", ["--raising"], 1, "--raising: no pair of neighbours"),
]


@pytest.mark.parametrize("shape, options, code, message", [c[1:] for c in BAD_OPTIONS],
                         ids=[c[0] for c in BAD_OPTIONS])
def test_bad_options_are_refused_and_write_nothing(tmp_path, shape, options, code, message):
    proc, qubits, xtalk = run_generator(tmp_path, shape, *options)
    assert proc.returncode == code and message in proc.stderr
    assert "Traceback" not in proc.stderr
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("shape, options, expect", CASES,
                         ids=["-".join([s, *(o.lstrip("-") for o in opts)])
                              for s, opts, _ in CASES])
def test_the_allocator_takes_every_such_chip_with_its_defaults(tmp_path, xtalk_sim, shape,
                                                               options, expect):
    """The allocation program with its default settings, on each chip of the options: it ends
    without an error, with every used qubit allocated, and names as unassigned exactly the
    couplers between used qubits that the two-qubit model accepts nowhere."""
    kestrine_allocator = pytest.importorskip("kestrine_allocator")
    qubits = tmp_path / "qubits.json"
    make_qubit_data(qubits, shape, *options)
    chip = load(shape, qubits, xtalk_sim)
    dead = dead_couplers(chip, idle_assignments(chip)[0])
    result = kestrine_allocator.allocate(chip)
    assert result.error is None
    assert len(result.qubits) == sum(q.used for q in chip.qubits)
    usable = {c for c, (a, b) in enumerate(coupler_pairs(chip))
              if chip.qubits[a].used and chip.qubits[b].used} - dead
    assert set(result.couplers) == usable
    assert set(result.unassigned_couplers) == dead
    if not usable:
        assert result.losses.two_qubit == 0.0
