"""Pickling and copying chips: exact round trips, states of format version 1 read to the same
chip, and states that are not a chip's refused.

A chip's state is "KestrineChip", the format version (u32), the payload length (u64) and the
payload's CRC-32 (u32), all little-endian, then the payload. The module writes version 2 and
reads versions 1 and 2.
"""

import copy
import io
import json
import os
import pickle
import random
import struct
import zlib

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import KestrineCore as K

import chipdata
import v1_chips

HEADER = 28
EXAMPLES = int(os.environ.get("KESTRINE_HYPOTHESIS_EXAMPLES", "50"))
property_settings = settings(max_examples=EXAMPLES, deadline=None,
                             suppress_health_check=[HealthCheck.function_scoped_fixture,
                                                    HealthCheck.too_slow])
NOT_INITIALISED = "was not initialised: it was made by __new__ alone"


# ---------------------------------------------------------------- helpers


def bits(value):
    """A value with every float replaced by its exact text, NaN and -0.0 included."""
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, (list, tuple)):
        return [bits(v) for v in value]
    if isinstance(value, dict):
        return {k: bits(v) for k, v in value.items()}
    if isinstance(value, (K.InternalStateSingleQubit, K.InternalStateTwoQubit)):
        return {name: bits(getattr(value, name)) for name in dir(type(value))
                if not name.startswith("_")}
    return value


def outcome(call, *args):
    try:
        return "ok", bits(call(*args))
    except (ValueError, RuntimeError, IndexError) as exc:
        return type(exc).__name__, str(exc)


SINGLE_PARAMS = [0.0003, 2e-7, 1.5, 0.25, 12.0, 0.02, 0.4, 8.0]
TWO_PARAMS = [0.0005, 2e-7, 0.02, 1e-5, 0.01, 1.2, 9.0, 0.6, 11.0]


def assign(chip, seed):
    """Qubit frequencies drawn from each used qubit's allowed list (some left unassigned) and
    gate frequencies below each pair of qubits, the same for the same seed."""
    rng = random.Random(seed)
    freqs = [rng.choice(q.allow_freq) if q.used and q.allow_freq and rng.random() < 0.9 else -1.0
             for q in chip.qubits]
    chip.assign_qubit_frequencies_full(freqs)
    gates = []
    for k in range(2 * chip.H * chip.W - chip.H - chip.W):
        a, b = chip.from_coupler_idx_to_qubits(k)
        gates.append(min(freqs[a], freqs[b]) - rng.choice([20.0, 35.0, 300.0]))
    chip.assign_coupler_frequencies(gates)


def evaluations(chip):
    """Every model, plain and detailed, default and given parameters, on the frequencies the
    chip holds and on two assignments of its own."""
    results = []
    for seed in (None, 1, 2):
        if seed is not None:
            assign(chip, seed)
        for model, params in [(K.single_err_model, SINGLE_PARAMS), (K.twoq_err_model, TWO_PARAMS)]:
            for p in ([], params):
                for detailed in (False, True):
                    results.append(outcome(model, chip, p, detailed))
    return results


def make_state(payload, version=2):
    return (b"KestrineChip" + struct.pack("<IQI", version, len(payload), zlib.crc32(payload))
            + payload)


def version_of(state):
    return struct.unpack_from("<I", state, 12)[0]


def restate(state, payload):
    """A state of the same version as `state` with another payload."""
    return make_state(payload, version_of(state))


def restore(state):
    """ChipError.__new__ followed by __setstate__, as unpickling does."""
    chip = K.ChipError.__new__(K.ChipError)
    chip.__setstate__(state)
    return chip


def assert_refused(state, match="The chip state"):
    chip = K.ChipError.__new__(K.ChipError)
    with pytest.raises(ValueError, match=match):
        chip.__setstate__(state)
    # Nothing half-built: the object is still unconstructed.
    with pytest.raises(TypeError, match=NOT_INITIALISED):
        chip.H  # noqa: B018


# ---------------------------------------------------------------- chips


def failed_reload(loaded_chip, chip_files, tmp_path):
    """Loaded without q2 and q7, then a reload of all twelve qubits that finds no simulation
    file: qubit data that no assembly has seen, next to models of the first load."""
    chip = loaded_chip(3, 4, qubits=[n for n in range(1, 13) if n not in (2, 7)])
    qubit_path, _ = chip_files(3, 4, overrides={3: {"allow_freq": [4630.0, 4620.0],
                                                    "isolated_error": [0.002, 0.001]}})
    with pytest.raises(ValueError):
        chip.load_file(qubit_path, str(tmp_path / "missing.json"))
    return chip


def failed_assembly(loaded_chip, chip_files):
    """Loaded, then reloaded with a simulation file whose table is three rows short for the
    anharmonicity of q1..q12: the slice tables were dropped, the qubits keep the old ones."""
    chip = loaded_chip(3, 4, overrides={5: {"anharm": -210}})
    table = chip_files.error_table(range(-250, -149), [0.0, 0.001, 0.005, 0.01, 0.02, 0.05],
                                   range(-500, 301, 50))
    table[50] = table[50][:3]
    paths = chip_files(3, 4, overrides={5: {"anharm": -210}}, sim_overrides={"error_arr": table})
    with pytest.raises(RuntimeError):
        chip.load_file(*paths)
    return chip


CHIPS = ["sample-12x6", "3x4", "partial-12x6", "unloaded-2x3", "3x4-after-failed-reload",
         "3x4-after-failed-assembly"]


@pytest.fixture(params=CHIPS)
def chip(request, loaded_chip, chip_files, sample_paths, tmp_path, capfd):
    kind = request.param
    if kind == "sample-12x6":
        made = K.ChipError(12, 6)
        made.load_file(*sample_paths)
    elif kind == "3x4":
        made = loaded_chip(3, 4)
    elif kind == "partial-12x6":
        made = loaded_chip(12, 6, qubits=[n for n in range(1, 73) if n % 7 != 3])
    elif kind == "unloaded-2x3":
        made = K.ChipError(2, 3)
    elif kind == "3x4-after-failed-reload":
        made = failed_reload(loaded_chip, chip_files, tmp_path)
    else:
        made = failed_assembly(loaded_chip, chip_files)
    if made.H * made.W > 6:
        assign(made, 0)
    capfd.readouterr()
    return made


COPIES = {
    **{f"pickle-{p}": (lambda c, p=p: pickle.loads(pickle.dumps(c, protocol=p)))
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy": copy.copy,
    "deepcopy": copy.deepcopy,
    "deepcopy-in-a-list": lambda c: copy.deepcopy([c, c])[1],
}


# ---------------------------------------------------------------- round trips


@pytest.mark.parametrize("how", list(COPIES))
def test_copies_are_exact_and_independent(chip, chip_state, how):
    state = chip.__getstate__()
    visible = chip_state(chip)
    duplicate = COPIES[how](chip)
    assert type(duplicate) is K.ChipError and duplicate is not chip
    assert duplicate.__getstate__() == state
    assert chip_state(duplicate) == visible
    assert repr(duplicate) == repr(chip)
    # The copy evaluates as the original does, and assigning its frequencies leaves the
    # original as it was.
    assert evaluations(duplicate) == evaluations(chip)
    duplicate.initialize_all_qubits()
    assign(chip, 0)
    assign(duplicate, 5)
    assign(duplicate, 0)
    assert duplicate.__getstate__() == chip.__getstate__()


def test_copies_go_on_as_the_original(chip, capfd):
    """Flags and counters travel: assembling and evaluating again do the same on both."""
    duplicate = pickle.loads(pickle.dumps(chip))
    for target in (chip, duplicate):
        target.initialize_all_couplers()
    steps = [lambda c: c.assemble_nodes(), lambda c: c.assemble_couplers(),
             lambda c: c._assemble_node(0, 0), evaluations]
    for step in steps:
        assert outcome(step, duplicate) == outcome(step, chip)
        assert duplicate.__getstate__() == chip.__getstate__()
    capfd.readouterr()


def test_a_deep_copy_keeps_one_object_per_chip():
    chip = K.ChipError(1, 2)
    pair = copy.deepcopy({"a": chip, "b": chip})
    assert pair["a"] is pair["b"] and pair["a"] is not chip


def test_reloading_a_copy_leaves_the_original(loaded_chip, chip_files, chip_state):
    chip = loaded_chip(3, 4)
    before = chip.__getstate__()
    duplicate = copy.deepcopy(chip)
    duplicate.load_file(*chip_files(2, 2, overrides={1: {"anharm": -201}}))
    assert duplicate.__getstate__() != before
    assert chip.__getstate__() == before


def test_the_process_wide_chip_pickles_as_an_independent_chip(process_chip):
    process_chip.assign_qubit_frequencies_with_ranges([0.5] * 72)
    duplicate = pickle.loads(pickle.dumps(process_chip))
    assert duplicate is not K.Kestrine.get_chip() and repr(duplicate) == repr(process_chip)
    duplicate.assign_qubit_frequencies_with_ranges([0.25] * 72)
    assert process_chip.__getstate__() != duplicate.__getstate__()
    # The process-wide losses equal the models on the copy, to the last bit.
    positions = [i / 71 for i in range(72)]
    frequencies = [q.allow_freq[round((len(q.allow_freq) - 1) * p)]
                   for q, p in zip(duplicate.qubits, positions)]
    duplicate.assign_qubit_frequencies(frequencies)
    expected = K.single_err_model(duplicate, [], False)[0] / 72
    assert K.loss_single_qubit(frequencies) == expected
    assert K.loss_single_qubit_on_range(positions) == expected
    gates = [min(frequencies[a], frequencies[b]) - 30.0
             for a, b in map(duplicate.from_coupler_idx_to_qubits, range(126))]
    duplicate.assign_coupler_frequencies(gates)
    assert K.loss_two_qubit(gates) == K.twoq_err_model(duplicate, [], False)[0] / 126
    assert process_chip.__getstate__() == duplicate.__getstate__()


def test_the_state_is_the_same_whatever_the_chip_went_through(loaded_chip, chip_files):
    """One state per chip content: a chip loaded once and one loaded twice write the same bytes
    but for the step counter."""
    once = loaded_chip(3, 4)
    twice = loaded_chip(3, 4)
    twice.load_file(*chip_files(3, 4))
    a, b = once.__getstate__(), twice.__getstate__()
    assert len(a) == len(b)
    # The step counter is the last field of the payload.
    assert a[HEADER:-8] == b[HEADER:-8] and a[-8:] != b[-8:]


# ---------------------------------------------------------------- states that are not a chip's


V1_FIXTURE = json.loads(v1_chips.FIXTURE.read_text())


@pytest.fixture(scope="module", params=["version-2", "version-1"])
def small_state(request, tmp_path_factory):
    """The state of a 1 x 2 chip on the small simulation table, assembled and assigned: as this
    module writes it, and as the module that wrote version 1 did."""
    if request.param == "version-1":
        return v1_chips.decode_state(V1_FIXTURE["small-1x2"]["state"])
    chip = v1_chips.build("small-1x2", tmp_path_factory.mktemp("small"))
    return chip.__getstate__()


# ---------------------------------------------------------------- version 1


@pytest.mark.parametrize("name", v1_chips.NAMES)
def test_version_1_states_read_to_the_same_chip(name, tmp_path, chip_state, capfd):
    """A state written by the module of version 1 restores the chip this module builds from the
    same files, evaluating as that module evaluated it, breakdowns included; its crosstalk rows
    read as they did."""
    recorded = V1_FIXTURE[name]
    old = v1_chips.decode_state(recorded["state"])
    assert version_of(old) == 1
    restored = pickle.loads(pickle.dumps(restore(old)))
    rebuilt = v1_chips.build(name, tmp_path)
    capfd.readouterr()
    state = rebuilt.__getstate__()
    assert version_of(state) == 2
    assert restored.__getstate__() == state
    assert chip_state(restored) == chip_state(rebuilt)
    for chip in (restored, rebuilt):
        assert v1_chips.crosstalk_rows(chip) == recorded["xy_crosstalk"]
        summary = v1_chips.summary(v1_chips.outcomes(copy.deepcopy(chip)))
        assert summary == {"totals": recorded["totals"], "digest": recorded["digest"]}


@pytest.mark.parametrize("shape", [(1, 3), (4, 5)], ids=["1x3", "4x5"])
def test_version_2_is_compact(tmp_path, capfd, shape):
    """A qubit's record grows with the pairs its data names (a coefficient of 12 bytes, and a
    cell of 33 for a coefficient from 0.001), not with the chip."""
    H, W = shape
    sizes = []
    for named in ({}, {1: 0.0005}, {1: 0.02}, {1: 0.02, 2: 0.0}):
        entries = {b: chipdata.qubit(xtalk=named if b == 0 else {}) for b in range(H * W)}
        chip, _ = chipdata.load(tmp_path, H, W, entries)
        sizes.append(len(chip.__getstate__()))
    capfd.readouterr()
    assert [s - sizes[0] for s in sizes] == [0, 12, 12 + 33, 12 + 33]
    old = v1_chips.decode_state(V1_FIXTURE["every-pair-3x3"]["state"])
    assert len(restore(old).__getstate__()) < len(old) / 2


def test_every_truncation_is_refused(small_state):
    for n in range(len(small_state)):
        assert_refused(small_state[:n], "truncated" if n >= 12 else "The chip state")
    pickled = pickle.dumps(restore(small_state))
    for n in range(len(pickled)):
        with pytest.raises((pickle.UnpicklingError, EOFError, ValueError)):
            pickle.loads(pickled[:n])


@pytest.mark.parametrize(
    "edit, match",
    [
        (lambda s: b"kestrineChip" + s[12:], "does not start with"),
        (lambda s: s[:12] + struct.pack("<I", 3) + s[16:],
         "format version 3; this module reads versions 1 and 2"),
        (lambda s: s[:12] + struct.pack("<I", 0) + s[16:], "format version 0"),
        (lambda s: s + b"\0", "1 bytes after its end"),
        (lambda s: s[:16] + struct.pack("<Q", 2**64 - 1) + s[24:], "truncated"),
        (lambda s: s[:24] + bytes([s[24] ^ 1]) + s[25:], "checksum does not match"),
        (lambda s: s[:-1] + bytes([s[-1] ^ 0x80]), "checksum does not match"),
        (lambda s: restate(s, s[HEADER:] + b"\0"), "1 bytes are left after the last field"),
        (lambda s: restate(s, struct.pack("<ii", 0, 2) + s[HEADER + 8:]), "cannot exist"),
        (lambda s: restate(s, struct.pack("<ii", 2**31 - 1, 2**31 - 1) + s[HEADER + 8:]),
         "cannot exist"),
        (lambda s: restate(s, struct.pack("<ii", 2, 2) + s[HEADER + 8:]), "qubit count"),
    ],
    ids=["magic", "newer-version", "version-0", "extra-byte", "huge-length", "checksum",
         "payload-bit", "unread-payload", "no-columns", "too-many-qubits", "other-shape"],
)
def test_states_of_no_chip_are_refused(small_state, edit, match):
    assert_refused(edit(small_state), match)


@pytest.mark.parametrize("value", [2**64 - 1, 2**63, 2**32 - 1, 2**31, 1],
                         ids=["2**64-1", "2**63", "2**32-1", "2**31", "1"])
def test_every_field_overwritten_with_a_checksum_to_match(small_state, value):
    """Each eight payload bytes in turn replaced (every list length among them), with a checksum
    that matches: refused as corrupted, or a chip whose models raise only what they document.
    Nothing is allocated beyond what the bytes describe (no MemoryError)."""
    payload = small_state[HEADER:]
    word = struct.pack("<Q", value)
    loaded = 0
    for i in range(0, len(payload) - 7):
        state = restate(small_state, payload[:i] + word + payload[i + 8:])
        chip = K.ChipError.__new__(K.ChipError)
        try:
            chip.__setstate__(state)
        except ValueError as exc:
            assert "The chip state is corrupted" in str(exc)
            continue
        loaded += 1
        repr(chip)
        for model, detailed in [(K.single_err_model, True), (K.twoq_err_model, True)]:
            outcome(model, chip, [], detailed)
    assert loaded > 0  # doubles can take any value


@property_settings
@given(data=st.data())
def test_flipped_bytes_are_refused(small_state, data):
    """Whatever bytes change, the checksum (or the header checks) notices."""
    state = bytearray(small_state)
    positions = data.draw(st.lists(st.integers(0, len(state) - 1), min_size=1, max_size=8,
                                   unique=True))
    for i in positions:
        state[i] ^= data.draw(st.integers(1, 255))
    assert_refused(bytes(state))


@property_settings
@given(data=st.data())
def test_corrupted_pickles_never_give_a_usable_other_chip(small_state, data):
    """A pickle with changed bytes fails to load, or loads a chip equal to the original, or an
    object that is not a working chip."""
    pickled = bytearray(pickle.dumps(restore(small_state), protocol=data.draw(st.integers(0, 5))))
    for i in data.draw(st.lists(st.integers(0, len(pickled) - 1), min_size=1, max_size=4)):
        pickled[i] ^= data.draw(st.integers(1, 255))
    try:
        result = pickle.Unpickler(io.BytesIO(bytes(pickled))).load()
    except Exception:  # noqa: BLE001 - pickle's own errors vary with the byte changed
        return
    if isinstance(result, K.ChipError):
        try:
            state = result.__getstate__()
        except TypeError as exc:
            assert NOT_INITIALISED in str(exc)
        else:
            assert state == restore(small_state).__getstate__()


def newobj_pickle(*state):
    """A protocol-2 pickle of ChipError.__new__(ChipError), then __setstate__(state) if given."""
    pickled = b"\x80\x02cKestrineCore\nChipError\n)\x81"
    for value in state:
        pickled += pickle.dumps(value, protocol=2)[2:-1] + b"b"
    return pickled + b"."


@pytest.mark.parametrize(
    "state, error, match",
    [
        ((), TypeError, NOT_INITIALISED),
        ((b"not a state",), ValueError, "The chip state is not one"),
        (({"H": 2},), TypeError, "incompatible"),
        (((2, 3),), TypeError, "incompatible"),
    ],
    ids=["no-state", "other-bytes", "dict", "tuple"],
)
def test_pickles_without_the_chips_state(state, error, match):
    pickled = newobj_pickle(*state)
    if not state:
        chip = pickle.loads(pickled)
        with pytest.raises(error, match=match):
            K.single_err_model(chip, [], False)
    else:
        with pytest.raises(error, match=match):
            pickle.loads(pickled)


# Qubit 0 of the 1 x 2 chip names 0.02 for qubit 1: its coefficients (row size, count, qubit,
# value) and its one cell (resolved, count, qubit, mu, ...).
COEFFICIENTS = struct.pack("<iQid", 72, 1, 1, 0.02)
CELLS = struct.pack("<?Qid", True, 1, 1, 0.02)


@pytest.mark.parametrize(
    "found, replaced, match",
    [
        (COEFFICIENTS, struct.pack("<iQid", 73, 1, 1, 0.02), "xy_crosstalk size 73 is not one"),
        (COEFFICIENTS, struct.pack("<iQid", -1, 1, 1, 0.02), "xy_crosstalk size -1 is not one"),
        (COEFFICIENTS, struct.pack("<iQid", 72, 1, 72, 0.02), "xy_crosstalk qubit 72 is not"),
        (COEFFICIENTS, struct.pack("<iQid", 72, 1, -1, 0.02), "xy_crosstalk qubit -1 is not"),
        (CELLS, struct.pack("<?Qid", True, 1, 2, 0.02), "crosstalk cell qubit 2 is not"),
        (CELLS, struct.pack("<?Qid", True, 2**40, 1, 0.02), "crosstalk cells claims"),
    ],
    ids=["row-beyond-the-chip", "negative-row", "qubit-beyond-the-row", "negative-qubit",
         "cell-beyond-the-chip", "cell-count"],
)
def test_crosstalk_lists_of_no_chip_are_refused(tmp_path, capfd, found, replaced, match):
    state = v1_chips.build("small-1x2", tmp_path).__getstate__()
    capfd.readouterr()
    payload = state[HEADER:]
    assert payload.count(found) == 1
    assert_refused(make_state(payload.replace(found, replaced)), match)


def test_coefficients_out_of_order_are_refused(tmp_path, capfd):
    """Each list of qubits ascends strictly: the models walk them along the chip."""
    entries = {0: chipdata.qubit(xtalk={1: 0.02, 2: 0.03}), 1: chipdata.qubit(),
               2: chipdata.qubit()}
    chip, _ = chipdata.load(tmp_path, 1, 3, entries)
    capfd.readouterr()
    payload = chip.__getstate__()[HEADER:]
    for pack in ("<iQidid", "<?Qid"):
        found = (struct.pack(pack, 72, 2, 1, 0.02, 2, 0.03) if pack == "<iQidid"
                 else struct.pack(pack, True, 2, 1, 0.02))
        assert payload.count(found) == 1
    swapped = payload.replace(struct.pack("<iQidid", 72, 2, 1, 0.02, 2, 0.03),
                              struct.pack("<iQidid", 72, 2, 2, 0.03, 1, 0.02))
    assert_refused(make_state(swapped), "xy_crosstalk qubit 1 is not an index above the one")
    repeated = payload.replace(struct.pack("<iQidid", 72, 2, 1, 0.02, 2, 0.03),
                               struct.pack("<iQidid", 72, 2, 1, 0.02, 1, 0.03))
    assert_refused(make_state(repeated), "xy_crosstalk qubit 1 is not an index above the one")


def test_a_state_restores_only_an_unconstructed_chip(small_state):
    # pybind11 ignores a second construction of an object: the chip stays as it was.
    chip = K.ChipError(2, 2)
    before = chip.__getstate__()
    chip.__setstate__(small_state)
    assert chip.__getstate__() == before and (chip.H, chip.W) == (2, 2)


@pytest.mark.parametrize("obj", ["qubit", "instance", "single-state", "two-qubit-state"])
@pytest.mark.parametrize("protocol", range(pickle.HIGHEST_PROTOCOL + 1))
def test_other_objects_do_not_pickle(obj, protocol):
    chip = K.ChipError(1, 2)
    target = {
        "qubit": lambda: chip.qubits[0],
        "instance": K.Kestrine.get_instance,
        "single-state": lambda: K.single_err_model(chip, [], True)[1],
        "two-qubit-state": lambda: K.twoq_err_model(chip, [], True)[1],
    }[obj]()
    with pytest.raises(TypeError, match="cannot pickle 'KestrineCore"):
        pickle.dumps(target, protocol=protocol)
    with pytest.raises(TypeError, match="cannot pickle 'KestrineCore"):
        copy.copy(target)
