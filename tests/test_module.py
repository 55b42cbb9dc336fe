import gc
import json
import re
import subprocess
import sys
from pathlib import Path

import pytest

import KestrineCore as K

DOC = "rapidjson::"  # the parsed-document type, which has no Python class

# Every class member in registration order: (name, property type) or (name, args, result); an
# argument with a name is written "name: type".
MEMBERS = {
    "ChipQubit": [
        ("used", "bool"),
        ("x", "int"),
        ("y", "int"),
        ("frequency", "float"),
        ("t_sq", "float"),
        ("anharm", "float"),
        ("allow_freq", "List[float]"),
        ("allow_freq_int", "List[int]"),
        ("ac_spectrum", "AcSpectrumParam"),
        ("t1_freq", "List[float]"),
        ("t1_t1", "List[float]"),
        ("xy_crosstalk", "List[float]"),
        ("model", "NodeErrorModel"),
        ("assign_frequency", ["float"], "None"),
        ("assign_frequency_on_range", ["float"], "None"),
    ],
    "ChipCoupler": [
        ("used", "bool"),
        ("qubit1", "int"),
        ("qubit2", "int"),
        ("coupler_id", "int"),
        ("neighbor_couplers", "List[int]"),
        ("t_twoq", "float"),
        ("frequency", "float"),
        ("model", "CouplerErrorModel"),
        ("assign_frequency", ["float"], "None"),
    ],
    "ChipError": [
        ("__init__", ["int", "int"], "None"),
        ("H", "int"),
        ("W", "int"),
        ("qubits", "List[KestrineCore.ChipQubit]"),
        ("n_available_qubits", "int"),
        ("xy_crosstalk", "List[List[float]]"),
        ("error_arr", "List[List[List[float]]]"),
        ("alpha_list", "List[float]"),
        ("mu_list", "List[float]"),
        ("detune_list", "List[float]"),
        ("qubit_name_idx", ["int", "int"], "int"),
        ("qubit_idx", ["int", "int"], "int"),
        ("qubit_idx_to_pos", ["int"], "Tuple[int, int]"),
        ("check_available_qubit_pos", ["int", "int"], "bool"),
        ("get_neighbors", ["int", "int"], "List[Tuple[int, int]]"),
        ("get_neighbors_distance_sqrt2", ["int", "int"], "List[Tuple[int, int]]"),
        ("get_neighbors_distance_2", ["int", "int"], "List[Tuple[int, int]]"),
        ("get_distance", ["int", "int"], "int"),
        ("load_file", ["str", "str"], "None"),
        ("_read_file_to_json", ["str", DOC], "None"),
        ("_load_qubit_data", [DOC], "None"),
        ("_load_xy_crosstalk_sim_data", [DOC], "None"),
        ("assemble_nodes", [], "None"),
        ("_assemble_node", ["int", "int"], "None"),
        ("from_qubits_to_coupler_idx", ["int", "int"], "int"),
        ("from_coupler_idx_to_qubits", ["int"], "Tuple[int, int]"),
        ("check_available_coupler_pos", ["int", "int", "int"], "bool"),
        ("coupler_pos_to_coupler_id", ["int", "int", "int"], "int"),
        ("get_neighbor_couplers", ["int"], "List[int]"),
        ("assemble_couplers", [], "None"),
        ("_assemble_coupler", ["int"], "None"),
        ("initialize_all_qubits", [], "None"),
        ("list_all_unallocated_qubits", [], "List[Tuple[int, int]]"),
        ("list_all_allocated_qubits", [], "List[Tuple[int, int]]"),
        ("assign_qubit_frequencies", ["List[float]"], "None"),
        ("assign_qubit_frequencies_full", ["List[float]"], "None"),
        ("assign_qubit_frequencies_with_ranges", ["List[float]"], "None"),
        ("assign_qubit_frequencies_by_idx_dict", ["Dict[int, float]"], "None"),
        ("assign_qubit_frequencies_by_pair_dict", ["Dict[Tuple[int, int], float]"], "None"),
        ("list_qubit_freq_ranges", [], "List[Tuple[float, float]]"),
        ("initialize_all_couplers", [], "None"),
        ("list_all_unallocated_couplers", [], "List[int]"),
        ("list_all_allocated_couplers", [], "List[int]"),
        ("assign_coupler_frequencies", ["List[float]"], "None"),
        ("assign_coupler_frequencies_by_idx_dict", ["Dict[int, float]"], "None"),
        (
            "assign_coupler_frequencies_by_pair_dict",
            ["Dict[Tuple[Tuple[int, int], Tuple[int, int]], float]"],
            "None",
        ),
        ("load_data", ["qubit_data: str", "xtalk_sim: str"], "None"),
    ],
    "Kestrine": [
        ("get_instance", None, "KestrineCore.Kestrine"),
        ("get_chip", None, "KestrineCore.ChipError"),
    ],
    "InternalStateSingleQubit": [
        ("isolated_err", "float"),
        ("XTalk_err", "float"),
        ("Residual_err", "float"),
        ("allocate_fail_err", "float"),
        ("isolated_err_list", "List[float]"),
        ("qubit_err_list", "List[float]"),
        ("XTalk_err_list", "List[Dict[int, float]]"),
        ("NN_residual_err_list", "List[Dict[int, float]]"),
        ("NNN_residual_err_list", "List[Dict[int, float]]"),
        ("allocate_fail_err_list", "List[float]"),
    ],
    "InternalStateTwoQubit": [
        ("T1_err", "float"),
        ("T2_err", "float"),
        ("coupler_err_list", "List[float]"),
        ("pulse_distortion_err", "float"),
        ("XTalk_spectator", "float"),
        ("XTalk_parallel", "float"),
        ("T1_err_list", "List[float]"),
        ("T2_err_list", "List[float]"),
        ("pulse_distortion_err_list", "List[float]"),
        ("XTalk_parallel_err_list", "List[float]"),
        ("XTalk_spectator_err_list", "List[float]"),
    ],
}

# The module's own attributes in registration order, functions with their signatures.
MODULE_ATTRIBUTES = [
    ("ChipQubit", None),
    ("ChipCoupler", None),
    ("ChipError", None),
    ("Kestrine", None),
    (
        "single_err_model",
        "(arg0: KestrineCore.ChipError, arg1: List[float], arg2: bool)"
        " -> Tuple[float, model_v1::InternalStateSingleQubit]",
    ),
    ("loss_single_qubit", "(arg0: List[float]) -> float"),
    ("loss_single_qubit_on_range", "(arg0: List[float]) -> float"),
    ("random_loss_single_qubit", "() -> float"),
    ("random_allow_freq_loss_single_qubit", "() -> float"),
    (
        "twoq_err_model",
        "(arg0: KestrineCore.ChipError, arg1: List[float], arg2: bool)"
        " -> Tuple[float, model_v1::InternalStateTwoQubit]",
    ),
    ("loss_two_qubit", "(arg0: List[float]) -> float"),
    ("InternalStateSingleQubit", None),
    ("InternalStateTwoQubit", None),
    ("set_profiler_enabled", "(arg0: bool) -> None"),
    ("profiler_enabled", "() -> bool"),
    ("profiler_report", "() -> Dict[str, Tuple[int, float]]"),
]

# Additions beyond the interface, registered after its names.
ADDED_ATTRIBUTES = [
    "SingleQubitEvaluator",
    "TwoQubitEvaluator",
    "single_qubit_losses",
    "two_qubit_losses",
    "seed_random_losses",
    "simd_paths",
    "simd_path",
    "set_simd_path",
    "StopToken",
    "LowerBoundState",
    "LowerBound",
    "single_qubit_lower_bound",
    "RegionPlan",
]


def own_members(cls):
    """Names registered on the class itself, in registration order."""
    return [
        name
        for name in cls.__dict__
        if not name.startswith("_pybind11_")
        and (name == "__init__" and cls is K.ChipError or not name.startswith("__"))
    ]


def first_line(obj):
    return obj.__doc__.splitlines()[0]


def expected_signature(cls_name, member):
    """The generated signature line of a member, as a regular expression."""
    if len(member) == 2:
        name, type_ = member
        return re.escape(f"(self: KestrineCore.{cls_name}) -> {type_}")
    name, args, result = member
    if args is None:  # a class-level function without arguments
        return re.escape(f"{name}() -> {result}")
    parts = [re.escape(f"self: KestrineCore.{cls_name}")]
    for i, arg in enumerate(args):
        if ": " in arg:
            parts.append(re.escape(arg))
            continue
        parts.append(re.escape(f"arg{i}: ") + (r"rapidjson::\S.*" if arg == DOC else re.escape(arg)))
    return re.escape(f"{name}(") + re.escape(", ").join(parts) + re.escape(f") -> {result}")


def signature_line(cls, member):
    attr = cls.__dict__[member[0]]
    return first_line(attr.fget if isinstance(attr, property) else getattr(cls, member[0]))


def test_module_docstring():
    assert K.__doc__ == "[Module KestrineCore]"


def test_module_attributes_in_registration_order():
    names = [name for name in K.__dict__ if not name.startswith("__")]
    assert names == [name for name, _ in MODULE_ATTRIBUTES] + ADDED_ATTRIBUTES


@pytest.mark.parametrize(
    "name, signature",
    [a for a in MODULE_ATTRIBUTES if a[1]],
    ids=[a[0] for a in MODULE_ATTRIBUTES if a[1]],
)
def test_module_function_signature(name, signature):
    assert first_line(getattr(K, name)) == name + signature


@pytest.mark.parametrize("cls_name", list(MEMBERS))
def test_class_members_in_registration_order(cls_name):
    cls = getattr(K, cls_name)
    assert own_members(cls) == [member[0] for member in MEMBERS[cls_name]]
    assert cls.__module__ == "KestrineCore"


@pytest.mark.parametrize(
    "cls_name, member",
    [(c, m) for c, members in MEMBERS.items() for m in members],
    ids=[f"{c}.{m[0]}" for c, members in MEMBERS.items() for m in members],
)
def test_member_signature(cls_name, member):
    cls = getattr(K, cls_name)
    assert re.fullmatch(expected_signature(cls_name, member), signature_line(cls, member))


@pytest.mark.parametrize(
    "cls_name, name",
    [(c, m[0]) for c, members in MEMBERS.items() for m in members if len(m) == 2],
    ids=[f"{c}.{m[0]}" for c, members in MEMBERS.items() for m in members if len(m) == 2],
)
def test_every_property_is_read_only(cls_name, name):
    assert getattr(K, cls_name).__dict__[name].fset is None


def test_assigning_a_property_raises_attribute_error(fresh_chip):
    chip = fresh_chip(2, 2)
    _, state = K.single_err_model(chip, [], False)
    for obj, name, value in [
        (chip.qubits[0], "frequency", 1.0),
        (chip.qubits[0], "used", True),
        (chip.qubits[0], "allow_freq", [1.0]),
        (chip, "H", 3),
        (chip, "qubits", []),
        (state, "isolated_err", 1.0),
    ]:
        with pytest.raises(AttributeError):
            setattr(obj, name, value)
    assert chip.qubits[0].frequency == 0.0 and chip.H == 2


@pytest.mark.parametrize(
    "cls_name",
    ["ChipQubit", "ChipCoupler", "Kestrine", "InternalStateSingleQubit", "InternalStateTwoQubit"],
)
def test_classes_without_constructor(cls_name):
    with pytest.raises(TypeError, match=re.escape(f"KestrineCore.{cls_name}: No constructor defined!")):
        getattr(K, cls_name)()


def test_process_wide_chip_is_one_object(process_chip):
    a = K.Kestrine.get_chip()
    b = K.Kestrine.get_chip()
    assert a is b is process_chip
    assert K.Kestrine.get_instance() is K.Kestrine.get_instance()
    a.qubits[3].assign_frequency(4321.0)
    assert b.qubits[3].frequency == 4321.0
    assert (a.H, a.W, len(a.qubits)) == (12, 6, 72)


def test_get_chip_through_an_instance_is_a_type_error():
    with pytest.raises(TypeError, match="incompatible function arguments"):
        K.Kestrine.get_instance().get_chip()
    with pytest.raises(TypeError, match="incompatible function arguments"):
        K.Kestrine.get_instance().get_instance()


def test_new_chip_is_independent_of_the_process_wide_chip(process_chip):
    before = [q.frequency for q in process_chip.qubits]
    other = K.ChipError(3, 4)
    other.assign_qubit_frequencies_full([float(i) for i in range(12)])
    other.qubits[0].assign_frequency(99.0)
    assert [q.frequency for q in process_chip.qubits] == before
    assert [q.frequency for q in other.qubits] == [99.0] + [float(i) for i in range(1, 12)]


def test_process_wide_chip_before_any_load():
    # A fresh interpreter: other tests load into the process-wide chip.
    code = """if True:
        import json, KestrineCore as K
        enabled, report = K.profiler_enabled(), K.profiler_report()
        chip = K.Kestrine.get_chip()
        q = chip.qubits[71]
        print(json.dumps({
            "profiler": [enabled, report],
            "shape": [chip.H, chip.W, len(chip.qubits), chip.n_available_qubits],
            "used": [q.used for q in chip.qubits],
            "record": [q.x, q.y, q.frequency, q.t_sq, q.anharm, q.allow_freq, q.allow_freq_int,
                       q.t1_freq, q.t1_t1, q.xy_crosstalk],
            "chip_lists": [chip.xy_crosstalk, chip.error_arr, chip.alpha_list, chip.mu_list,
                           chip.detune_list],
            "couplers": [chip.list_all_unallocated_couplers(), chip.list_all_allocated_couplers()],
        }))
    """
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    state = json.loads(out.stdout)
    assert state == {
        "profiler": [True, {}],
        "shape": [12, 6, 72, 0],
        "used": [False] * 72,
        "record": [0, 0, 0.0, 0.0, 0.0, [], [], [], [], []],
        "chip_lists": [[], [], [], [], []],
        "couplers": [[], []],
    }


def test_qubit_views_are_live_and_keep_the_chip_alive(loaded_chip):
    chip = loaded_chip(2, 3)
    view = chip.qubits[4]
    view.assign_frequency(4444.5)
    assert chip.qubits[4].frequency == 4444.5
    assert chip.list_all_allocated_qubits() == [(1, 1)]
    allow_freq = chip.qubits[4].allow_freq
    del chip
    gc.collect()
    assert (view.x, view.y, view.used, view.frequency) == (1, 1, True, 4444.5)
    assert view.allow_freq == allow_freq


def test_lists_are_fresh_copies(loaded_chip):
    chip = loaded_chip(2, 2)
    q = chip.qubits[0]
    allow_freq = q.allow_freq
    allow_freq.append(1.0)
    allow_freq[0] = -7.0
    assert q.allow_freq == [float(f) for f in range(4400, 4601, 10)]
    assert q.allow_freq is not q.allow_freq
    alpha = chip.alpha_list
    alpha.clear()
    assert len(chip.alpha_list) == 101
    qubits = chip.qubits
    qubits.pop()
    assert len(chip.qubits) == 4 and chip.qubits is not chip.qubits


@pytest.mark.parametrize(
    "name, record_type", [("ac_spectrum", "AcSpectrumParam"), ("model", "NodeErrorModel")]
)
def test_records_without_python_class_cannot_be_read(fresh_chip, name, record_type):
    q = fresh_chip(1, 1).qubits[0]
    text = (
        "Unable to convert function return value to a Python type! The signature was\n\t"
        f"(self: KestrineCore.ChipQubit) -> {record_type}"
    )
    with pytest.raises(TypeError, match=re.escape(text)) as excinfo:
        getattr(q, name)
    cause = excinfo.value.__cause__
    assert isinstance(cause, TypeError) and str(cause) == f"Unregistered type : {record_type}"


@pytest.mark.parametrize(
    "name, args",
    [
        ("_read_file_to_json", ("data/sample_qubit_data.json", {})),
        ("_read_file_to_json", ("data/sample_qubit_data.json", None)),
        ("_load_qubit_data", ({},)),
        ("_load_qubit_data", (None,)),
        ("_load_xy_crosstalk_sim_data", ({"alpha_list": []},)),
        ("_load_xy_crosstalk_sim_data", ("{}",)),
    ],
)
def test_loader_steps_cannot_be_called_from_python(fresh_chip, name, args):
    chip = fresh_chip(2, 2)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(chip, name)(*args)
    assert [q.used for q in chip.qubits] == [False] * 4 and chip.alpha_list == []


# ---------------------------------------------------------------- foreign `self`

DUMMY = {"int": 1, "float": 1.0, "bool": False, "str": "x"}


def parameter_types(signature):
    """The type of each parameter of a generated signature line, defaults left out."""
    inner = signature[signature.index("(") + 1 : signature.rindex(") ->")]
    params, depth, start = [], 0, 0
    for i, ch in enumerate(inner):
        depth += ch in "[<" and 1 or ch in "]>" and -1 or 0
        if ch == "," and depth == 0:
            params.append(inner[start:i].strip())
            start = i + 1
    params.append(inner[start:].strip())
    if "*" in params:
        params = params[: params.index("*")]  # keyword-only ones keep their defaults
    return [p.split(": ", 1)[1].split(" = ")[0] for p in params if p]


def dummy(type_):
    """A well-typed placeholder argument of a type."""
    if type_ in DUMMY:
        return DUMMY[type_]
    return [] if type_.startswith("List") else {} if type_.startswith("Dict") else None


def dummy_arguments(signature):
    """Well-typed placeholder arguments for every parameter after `self`."""
    return [dummy(t) for t in parameter_types(signature)[1:]]


def self_cases():
    other_record = {"ChipError": K.ChipError(1, 1).qubits[0]}
    cases = []
    for cls_name in [c for c in MEMBERS if c != "Kestrine"]:
        cls = getattr(K, cls_name)
        for name in own_members(cls):
            attr = cls.__dict__[name]
            if isinstance(attr, property):
                func, args = attr.fget, []
            else:
                func = getattr(cls, name)
                args = dummy_arguments(first_line(func))
            foreign = other_record.get(cls_name, K.ChipError(1, 1))
            for self_id, self_ in [("None", None), ("object", object()), ("other-record", foreign)]:
                cases.append(pytest.param(func, self_, args, id=f"{cls_name}.{name}-{self_id}"))
    return cases


@pytest.mark.parametrize("func, self_, args", self_cases())
def test_foreign_self_is_a_type_error(func, self_, args):
    with pytest.raises(TypeError):
        func(self_, *args)


def test_foreign_self_changes_nothing(process_chip):
    before = [q.frequency for q in process_chip.qubits]
    for self_ in [None, object(), process_chip.qubits[0]]:
        with pytest.raises(TypeError):
            K.ChipError.assign_qubit_frequencies_full(self_, [5.0] * 72)
        with pytest.raises(TypeError):
            K.ChipError.initialize_all_qubits(self_)
    for self_ in [None, object(), process_chip]:
        with pytest.raises(TypeError):
            K.ChipQubit.assign_frequency(self_, 5.0)
    assert [q.frequency for q in process_chip.qubits] == before


# ---------------------------------------------------------------- objects made by __new__ alone

# Run in a child process, so that a crash fails the test rather than the run: makes one object of
# the class with __new__ alone (and one of a Python subclass), then calls every member that
# receives it and every module function or constructor that takes it, with well-typed
# placeholders for the other arguments. Prints {call: outcome} as JSON.
UNINITIALISED_SCRIPT = r"""
import json, sys
sys.path.insert(0, sys.argv[2])
import KestrineCore as K
from test_module import dummy, first_line, parameter_types

cls = getattr(K, sys.argv[1])
subclass = type("Sub", (cls,), {})
outcomes = {}

def record(label, call, *args):
    try:
        call(*args)
        outcomes[label] = "returned"
    except Exception as exc:
        outcomes[label] = f"{type(exc).__name__}: {exc}"

def signatures(func):
    name = func.__name__
    return [line for line in (func.__doc__ or "").splitlines() if line.startswith(name + "(")]

for kind, obj in [("", cls.__new__(cls)), ("subclass ", subclass.__new__(subclass))]:
    for name, attr in cls.__dict__.items():
        if name in ("__init__", "__new__", "__setstate__", "__repr__", "__doc__", "__module__") or \
                name.startswith("_pybind11_"):
            continue
        if isinstance(attr, property):
            record(kind + name, attr.fget, obj)
            continue
        for line in signatures(getattr(cls, name)):
            types = parameter_types(line)
            if line.startswith(name + "(self"):
                record(kind + name, getattr(cls, name), obj, *map(dummy, types[1:]))
    for fname in [n for n in dir(K) if not n.startswith("_") and callable(getattr(K, n))]:
        func = getattr(K, fname)
        constructor = isinstance(func, type)
        for line in signatures(func.__init__ if constructor else func):
            types = parameter_types(line)[1 if constructor else 0 :]
            if f"KestrineCore.{cls.__name__}" in types:
                args = [obj if t == f"KestrineCore.{cls.__name__}" else dummy(t) for t in types]
                record(kind + fname, func, *args)
    outcomes[kind + "repr"] = repr(obj)
print(json.dumps(outcomes))
"""

CLASSES = [name for name in dir(K) if isinstance(getattr(K, name), type)]


@pytest.mark.parametrize("cls_name", CLASSES)
def test_objects_made_by_new_alone_are_refused(cls_name):
    result = subprocess.run(
        [sys.executable, "-c", UNINITIALISED_SCRIPT, cls_name, str(Path(__file__).parent)],
        capture_output=True, text=True, timeout=300,
    )
    assert result.returncode == 0, result.stderr[-4000:]
    outcomes = json.loads(result.stdout.splitlines()[-1])
    refused = f"TypeError: KestrineCore.{cls_name} object was not initialised: it was made by " \
              "__new__ alone, without __init__ or a pickle's state."
    for label, got in outcomes.items():
        if label.endswith("repr"):
            # A repr says so rather than raising, even after every call above.
            assert got == f"<KestrineCore.{cls_name} object, not initialised>" or \
                cls_name == "Kestrine", label
        elif label.endswith("__reduce_ex__") and cls_name != "ChipError":
            assert got == f"TypeError: cannot pickle '{'Sub' if 'subclass' in label else 'KestrineCore.' + cls_name}' object", label
        else:
            assert got == refused, label
    expected = {
        "ChipError": {"H", "qubits", "load_file", "load_data", "__getstate__", "__deepcopy__",
                      "single_err_model", "twoq_err_model", "SingleQubitEvaluator",
                      "two_qubit_losses"},
        "ChipQubit": {"frequency", "allow_freq", "ac_spectrum", "assign_frequency_on_range"},
        "ChipCoupler": {"used", "model", "assign_frequency"},
        "InternalStateSingleQubit": {"XTalk_err_list"},
        "InternalStateTwoQubit": {"T1_err"},
        "SingleQubitEvaluator": {"total", "frequencies", "deltas", "move", "assign"},
        "TwoQubitEvaluator": {"loss", "deltas"},
    }.get(cls_name, set())
    assert expected | {"subclass " + e for e in expected} <= set(outcomes)


# ---------------------------------------------------------------- reprs


def test_chip_reprs(loaded_chip, sample_paths, capfd):
    chip = K.ChipError(3, 4)
    assert repr(chip) == "<KestrineCore.ChipError 3 x 4, not loaded>"
    assert repr(chip.qubits[5]) == (
        "<KestrineCore.ChipQubit not placed by a load, unused, frequency 0.0>")
    partial = loaded_chip(3, 4, qubits=[n for n in range(1, 13) if n not in (2, 7)])
    assert repr(partial) == (
        "<KestrineCore.ChipError 3 x 4, loaded: 10 of 12 qubits and 10 of 17 couplers used>")
    partial.qubits[5].assign_frequency(4512.5)
    assert repr(partial.qubits[5]) == (
        "<KestrineCore.ChipQubit q6 at (1, 1), used, frequency 4512.5>")
    assert repr(partial.qubits[6]) == (
        "<KestrineCore.ChipQubit q7 at (1, 2), unused, frequency -1.0>")
    sample = K.ChipError(12, 6)
    sample.load_file(*sample_paths)
    capfd.readouterr()
    assert repr(sample) == (
        "<KestrineCore.ChipError 12 x 6, loaded: 72 of 72 qubits and 126 of 126 couplers used>")
    assert repr(sample.qubits[71]).startswith("<KestrineCore.ChipQubit q72 at (11, 5), used, ")
    coupler = K.ChipCoupler.__new__(K.ChipCoupler)
    assert repr(coupler) == "<KestrineCore.ChipCoupler object, not initialised>"


@pytest.mark.parametrize(
    "value",
    [4500.0, -1.0, -0.0, 0.1, 1e16, 1e15, 123456789.123, 1.5e-7, 5e-324, 1.7976931348623157e308,
     float("nan"), float("inf"), float("-inf")],
)
def test_frequencies_show_as_python_shows_them(value):
    chip = K.ChipError(1, 1)
    chip.qubits[0].assign_frequency(value)
    assert repr(chip.qubits[0]).endswith(f", frequency {value!r}>")


def test_breakdown_and_evaluator_reprs(loaded_chip, chip_files):
    chip = loaded_chip(3, 4)
    chip.assign_qubit_frequencies_with_ranges([0.5] * 12)
    chip.assign_coupler_frequencies([4400.0] * 17)
    _, single = K.single_err_model(chip, [], True)
    assert repr(single) == (
        f"<KestrineCore.InternalStateSingleQubit isolated_err={single.isolated_err!r}, "
        f"XTalk_err={single.XTalk_err!r}, Residual_err={single.Residual_err!r}, "
        f"allocate_fail_err={single.allocate_fail_err!r}>")
    _, two = K.twoq_err_model(chip, [], True)
    assert repr(two) == (
        f"<KestrineCore.InternalStateTwoQubit T1_err={two.T1_err!r}, T2_err={two.T2_err!r}, "
        f"pulse_distortion_err={two.pulse_distortion_err!r}, "
        f"XTalk_spectator={two.XTalk_spectator!r}, XTalk_parallel={two.XTalk_parallel!r}>")
    evaluator = K.SingleQubitEvaluator(chip, [q.frequency for q in chip.qubits])
    gates = K.TwoQubitEvaluator(chip, [4400.0] * 17)
    assert repr(evaluator) == (f"<KestrineCore.SingleQubitEvaluator of 12 used qubits: "
                               f"total {evaluator.total!r}, loss {evaluator.loss!r}>")
    assert repr(gates) == (f"<KestrineCore.TwoQubitEvaluator of 17 couplers: "
                           f"total {gates.total!r}, loss {gates.loss!r}>")
    chip.assemble_nodes()
    for made, name, records in [(evaluator, "SingleQubitEvaluator", "12 used qubits"),
                                (gates, "TwoQubitEvaluator", "17 couplers")]:
        assert repr(made) == (f"<KestrineCore.{name} of {records}: its chip has been loaded or "
                              "assembled since it was made>")


# ---------------------------------------------------------------- profiler


def test_profiler_switch_and_report(process_chip):
    assert K.profiler_enabled() is True
    count, total = K.profiler_report().get("loss", (0, 0.0))
    # A loss that fails its length check still opens and closes its scope.
    with pytest.raises(RuntimeError):
        K.loss_single_qubit([])
    report = K.profiler_report()
    for name, (calls, total_ms) in report.items():
        assert type(name) is str and type(calls) is int and type(total_ms) is float
    assert report["loss"][0] == count + 1 and report["loss"][1] >= total
    K.set_profiler_enabled(False)
    try:
        assert K.profiler_enabled() is False
        with pytest.raises(RuntimeError):
            K.loss_single_qubit([])
        assert K.profiler_report()["loss"] == report["loss"]
    finally:
        K.set_profiler_enabled(True)
    assert K.profiler_enabled() is True
