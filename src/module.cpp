// The Python binding of KestrineCore: registration only, in the documented order.
#include "module.h"

#include <fmt/format.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "chip_serialization.h"
#include "evaluator_breakdown.h"
#include "evaluators.h"
#include "exclusions.h"
#include "lower_bound.h"
#include "profiler.h"
#include "region_search.h"
#include "reprs.h"
#include "search_kernels.h"
#include "simd_terms.h"
#include "single_qubit_model.h"
#include "stop_token.h"
#include "two_qubit_model.h"

namespace py = pybind11;
using model_v1::InternalStateSingleQubit;
using model_v1::InternalStateTwoQubit;

namespace {

/// Whether `obj`, an instance of the registered class `cpp_type` (or of a subclass), holds a
/// constructed object. pybind11 registers every instance it constructs or wraps; an instance
/// made by __new__ alone (as unpickling makes one before it restores the state) is not, and
/// has no object behind it yet.
bool is_initialised(py::handle obj, const std::type_info& cpp_type) {
    // The cast assumes obj already is an instance of a registered cpp_type: nothing here checks
    // it, and an unregistered type would leave tinfo null. Call is_instance_of first, as
    // initialised_instance_caster::load and def_repr do.
    const py::detail::type_info* tinfo = py::detail::get_type_info(cpp_type);
    auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
    // The false argument makes pybind11 return an empty value_and_holder, instead of throwing,
    // when tinfo is not among the instance's registered bases. That empty result has a null inst,
    // so the null test must come before instance_registered(), which reads through it.
    const py::detail::value_and_holder vh = inst->get_value_and_holder(tinfo, false);
    return vh.inst != nullptr && vh.instance_registered();
}

// Answers false, never throws, for a null handle and for a type that has not been registered yet,
// so the caster then falls through to pybind11's ordinary conversion. The test order matters:
// tinfo is dereferenced last. PyObject_TypeCheck also accepts Python subclasses.
bool is_instance_of(py::handle obj, const std::type_info& cpp_type) {
    const py::detail::type_info* tinfo = py::detail::get_type_info(cpp_type);
    return obj && tinfo != nullptr && PyObject_TypeCheck(obj.ptr(), tinfo->type);
}

// Reads the Python-visible name from the registered type, so it may be called only for a cpp_type
// that is registered; load reaches it after is_instance_of has established that.
std::string uninitialised_message(const std::type_info& cpp_type) {
    return fmt::format(
        "{} object was not initialised: it was made by __new__ alone, without __init__ or a "
        "pickle's state.",
        py::detail::get_type_info(cpp_type)->type->tp_name);
}

}  // namespace

// Each registered class converts through a caster that first refuses an instance made by
// __new__ alone: pybind11 2.x would hand the function freshly allocated memory that no
// constructor has run on. Only the check is added; the conversion is pybind11's own. A class
// registered later needs its line here too.
namespace pybind11::detail {

// Adds one test in front of type_caster_base and inherits everything else, including the
// conversion from C++ to Python. Since pybind11 strips const, references and pointers before it
// picks a caster, one specialisation per class covers parameters such as const ChipError& and
// const StopToken* alike.
template <typename T>
class initialised_instance_caster : public type_caster_base<T> {
  public:
    // Throws instead of returning false. A false would only tell pybind11 to try the next overload
    // and end in its general message about incompatible arguments, while the exception stops the
    // call at once with a TypeError that names the cause. None and foreign objects are not
    // instances of T, so they go on to the base class and are handled as pybind11 handles them.
    bool load(handle src, bool convert) {
        if (is_instance_of(src, typeid(T)) && !is_initialised(src, typeid(T))) {
            throw type_error(uninitialised_message(typeid(T)));
        }
        return type_caster_base<T>::load(src, convert);
    }
};

// The specialisations must stand before the first binding below that converts one of these
// classes: C++ does not allow a template to be specialised after it has been instantiated
// implicitly for the same type. Keep new ones in this block, above the register functions.
template <>
class type_caster<ChipQubit> : public initialised_instance_caster<ChipQubit> {};
template <>
class type_caster<ChipCoupler> : public initialised_instance_caster<ChipCoupler> {};
template <>
class type_caster<ChipError> : public initialised_instance_caster<ChipError> {};
template <>
class type_caster<Kestrine> : public initialised_instance_caster<Kestrine> {};
template <>
class type_caster<InternalStateSingleQubit>
    : public initialised_instance_caster<InternalStateSingleQubit> {};
template <>
class type_caster<InternalStateTwoQubit>
    : public initialised_instance_caster<InternalStateTwoQubit> {};
template <>
class type_caster<SingleQubitEvaluator>
    : public initialised_instance_caster<SingleQubitEvaluator> {};
template <>
class type_caster<TwoQubitEvaluator> : public initialised_instance_caster<TwoQubitEvaluator> {};
template <>
class type_caster<StopToken> : public initialised_instance_caster<StopToken> {};
template <>
class type_caster<LowerBound> : public initialised_instance_caster<LowerBound> {};
template <>
class type_caster<LowerBoundState> : public initialised_instance_caster<LowerBoundState> {};
template <>
class type_caster<RegionPlan> : public initialised_instance_caster<RegionPlan> {};

}  // namespace pybind11::detail

// Methods are bound through functions that take the record by reference: pybind11 2.x would
// accept None as the `self` of a member-function pointer and run the method on a null object.

namespace {

// The class has no py::init, so Python cannot construct a qubit itself. The fields are read-only
// attributes, and the two assign methods are the bound ways to change a frequency. A std::vector
// field is converted by pybind11/stl.h into a new list at each read, so editing that list does not
// alter the qubit.
void register_chip_qubit(py::module_& m) {
    py::class_<ChipQubit> cls(m, "ChipQubit");
    cls.def_readonly("used", &ChipQubit::used)
        .def_readonly("x", &ChipQubit::x)
        .def_readonly("y", &ChipQubit::y)
        .def_readonly("frequency", &ChipQubit::frequency)
        .def_readonly("t_sq", &ChipQubit::t_sq)
        .def_readonly("anharm", &ChipQubit::anharm)
        .def_readonly("allow_freq", &ChipQubit::allow_freq)
        .def_readonly("allow_freq_int", &ChipQubit::allow_freq_int)
        .def_readonly("ac_spectrum", &ChipQubit::ac_spectrum)
        .def_readonly("t1_freq", &ChipQubit::t1_freq)
        .def_readonly("t1_t1", &ChipQubit::t1_t1)
        // The qubit keeps the coefficients its data names; the dense row is built when read
        // (a method, as def_readonly makes its getters, so that the signature reads "self").
        .def_property_readonly(
            "xy_crosstalk",
            py::cpp_function([](const ChipQubit& q) { return q.xy_crosstalk_row(); },
                             py::is_method(cls)))
        .def_readonly("model", &ChipQubit::model)
        .def("assign_frequency", [](ChipQubit& q, double v) { q.assign_frequency(v); })
        .def("assign_frequency_on_range",
             [](ChipQubit& q, double position) { q.assign_frequency_on_range(position); });
}

// As with ChipQubit there is no py::init, and assign_frequency is the one bound method that
// changes the record. The lambda takes ChipCoupler& so that a None given as self is refused during
// conversion, before the body runs.
void register_chip_coupler(py::module_& m) {
    py::class_<ChipCoupler>(m, "ChipCoupler")
        .def_readonly("used", &ChipCoupler::used)
        .def_readonly("qubit1", &ChipCoupler::qubit1)
        .def_readonly("qubit2", &ChipCoupler::qubit2)
        .def_readonly("coupler_id", &ChipCoupler::coupler_id)
        .def_readonly("neighbor_couplers", &ChipCoupler::neighbor_couplers)
        .def_readonly("t_twoq", &ChipCoupler::t_twoq)
        .def_readonly("frequency", &ChipCoupler::frequency)
        .def_readonly("model", &ChipCoupler::model)
        .def("assign_frequency", [](ChipCoupler& c, double v) { c.assign_frequency(v); });
}

using QubitPairDict = std::map<std::pair<int32_t, int32_t>, double>;
using CouplerPairDict =
    std::map<std::pair<std::pair<int32_t, int32_t>, std::pair<int32_t, int32_t>>, double>;

// Queries take const ChipError& and the methods that change the chip take ChipError&, so the
// lambda's parameter shows which is which. No py::arg names are given here, which means Python
// callers must pass arguments by position. These bindings keep the interpreter lock for the whole
// call.
void register_chip_error(py::module_& m) {
    py::class_<ChipError>(m, "ChipError")
        .def(py::init<int32_t, int32_t>())
        .def_readonly("H", &ChipError::H)
        .def_readonly("W", &ChipError::W)
        .def_readonly("qubits", &ChipError::qubits)
        .def_readonly("n_available_qubits", &ChipError::n_available_qubits)
        .def_readonly("xy_crosstalk", &ChipError::xy_crosstalk)
        .def_readonly("error_arr", &ChipError::error_arr)
        .def_readonly("alpha_list", &ChipError::alpha_list)
        .def_readonly("mu_list", &ChipError::mu_list)
        .def_readonly("detune_list", &ChipError::detune_list)
        .def("qubit_name_idx",
             [](const ChipError& c, int32_t row, int32_t col) { return c.qubit_name_idx(row, col); })
        .def("qubit_idx",
             [](const ChipError& c, int32_t row, int32_t col) { return c.qubit_idx(row, col); })
        .def("qubit_idx_to_pos", [](const ChipError& c, int32_t idx) { return c.qubit_idx_to_pos(idx); })
        .def("check_available_qubit_pos",
             [](const ChipError& c, int32_t row, int32_t col) {
                 return c.check_available_qubit_pos(row, col);
             })
        .def("get_neighbors",
             [](const ChipError& c, int32_t row, int32_t col) { return c.get_neighbors(row, col); })
        .def("get_neighbors_distance_sqrt2",
             [](const ChipError& c, int32_t row, int32_t col) {
                 return c.get_neighbors_distance_sqrt2(row, col);
             })
        .def("get_neighbors_distance_2",
             [](const ChipError& c, int32_t row, int32_t col) {
                 return c.get_neighbors_distance_2(row, col);
             })
        .def("get_distance",
             [](const ChipError& c, int32_t a, int32_t b) { return c.get_distance(a, b); })
        .def("load_file",
             [](ChipError& c, const std::string& qubit_data, const std::string& xtalk_sim) {
                 c.load_file(qubit_data, xtalk_sim);
             })
        // The document type has no Python class: these steps serve only inside load_file.
        .def("_read_file_to_json",
             [](ChipError& c, const std::string& path, rapidjson::Document& doc) {
                 c._read_file_to_json(path, doc);
             })
        .def("_load_qubit_data",
             [](ChipError& c, const rapidjson::Document& doc) { c._load_qubit_data(doc); })
        .def("_load_xy_crosstalk_sim_data",
             [](ChipError& c, const rapidjson::Document& doc) { c._load_xy_crosstalk_sim_data(doc); })
        .def("assemble_nodes", [](ChipError& c) { c.assemble_nodes(); })
        .def("_assemble_node", [](ChipError& c, int32_t row, int32_t col) { c._assemble_node(row, col); })
        .def("from_qubits_to_coupler_idx",
             [](const ChipError& c, int32_t a, int32_t b) { return c.from_qubits_to_coupler_idx(a, b); })
        .def("from_coupler_idx_to_qubits",
             [](const ChipError& c, int32_t k) { return c.from_coupler_idx_to_qubits(k); })
        .def("check_available_coupler_pos",
             [](const ChipError& c, int32_t direction, int32_t prow, int32_t col) {
                 return c.check_available_coupler_pos(direction, prow, col);
             })
        .def("coupler_pos_to_coupler_id",
             [](const ChipError& c, int32_t direction, int32_t prow, int32_t col) {
                 return c.coupler_pos_to_coupler_id(direction, prow, col);
             })
        .def("get_neighbor_couplers",
             [](const ChipError& c, int32_t k) { return c.get_neighbor_couplers(k); })
        .def("assemble_couplers", [](ChipError& c) { c.assemble_couplers(); })
        .def("_assemble_coupler", [](ChipError& c, int32_t k) { c._assemble_coupler(k); })
        .def("initialize_all_qubits", [](ChipError& c) { c.initialize_all_qubits(); })
        .def("list_all_unallocated_qubits",
             [](const ChipError& c) { return c.list_all_unallocated_qubits(); })
        .def("list_all_allocated_qubits",
             [](const ChipError& c) { return c.list_all_allocated_qubits(); })
        .def("assign_qubit_frequencies",
             [](ChipError& c, const std::vector<double>& v) { c.assign_qubit_frequencies(v); })
        .def("assign_qubit_frequencies_full",
             [](ChipError& c, const std::vector<double>& v) { c.assign_qubit_frequencies_full(v); })
        .def("assign_qubit_frequencies_with_ranges",
             [](ChipError& c, const std::vector<double>& v) {
                 c.assign_qubit_frequencies_with_ranges(v);
             })
        .def("assign_qubit_frequencies_by_idx_dict",
             [](ChipError& c, const std::map<int32_t, double>& v) {
                 c.assign_qubit_frequencies_by_idx_dict(v);
             })
        .def("assign_qubit_frequencies_by_pair_dict",
             [](ChipError& c, const QubitPairDict& v) { c.assign_qubit_frequencies_by_pair_dict(v); })
        .def("list_qubit_freq_ranges", [](const ChipError& c) { return c.list_qubit_freq_ranges(); })
        .def("initialize_all_couplers", [](ChipError& c) { c.initialize_all_couplers(); })
        .def("list_all_unallocated_couplers",
             [](const ChipError& c) { return c.list_all_unallocated_couplers(); })
        .def("list_all_allocated_couplers",
             [](const ChipError& c) { return c.list_all_allocated_couplers(); })
        .def("assign_coupler_frequencies",
             [](ChipError& c, const std::vector<double>& v) { c.assign_coupler_frequencies(v); })
        .def("assign_coupler_frequencies_by_idx_dict",
             [](ChipError& c, const std::map<int32_t, double>& v) {
                 c.assign_coupler_frequencies_by_idx_dict(v);
             })
        .def("assign_coupler_frequencies_by_pair_dict", [](ChipError& c, const CouplerPairDict& v) {
            // The key is a pair of integer pairs, so Python passes a dict such as {((0, 1), (1,
            // 1)): 5.0}. The whole dict is converted into a std::map before this body runs; one
            // key or value that does not convert refuses the call with nothing assigned.
            c.assign_coupler_frequencies_by_pair_dict(v);
        });
}

// Both functions take no parameter at all, so calling them on an instance would pass self as one
// argument too many and fail. The reference policy is essential: for a returned lvalue reference
// pybind11 would otherwise copy, and Python would then change a copy of the chip instead of the
// one C++ holds. It also leaves ownership with C++, so Python never deletes the object.
void register_kestrine(py::module_& m) {
    // Methods without arguments, called on the class: Kestrine.get_chip().
    py::class_<Kestrine>(m, "Kestrine")
        .def("get_instance", []() -> Kestrine& { return Kestrine::get_instance(); },
             py::return_value_policy::reference)
        .def("get_chip", []() -> ChipError& { return Kestrine::get_chip(); },
             py::return_value_policy::reference);
}

// Registered before the two breakdown classes, so their signatures name the C++ record types.
void register_model_functions(py::module_& m) {
    // The arguments carry no py::arg names or defaults, here and in the functions below, so a
    // caller passes chip, params and detailed by position, and detailed cannot be left out.
    m.def("single_err_model", [](const ChipError& chip, const std::vector<double>& params,
                                 bool detailed) { return model_v1::single_err_model(chip, params, detailed); });
    m.def("loss_single_qubit", &model_v1::loss_single_qubit);
    m.def("loss_single_qubit_on_range", &model_v1::loss_single_qubit_on_range);
    m.def("random_loss_single_qubit", &model_v1::random_loss_single_qubit);
    m.def("random_allow_freq_loss_single_qubit", &model_v1::random_allow_freq_loss_single_qubit);
    m.def("twoq_err_model", [](const ChipError& chip, const std::vector<double>& params,
                               bool detailed) { return model_v1::twoq_err_model(chip, params, detailed); });
    m.def("loss_two_qubit", &model_v1::loss_two_qubit);
}

// A plain record of results: without a py::init, instances reach Python from C++ calls, and each
// field is read-only. Container fields are converted at each read, so code that reads a large one
// repeatedly should keep the converted value.
void register_internal_state_single_qubit(py::module_& m) {
    py::class_<InternalStateSingleQubit>(m, "InternalStateSingleQubit")
        .def_readonly("isolated_err", &InternalStateSingleQubit::isolated_err)
        .def_readonly("XTalk_err", &InternalStateSingleQubit::XTalk_err)
        .def_readonly("Residual_err", &InternalStateSingleQubit::Residual_err)
        .def_readonly("allocate_fail_err", &InternalStateSingleQubit::allocate_fail_err)
        .def_readonly("isolated_err_list", &InternalStateSingleQubit::isolated_err_list)
        .def_readonly("qubit_err_list", &InternalStateSingleQubit::qubit_err_list)
        .def_readonly("XTalk_err_list", &InternalStateSingleQubit::XTalk_err_list)
        .def_readonly("NN_residual_err_list", &InternalStateSingleQubit::NN_residual_err_list)
        .def_readonly("NNN_residual_err_list", &InternalStateSingleQubit::NNN_residual_err_list)
        .def_readonly("allocate_fail_err_list", &InternalStateSingleQubit::allocate_fail_err_list);
}

// Built on the same pattern as the single-qubit record: no constructor for Python and read-only
// fields. A field added to the C++ struct stays invisible to Python until it gets a line here.
void register_internal_state_two_qubit(py::module_& m) {
    py::class_<InternalStateTwoQubit>(m, "InternalStateTwoQubit")
        .def_readonly("T1_err", &InternalStateTwoQubit::T1_err)
        .def_readonly("T2_err", &InternalStateTwoQubit::T2_err)
        .def_readonly("coupler_err_list", &InternalStateTwoQubit::coupler_err_list)
        .def_readonly("pulse_distortion_err", &InternalStateTwoQubit::pulse_distortion_err)
        .def_readonly("XTalk_spectator", &InternalStateTwoQubit::XTalk_spectator)
        .def_readonly("XTalk_parallel", &InternalStateTwoQubit::XTalk_parallel)
        .def_readonly("T1_err_list", &InternalStateTwoQubit::T1_err_list)
        .def_readonly("T2_err_list", &InternalStateTwoQubit::T2_err_list)
        .def_readonly("pulse_distortion_err_list", &InternalStateTwoQubit::pulse_distortion_err_list)
        .def_readonly("XTalk_parallel_err_list", &InternalStateTwoQubit::XTalk_parallel_err_list)
        .def_readonly("XTalk_spectator_err_list", &InternalStateTwoQubit::XTalk_spectator_err_list);
}

// The switch is one global flag, so it acts on the timers of the whole process and not on one chip
// or evaluator. Reading the report does not reset the counts.
void register_profiler(py::module_& m) {
    m.def("set_profiler_enabled", [](bool enabled) { profiler_enabled = enabled; },
          "Switch the profiler on or off (it starts on).");
    m.def("profiler_enabled", []() { return profiler_enabled; },
          "Whether the profiler is on.");
    m.def("profiler_report",
          []() {
              // The registry is copied into a std::map while the lock is held, so the caller gets
              // a snapshot that later timing does not change. The map orders the names, and a
              // region called 3 times for 1.5 ms in total appears as name: (3, 1.5).
              std::map<std::string, std::pair<uint64_t, double>> report;
              for (const auto& [name, timer] : profiler_registry()) {
                  report.emplace(name, std::make_pair(timer.count, timer.total));
              }
              return report;
          },
          "Each timed region's name with (calls, total milliseconds).");
}

// Arrays cross through NumPy's Python API and the buffer protocol, not through pybind11's NumPy
// caster: pybind11 2.11 reads NumPy's C structures as laid out before NumPy 2 and gets wrong
// strides under NumPy 2. Anything NumPy reads as float64 (lists included) is accepted.

/// The values of `obj` as float64, copied, with their shape.
struct Doubles {
    // Values in row-major order, so element (i, j) of a two-dimensional input is values[i *
    // shape[1] + j]. Being a copy, it stays valid and unchanged after the interpreter lock is
    // released, whatever other threads do to the source array.
    std::vector<double> values;
    // One extent per dimension; their product equals values.size(). read_doubles never leaves it
    // empty: a bare number comes out with shape {1}, because ascontiguousarray returns at least
    // one dimension.
    std::vector<py::ssize_t> shape;
};

/// A NumPy function, looked up once. The lock is held whenever this runs, so the pointer needs no
/// other guard; the reference is kept for the life of the process (never released at exit).
PyObject* numpy_function(PyObject*& slot, const char* name) {
    // slot refers to a static of the caller, so the import runs the first time and later calls
    // return the stored pointer. If the import or the attribute lookup throws, slot stays null and
    // the next call tries again. release() gives up the owning object without dropping its
    // reference, which is what keeps the function alive.
    if (slot == nullptr) {
        slot = py::object(py::module_::import("numpy").attr(name)).release().ptr();
    }
    return slot;
}

// The static starts as a plain null and is filled inside numpy_function. Importing in the static's
// own initialiser would hold C++'s initialisation guard while Python code runs, and that code may
// hand the interpreter lock to a thread waiting on the same guard.
PyObject* numpy_ascontiguousarray() {
    static PyObject* fn = nullptr;
    return numpy_function(fn, "ascontiguousarray");
}

// Returns a borrowed pointer, as numpy_ascontiguousarray does: callers wrap it with
// reinterpret_borrow, which takes its own reference and later drops only that one. Stealing it
// would eat into the reference the static holds.
PyObject* numpy_empty() {
    static PyObject* fn = nullptr;
    return numpy_function(fn, "empty");
}

/// Whether a buffer holds float64 values in this machine's byte order.
bool is_float64_buffer(const Py_buffer& view) {
    // Skips one byte-order mark that means this machine's own order, then wants exactly the code
    // d. On a little-endian machine "d", "=d" and "<d" pass, while ">d" keeps its mark and fails,
    // so NumPy swaps the bytes instead. A structured format fails at f[1], and a null format,
    // which the buffer protocol reads as bytes, fails too.
    constexpr char native_order = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '<' : '>';
    const char* f = view.format;
    if (f != nullptr && (*f == '@' || *f == '=' || *f == native_order)) {
        ++f;
    }
    return view.itemsize == 8 && f != nullptr && f[0] == 'd' && f[1] == '\0';
}

// Tries the buffer protocol first and falls back to NumPy for lists, other number types, other
// layouts and bare numbers. Both routes end in a C-ordered copy. The lock must be held, and the
// conversion may run arbitrary Python code, so callers do this before they take an evaluator's
// Idle.
Doubles read_doubles(const py::handle& obj, const char* name) {
    Doubles out;
    // Fast path: an array (or any buffer) that already holds contiguous float64 values is read
    // as it is, without a call into NumPy.
    if (PyObject_CheckBuffer(obj.ptr()) != 0) {
        Py_buffer view;
        // PyBUF_C_CONTIGUOUS makes the exporter refuse anything whose values do not lie in
        // row-major sequence, such as an array slice with a step or a two-dimensional
        // Fortran-ordered array. Writability is not requested, so read-only arrays can take this
        // path too.
        if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
            // A buffer without dimensions, such as a NumPy scalar, is left to the fallback, which
            // gives it the shape {1}. Taking it here would yield an empty shape, and vector_1d
            // would then refuse a number that it accepts when given as a Python float.
            const bool usable = is_float64_buffer(view) && view.ndim >= 1;
            if (usable) {
                out.shape.assign(view.shape, view.shape + view.ndim);
                const auto* data = static_cast<const double*>(view.buf);
                // view.len counts bytes, not elements: a 3 x 4 array of float64 has len 96, and 96
                // / 8 gives its 12 values. The division is exact because is_float64_buffer has
                // checked that itemsize is 8.
                out.values.assign(data, data + view.len / 8);
            }
            // Released on both outcomes, and after the copy, since the exporter's memory and the
            // format string are guaranteed only while the view is held. An unusable buffer must
            // also be released before NumPy asks the same object for its data.
            PyBuffer_Release(&view);
            if (usable) {
                return out;
            }
        } else {
            PyErr_Clear();  // not contiguous, or no format: NumPy converts it below
        }
    }
    py::object array;
    try {
        array = py::reinterpret_borrow<py::object>(numpy_ascontiguousarray())(obj, "float64");
    } catch (py::error_already_set& e) {
        // Just the two errors that mean the input is not numeric are reworded with the argument's
        // name. Others, such as a MemoryError or a KeyboardInterrupt raised during the conversion,
        // go through unchanged. pybind11 turns std::invalid_argument into Python's ValueError, so
        // a TypeError from NumPy also reaches the caller as ValueError.
        if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) {
            throw;
        }
        throw std::invalid_argument(
            fmt::format("{} must be numbers, as a list or an array: {}", name, e.what()));
    }
    // ascontiguousarray was asked for float64, so the cast to double and the plain walk without
    // strides both hold. Here info.size counts elements, unlike view.len on the fast path, so
    // there is no division by 8.
    const py::buffer_info info = py::buffer(array).request();
    out.shape = info.shape;
    const auto* data = static_cast<const double*>(info.ptr);
    out.values.assign(data, data + info.size);
    return out;
}

// A bare number passes as a vector of one element, because read_doubles gives it the shape {1}; an
// empty list has the shape {0} and passes as an empty vector. A nested list is refused for having
// two dimensions. No check is made that the values are finite.
std::vector<double> vector_1d(const py::handle& obj, const char* name) {
    Doubles d = read_doubles(obj, name);
    if (d.shape.size() != 1) {
        throw std::invalid_argument(
            fmt::format("{} must be one-dimensional (got {} dimensions).", name, d.shape.size()));
    }
    // The explicit move is needed because values is a member of d: a return statement moves a
    // whole local variable by itself, but it would copy a member.
    return std::move(d.values);
}

// numpy.empty gives float64 by default but leaves the memory unset, so the array is filled before
// anyone else can see it. request(true) asks for a writable view. The interpreter lock must be
// held, which is why callers close their gil_scoped_release block before they come here.
py::object to_array(const std::vector<double>& v) {
    py::object out = py::reinterpret_borrow<py::object>(numpy_empty())(v.size());
    const py::buffer_info info = py::buffer(out).request(true);
    std::copy(v.begin(), v.end(), static_cast<double*>(info.ptr));
    return out;
}

/// A P x n array of assignments for `model`, checked and copied while the lock is held, then
/// evaluated without it.
template <typename Model>
py::object batch(const Model& model, const py::handle& rows, const char* name, int64_t threads,
                 std::vector<double> (*losses)(const Model&, const double*, size_t, int64_t)) {
    // The rows are copied before the lock goes, so another Python thread may write to the caller's
    // array during the evaluation without affecting the result.
    const Doubles d = read_doubles(rows, name);
    // The second dimension is read only after the number of dimensions has been confirmed. For a
    // model of 72 qubits a 5 x 72 array gives 5 losses, and a 0 x 72 array passes as no
    // assignments. A plain empty list has one dimension and is refused, as is a single flat
    // assignment.
    if (d.shape.size() != 2 || static_cast<size_t>(d.shape[1]) != model.size()) {
        throw std::invalid_argument(fmt::format(
            "{} must be a two-dimensional array of {} columns, one row per assignment.", name,
            model.size()));
    }
    check_finite(d.values.data(), d.values.size(), name);
    std::vector<double> out;
    {
        // The inner block ends the release before to_array touches Python objects. If losses
        // throws, the guard's destructor takes the lock back during unwinding, so pybind11
        // translates the exception with the lock held.
        py::gil_scoped_release release;
        out = losses(model, d.values.data(), static_cast<size_t>(d.shape[0]), threads);
    }
    return to_array(out);
}

/// Holds an evaluator for a call that keeps the interpreter lock; refuses, with nothing done,
/// while a search runs on it in another thread with the lock released.
class Idle {
   public:
    // The attempt never waits. A blocking lock taken with the interpreter lock held could
    // deadlock, because the kernel in the other thread needs the interpreter lock back before it
    // can return and free busy. The mutex is not recursive, so a thread that holds an Idle must
    // not make a second one on the same evaluator: convert arguments first, as that may run Python
    // code using it.
    explicit Idle(std::mutex& busy) : lock_(busy, std::try_to_lock) {
        if (!lock_.owns_lock()) {
            throw std::runtime_error(
                "This evaluator is running a search in another thread: wait for it to return.");
        }
    }

   private:
    // Holds busy for the lifetime of the Idle, so it is freed on a normal return and on an
    // exception. Where a function also releases the interpreter lock, the Idle is declared first
    // and hence destroyed last: the interpreter lock is back before busy is freed.
    std::unique_lock<std::mutex> lock_;
};

// One binding shared by both evaluators, with the argument names as parameters so that keywords
// read naturally for each. frequencies_name is captured as a pointer and used again at later
// calls, so pass a string literal or another string that lives as long as the process.
template <typename Evaluator>
void register_evaluator(py::module_& m, const char* name, const char* frequencies_name,
                        const char* index_name, const char* doc) {
    // keep_alive<1, 2> ties the first argument, the chip, to the new evaluator: the Python chip
    // cannot be collected while an evaluator built on it exists. In a constructor binding, index 1
    // is the object being made and index 2 the first argument.
    py::class_<Evaluator>(m, name, doc)
        .def(py::init([frequencies_name](const ChipError& chip, const py::object& frequencies,
                                         const std::vector<double>& params) {
                 // Until it is returned, the evaluator belongs to the unique_ptr, so if the
                 // conversion of frequencies or assign throws, it is destroyed and Python never
                 // sees a half-made object. The first total is set up by assign, which makes it
                 // part of construction.
                 auto e = std::make_unique<Evaluator>(chip, params);
                 e->assign(vector_1d(frequencies, frequencies_name));
                 return e;
             }),
             py::arg("chip"), py::arg(frequencies_name), py::arg("params") = std::vector<double>{},
             py::keep_alive<1, 2>())
        .def_property_readonly("total",
                               [](Evaluator& e) {
                                   // Idle comes before check_current, since both the check and the
                                   // read use the evaluator, which a kernel in another thread may
                                   // be changing. The loss and frequencies getters below follow
                                   // the same order.
                                   const Idle idle(e.busy);
                                   e.check_current();
                                   return e.current_total();
                               })
        .def_property_readonly("loss",
                               [](Evaluator& e) {
                                   const Idle idle(e.busy);
                                   e.check_current();
                                   return e.loss();
                               })
        .def_property_readonly("frequencies",
                               [](Evaluator& e) {
                                   const Idle idle(e.busy);
                                   e.check_current();
                                   return to_array(e.frequencies);
                               })
        .def(
            "deltas",
            [](Evaluator& e, int64_t k, const py::object& candidates) {
                // The candidates are converted before Idle is taken: reading an arbitrary object
                // can run Python code, and that code may itself use this evaluator. The same order
                // holds wherever a method here takes both an array and an evaluator.
                const std::vector<double> c = vector_1d(candidates, "candidates");
                const Idle idle(e.busy);
                return to_array(e.deltas(k, c.data(), c.size()));
            },
            py::arg(index_name), py::arg("candidates"),
            "Change of the loss for moving one alone to each candidate (+inf where the model "
            "raises).")
        .def(
            "move",
            [](Evaluator& e, int64_t k, double frequency) {
                const Idle idle(e.busy);
                return e.move(k, frequency);
            },
            py::arg(index_name), py::arg("frequency"), "Commits one move; returns the new loss.")
        .def(
            "assign",
            [frequencies_name](Evaluator& e, const py::object& frequencies) {
                std::vector<double> values = vector_1d(frequencies, frequencies_name);
                const Idle idle(e.busy);
                return e.assign(values);
            },
            py::arg(frequencies_name), "Replaces the whole assignment; returns the new loss.");
}

// The index names, k and c, become keyword names in Python and are repeated in
// register_search_kernels, so that deltas, move and commit take the same keyword. Change them in
// both places together.
void register_evaluators(py::module_& m) {
    register_evaluator<SingleQubitEvaluator>(
        m, "SingleQubitEvaluator", "frequencies", "k",
        "The single-qubit model of a chip with one idle frequency per used qubit, updated move by "
        "move; its totals equal single_err_model's to the last bit.");
    register_evaluator<TwoQubitEvaluator>(
        m, "TwoQubitEvaluator", "coupler_frequencies", "c",
        "The two-qubit model of a chip with one gate frequency per coupler and the chip's idle "
        "qubit frequencies, updated move by move; its totals equal twoq_err_model's to the last "
        "bit.");
    m.def(
        "single_qubit_losses",
        [](const ChipError& chip, const py::object& frequencies_2d,
           const std::vector<double>& params, int64_t threads) {
            // The evaluator is local to this call and is never handed to Python, so no other
            // thread can reach it and no Idle is needed. It is built with the interpreter lock
            // held; batch then releases the lock just for the evaluation.
            const SingleQubitEvaluator model(chip, params);
            return batch(model, frequencies_2d, "frequencies_2d", threads, &single_qubit_losses);
        },
        py::arg("chip"), py::arg("frequencies_2d"), py::arg("params") = std::vector<double>{},
        py::arg("threads") = 0,
        "Single-qubit loss of each row (one idle frequency per used qubit), NaN where the model "
        "raises.");
    m.def(
        "two_qubit_losses",
        [](const ChipError& chip, const py::object& coupler_frequencies_2d,
           const std::vector<double>& params, int64_t threads) {
            // Works as in single_qubit_losses, with a private model. Its size() is what batch
            // compares with the number of columns, so the rows here need one column per coupler
            // frequency.
            const TwoQubitEvaluator model(chip, params);
            return batch(model, coupler_frequencies_2d, "coupler_frequencies_2d", threads,
                         &two_qubit_losses);
        },
        py::arg("chip"), py::arg("coupler_frequencies_2d"),
        py::arg("params") = std::vector<double>{}, py::arg("threads") = 0,
        "Two-qubit loss of each row (one gate frequency per coupler, the chip's idle qubit "
        "frequencies), NaN where the model raises.");
}

// Capabilities added to the classes above, registered after every name of the interface.

/// The registered class of T, to add methods to.
template <typename T>
py::class_<T> registered_class(py::module_& m, const char* name) {
    // Fetches the class object already stored in the module, because constructing a second
    // py::class_ for the same C++ type would be refused as a duplicate registration. The class
    // must have been registered before, otherwise the attribute lookup fails and so does the
    // import. Nothing verifies that name belongs to T, so the two must be kept in step by hand.
    return py::reinterpret_borrow<py::class_<T>>(m.attr(name));
}

void register_loading_from_memory(py::module_& m) {
    registered_class<ChipError>(m, "ChipError")
        .def("load_data",
             [](ChipError& c, const std::string& qubit_data, const std::string& xtalk_sim) {
                 c.load_data(qubit_data, xtalk_sim);
             },
             py::arg("qubit_data"), py::arg("xtalk_sim"),
             "Load the two data documents given as JSON text (str, or UTF-8 bytes), as load_file "
             "loads the two files.");
}

void register_random_seed(py::module_& m) {
    m.def("seed_random_losses",
          [](const py::object& seed) {
              // PyNumber_Index accepts Python integers, NumPy integers and any object with
              // __index__, and refuses floats, so 3.0 raises a TypeError instead of being cut to
              // 3. It returns a new reference, hence the steal, or null with a Python error set,
              // which is passed on as it is.
              const auto index = py::reinterpret_steal<py::object>(PyNumber_Index(seed.ptr()));
              if (!index) {
                  throw py::error_already_set();
              }
              int overflow = 0;
              const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
              // An integer too large for long long sets overflow and raises nothing, so it must be
              // tested along with the range. 4294967295 is accepted and 4294967296 refused. For a
              // value like 2**70 the message is built from the Python integer, since value then
              // holds no meaningful number.
              if (overflow != 0 || value < 0 || value > 0xFFFFFFFFLL) {
                  throw std::invalid_argument(fmt::format(
                      "The seed must be an integer from 0 to 2**32 - 1, got {}.",
                      py::str(index).cast<std::string>()));
              }
              model_v1::seed_random_losses(static_cast<uint32_t>(value));
          },
          py::arg("seed"),
          "Seed the generator of random_loss_single_qubit and "
          "random_allow_freq_loss_single_qubit with a 32-bit value (from 0 to 2**32 - 1).");
}

/// __repr__ of a registered class; an instance made by __new__ alone says so instead of raising,
/// since a repr is what a traceback or a debugger shows.
template <typename T, typename Describe>
void def_repr(py::module_& m, const char* name, Describe describe) {
    // self is taken as a bare handle so that the caster's refusal does not run before this body
    // can describe an object that was never constructed. Both return statements must have the same
    // type for the lambda to compile, so describe has to return std::string.
    registered_class<T>(m, name).def("__repr__", [describe](py::handle self) {
        // A handle accepts anything, so a call such as ChipError.__repr__(5) gets this far. The
        // type test must come first because is_initialised reads the object as a pybind11 instance
        // without checking it.
        if (!is_instance_of(self, typeid(T))) {
            throw py::type_error(fmt::format("__repr__ of {} called on another type",
                                             py::detail::get_type_info(typeid(T))->type->tp_name));
        }
        if (!is_initialised(self, typeid(T))) {
            return fmt::format("<{} object, not initialised>",
                               py::detail::get_type_info(typeid(T))->type->tp_name);
        }
        // This cast goes through the class's own caster again, which by now has nothing left to
        // refuse, and passes describe a reference to the held object, not a copy.
        return describe(self.cast<const T&>());
    });
}

// Each name must match the type beside it, because registered_class does not compare them. The
// StopToken, LowerBoundState, LowerBound and RegionPlan reprs are set in their own register
// functions, since those classes do not exist yet when this one runs.
void register_reprs(py::module_& m) {
    def_repr<ChipQubit>(m, "ChipQubit", chip_qubit_repr);
    def_repr<ChipCoupler>(m, "ChipCoupler", chip_coupler_repr);
    def_repr<ChipError>(m, "ChipError", chip_error_repr);
    def_repr<InternalStateSingleQubit>(
        m, "InternalStateSingleQubit",
        [](const InternalStateSingleQubit& s) { return internal_state_repr(s); });
    def_repr<InternalStateTwoQubit>(
        m, "InternalStateTwoQubit",
        [](const InternalStateTwoQubit& s) { return internal_state_repr(s); });
    // An evaluator's repr reads (and refolds) its sums: refused, like every other member, while
    // a kernel runs on it in another thread.
    def_repr<SingleQubitEvaluator>(m, "SingleQubitEvaluator", [](const SingleQubitEvaluator& e) {
        // Idle needs a mutable mutex, so this works through a const reference only because busy is
        // declared mutable in the evaluator. If a search is running, the repr raises the
        // RuntimeError of Idle and does not wait.
        const Idle idle(e.busy);
        return evaluator_repr(e);
    });
    def_repr<TwoQubitEvaluator>(m, "TwoQubitEvaluator", [](const TwoQubitEvaluator& e) {
        const Idle idle(e.busy);
        return evaluator_repr(e);
    });
}

/// A reduction for pickle that does not construct an object: pickle's own one for protocols
/// 0 and 1 calls pybind11's base class on the object, which aborts the process.
template <typename T>
void def_unpicklable(py::module_& m, const char* name) {
    // Python's copy module also uses __reduce_ex__ for a class without its own __copy__ or
    // __deepcopy__, so copy.copy and copy.deepcopy raise the same TypeError. Taking self as
    // py::object makes it work on an instance that was never constructed, and tp_name gives the
    // name of a subclass where there is one.
    registered_class<T>(m, name).def(
        "__reduce_ex__",
        [](const py::object& self, const py::object&) -> py::object {
            throw py::type_error(fmt::format("cannot pickle '{}' object",
                                             Py_TYPE(self.ptr())->tp_name));
        },
        py::arg("protocol"));
}

void register_chip_pickling(py::module_& m) {
    // Unpickling makes the chip with __new__ and constructs it from the state in __setstate__;
    // a state that is not a chip's leaves the object unconstructed, which every method refuses.
    registered_class<ChipError>(m, "ChipError")
        .def(py::pickle([](const ChipError& c) { return py::bytes(serialize_chip(c)); },
                        [](const py::bytes& state) {
                            // The string_view looks straight into the bytes object's memory
                            // without copying it. That memory stays valid because the state
                            // argument is alive until this function returns, but the view must not
                            // be kept beyond the call.
                            return deserialize_chip(static_cast<std::string_view>(state));
                        }))
        // The reduction of protocol 2 (the class's __new__, then __setstate__ with the state),
        // for every protocol: see def_unpicklable for what 0 and 1 would do otherwise.
        .def(
            "__reduce_ex__",
            [](const py::object& self, const py::object&) {
                // The tuple has the form pickle expects: a callable, its arguments and the state.
                // Loading calls copyreg.__newobj__(cls), which runs cls.__new__, and then
                // __setstate__ with the bytes. Using the type of self, not ChipError, keeps a
                // Python subclass. A chip that was never constructed fails here, since
                // __getstate__ converts self through the checking caster.
                return py::make_tuple(py::module_::import("copyreg").attr("__newobj__"),
                                      py::make_tuple(py::type::of(self)),
                                      self.attr("__getstate__")());
            },
            py::arg("protocol"))
        .def("__copy__", [](const ChipError& c) { return ChipError(c); })
        .def("__deepcopy__", [](const ChipError& c, const py::dict&) { return ChipError(c); },
             py::arg("memo"));
    def_unpicklable<ChipQubit>(m, "ChipQubit");
    def_unpicklable<ChipCoupler>(m, "ChipCoupler");
    def_unpicklable<Kestrine>(m, "Kestrine");
    def_unpicklable<InternalStateSingleQubit>(m, "InternalStateSingleQubit");
    def_unpicklable<InternalStateTwoQubit>(m, "InternalStateTwoQubit");
    def_unpicklable<SingleQubitEvaluator>(m, "SingleQubitEvaluator");
    def_unpicklable<TwoQubitEvaluator>(m, "TwoQubitEvaluator");
}

/// One list of floats per index, converted while the lock is held.
std::vector<std::vector<double>> candidate_lists(const py::handle& lists) {
    // A str is a sequence too and would be walked letter by letter, so it is excluded by name.
    // Lists, tuples and NumPy arrays pass, a two-dimensional array giving one list per row; a
    // generator or a set is refused. A flat list of numbers is accepted as one single candidate
    // per index, since vector_1d takes a bare number as a vector of one.
    if (!py::isinstance<py::sequence>(lists) || py::isinstance<py::str>(lists)) {
        throw std::invalid_argument(
            "candidates must be a sequence of lists or arrays of frequencies, one per index.");
    }
    std::vector<std::vector<double>> out;
    for (const py::handle item : lists) {
        out.push_back(vector_1d(item, "candidates"));
    }
    return out;
}

/// Whole indices from a sequence of numbers (`what` names it in errors).
std::vector<int64_t> whole_indices(const py::handle& values, const char* what) {
    const std::vector<double> v = vector_1d(values, what);
    std::vector<int64_t> out(v.size());
    for (size_t j = 0; j < v.size(); ++j) {
        // The condition is written as a negated whole so that NaN, for which each comparison is
        // false, is refused as well. The limit lies below 2**53, about 9.007e15, so an accepted
        // double holds its integer exactly: 3.0 becomes 3, while 2.5 and -1 are refused. The
        // number of indices in the evaluator is not checked here.
        if (!(v[j] >= 0 && v[j] < 9.0e15 && v[j] == std::floor(v[j]))) {
            throw std::invalid_argument(fmt::format(
                "{} holds {} at position {}: give whole indices from 0.", what, v[j], j));
        }
        out[j] = static_cast<int64_t>(v[j]);
    }
    return out;
}

// Adds the search methods to a class that register_evaluators has already made. sweep and descend
// run without the interpreter lock and rely on Idle to keep other threads off the evaluator
// meanwhile; commit and set_candidates keep the lock, and use Idle to refuse while such a run is
// under way.
template <typename Evaluator>
void def_search_kernels(py::module_& m, const char* name, const char* index_name) {
    registered_class<Evaluator>(m, name)
        .def(
            "commit",
            [](Evaluator& e, int64_t k, double frequency) {
                const Idle idle(e.busy);
                e.commit(k, frequency);
            },
            py::arg(index_name), py::arg("frequency"),
            "Commits one move without reading the total: its cost follows the terms that touch "
            "the moved one, not the chip. The total is summed again when it is next read.")
        .def(
            "set_candidates",
            [](Evaluator& e, const py::object& candidates) {
                // The nested lists are fully converted before Idle is taken and then moved into
                // the evaluator. An item that is not numeric therefore raises while the previous
                // candidates are still in place.
                std::vector<std::vector<double>> lists = candidate_lists(candidates);
                const Idle idle(e.busy);
                set_candidates(e, std::move(lists));
            },
            py::arg("candidates"),
            "Gives the candidate frequencies of every index (a sequence of lists or arrays, one "
            "per index; an empty one holds that index where it is) for sweep and descend.")
        .def(
            "sweep",
            [](Evaluator& e, const py::object& order, double temperature, uint64_t seed,
               uint64_t counter, int64_t stride, int64_t limit, const StopToken* stop) {
                const std::vector<int64_t> indices = whole_indices(order, "order");
                // The order of the next three lines matters. Idle and the stop flag are set up
                // with the interpreter lock held, and the release comes last, so it is undone
                // first on the way out. flag stays in this frame until the kernel has returned,
                // which keeps the raw pointer from flag.get() valid throughout.
                const Idle idle(e.busy);
                const auto flag = stop_flag(stop);
                py::gil_scoped_release release;
                return heat_bath_sweep(e, indices, temperature, seed, counter, stride, limit,
                                       flag.get());
            },
            py::arg("order"), py::arg("temperature"), py::arg("seed"), py::arg("counter") = 0,
            py::arg("stride") = 1, py::arg("limit") = 0, py::kw_only(),
            py::arg("stop") = py::none(),
            "One heat-bath step for each index of order, in turn: scores its candidates (every "
            "stride-th from a random first one, and at most limit of them when limit > 0), draws "
            "among them and its present frequency with probabilities proportional to "
            "exp(-change of loss / temperature), and commits a change. Random numbers come from "
            "(seed, counter, step): the same arguments give the same result anywhere. Returns the "
            "moves committed. A StopToken given as stop, once set (before the call or during it, "
            "from any thread), ends the sweep before its next step, with the moves committed so "
            "far. Releases the interpreter lock.")
        .def(
            "descend",
            [](Evaluator& e, uint64_t seed, uint64_t counter, int64_t max_passes,
               const StopToken* stop) {
                const Idle idle(e.busy);
                const auto flag = stop_flag(stop);
                // Declared outside the inner block so that the kernel fills it without the
                // interpreter lock while to_array, which creates a Python object, runs after the
                // lock is back. Idle still holds at that point, so no other thread can start on
                // the evaluator in between.
                std::vector<double> trace;
                {
                    py::gil_scoped_release release;
                    trace = descend(e, seed, counter, max_passes, flag.get());
                }
                return to_array(trace);
            },
            py::arg("seed"), py::arg("counter") = 0, py::arg("max_passes") = 0, py::kw_only(),
            py::arg("stop") = py::none(),
            "Single-move descent over every candidate until no single move lowers the exact "
            "loss (or max_passes passes, when positive); returns the loss after each pass. A "
            "StopToken given as stop, once set, ends the descent before the next index it would "
            "visit: the loss at the stop then follows those of the passes made, so that the last "
            "value is always the evaluator's loss (and none is given when it stopped before any "
            "move). Releases the interpreter lock.");
}

// Both evaluators get the same kernels, so heat_bath_sweep, descend and set_candidates must each
// accept either type.
void register_search_kernels(py::module_& m) {
    def_search_kernels<SingleQubitEvaluator>(m, "SingleQubitEvaluator", "k");
    def_search_kernels<TwoQubitEvaluator>(m, "TwoQubitEvaluator", "c");
}

void register_evaluator_breakdown(py::module_& m) {
    registered_class<SingleQubitEvaluator>(m, "SingleQubitEvaluator")
        .def(
            "breakdown",
            [](SingleQubitEvaluator& e) {
                // The evaluator is held for the whole call, because the breakdown reads the terms
                // it keeps and a running kernel would be changing them. The interpreter lock is
                // not released here.
                const Idle idle(e.busy);
                return breakdown(e);
            },
            "The breakdown of the present assignment, from the terms held: the sums and the "
            "per-qubit lists are single_err_model's with detailed=True to the last bit; the "
            "per-pair maps hold only the pairs kept (every other pair adds 0). Serves chips of "
            "any size, where the model's maps have an entry for every pair of qubits.");
}

void register_simd_paths(py::module_& m) {
    m.def(
        "simd_paths",
        []() {
            // Paths cross to Python as their names, not as an enum class. A name from this list
            // can be given back to set_simd_path, where simd_path_named turns it into the enum
            // value again.
            std::vector<std::string> names;
            for (const SimdPath p : supported_simd_paths()) {
                names.emplace_back(simd_path_name(p));
            }
            return names;
        },
        "The instruction-set paths this processor supports for the models' terms, narrowest "
        "first; every path gives the same bits.");
    m.def(
        "simd_path", []() { return std::string(simd_path_name(simd_path())); },
        "The path the models' terms take now (at start-up the widest supported, or the one "
        "KESTRINE_SIMD names).");
    // The selection takes no evaluator or chip: it is one setting for the process, the same one
    // that simd_path reports, and not something an evaluator stores for itself.
    m.def(
        "set_simd_path", [](const std::string& path) { set_simd_path(simd_path_named(path)); },
        py::arg("path"), "Selects one of simd_paths() for the models' terms.");
}

// A row (3, 5, 0.2, 0.01) with index 5 at 5.0 centres the excluded band of index 3 on 5.2: the
// candidate 5.195 is 0.005 away and is excluded, while 5.25 is 0.05 away and stays allowed.
template <typename Evaluator>
void def_exclusions(py::module_& m, const char* name) {
    registered_class<Evaluator>(m, name).def(
        "set_exclusions",
        [](Evaluator& e, const py::object& rows) {
            const Doubles d = read_doubles(rows, "rows");
            // An empty input is let through whatever its shape, so that both [] with shape (0,)
            // and an array of shape (0, 4) remove the rules. For anything else shape[1] is read
            // only after two dimensions have been confirmed.
            const bool empty = d.values.empty();
            if (!empty && (d.shape.size() != 2 || d.shape[1] != 4)) {
                throw std::invalid_argument(
                    "rows must be a two-dimensional array of 4 columns (index, other, offset, "
                    "gap), one row per rule.");
            }
            const Idle idle(e.busy);
            e.check_current();
            // The new rules are built completely before they replace the old ones, so if
            // exclusion_rules throws, the evaluator keeps what it had. The last argument is the
            // number of rows: a 2 x 4 array holds 8 values and gives 2 rules.
            e.exclusions = exclusion_rules(e.size(), d.values.data(), d.values.size() / 4);
            // The layout value is renewed together with the rules. A RegionPlan's colours and
            // borders depend on which qubits share a rule, so a plan made under the former rules
            // no longer describes this evaluator.
            e.layout = next_layout();
        },
        py::arg("rows"),
        "Pairwise rules that deltas and the search kernels keep, replacing any before: each row "
        "(index, other, offset, gap) excludes a frequency f of index while the frequency of "
        "other is assigned (0 or above) and |f - (its frequency + offset)| < gap (deltas gives "
        "+inf there, and the kernels never move there). An empty array removes them all.");
}

void register_exclusions(py::module_& m) {
    def_exclusions<SingleQubitEvaluator>(m, "SingleQubitEvaluator");
    def_exclusions<TwoQubitEvaluator>(m, "TwoQubitEvaluator");
}

// No Idle is involved: the token is separate from any evaluator, so set works while a kernel has
// the evaluator busy. It still needs the interpreter lock to be called, which another thread can
// get because the kernels release it. A request stays set until clear, so a token reused without
// clearing stops the next kernel at once.
void register_stop_token(py::module_& m) {
    py::class_<StopToken>(m, "StopToken",
                          "A request to stop the search kernels (sweep, descend) that are given it: "
                          "shared by any number of evaluators and threads.")
        .def(py::init<>())
        .def("set", &request_stop,
             "Asks every kernel holding this token to return after the step under way. Never "
             "blocks and is never refused, from any thread.")
        .def("clear", &clear_stop, "Withdraws the request, for kernels called from now on.")
        .def("is_set", &stop_requested, "Whether the request holds.");
    def_repr<StopToken>(m, "StopToken", stop_token_repr);
    def_unpicklable<StopToken>(m, "StopToken");
}


/// A number of seconds or None (0), refusing a bool.
double optional_seconds(const py::object& v) {
    // Zero is how LowerBoundOptions spells no time budget, so None maps to it and an explicit 0 is
    // refused below instead of quietly meaning the same.
    if (v.is_none()) {
        return 0.0;
    }
    // bool is a subclass of int in Python, so True would otherwise pass as one second. The test is
    // on Python's own number types: numpy.float64 passes because it derives from float, while
    // numpy.int64 does not derive from int and is refused.
    if (py::isinstance<py::bool_>(v) || !(py::isinstance<py::float_>(v) || py::isinstance<py::int_>(v))) {
        throw py::type_error(fmt::format("seconds must be a number of seconds or None, not {}.",
                                         Py_TYPE(v.ptr())->tp_name));
    }
    const double s = v.cast<double>();
    // Written as !(s > 0) so that NaN is refused along with zero and negative numbers; infinity is
    // caught by isfinite. To run without a time limit the caller passes None.
    if (!(s > 0) || !std::isfinite(s)) {
        throw std::invalid_argument(
            fmt::format("seconds = {}: give a positive number of seconds, or None.", s));
    }
    return s;
}

/// A number of passes or None (0), refusing a bool.
int64_t optional_passes(const py::object& v) {
    // None becomes 0, which LowerBoundOptions reads as no limit on passes. As with seconds, an
    // explicit 0 is an error, and so is a float: 10.0 is refused where 10 is accepted.
    if (v.is_none()) {
        return 0;
    }
    if (py::isinstance<py::bool_>(v) || !py::isinstance<py::int_>(v)) {
        throw py::type_error(fmt::format("iterations must be a whole number or None, not {}.",
                                         Py_TYPE(v.ptr())->tp_name));
    }
    // The range is checked with Python integers, before any conversion to C++. A value such as
    // 10**30 therefore gets this message instead of failing in the cast, and whatever passes, at
    // most 2**62, fits in int64_t.
    const py::int_ big(v);
    if (big < py::int_(1) || big > py::int_(int64_t{1} << 62)) {
        throw std::invalid_argument(fmt::format(
            "iterations = {}: give a positive number of passes, or None.", py::str(v).cast<std::string>()));
    }
    return v.cast<int64_t>();
}

// LowerBoundState is registered before LowerBound, whose state attribute hands one out. That
// attribute refers into the result it came from, so a Python variable holding only the state keeps
// the whole LowerBound alive.
void register_lower_bound(py::module_& m) {
    py::class_<LowerBoundState>(m, "LowerBoundState",
                                "The relaxation of one bound's problem and the messages it "
                                "reached, for a later call to continue from (made by "
                                "single_qubit_lower_bound, never changed).");
    def_repr<LowerBoundState>(m, "LowerBoundState", bound_state_repr);
    def_unpicklable<LowerBoundState>(m, "LowerBoundState");
    py::class_<LowerBound>(m, "LowerBound",
                           "A certified lower bound on the single-qubit loss, with how it was "
                           "reached (returned by single_qubit_lower_bound).")
        .def_readonly("loss", &LowerBound::loss,
                      "No assignment of the candidates has a lower loss (+inf when none is "
                      "feasible).")
        .def_readonly("total", &LowerBound::total,
                      "No assignment of the candidates has a lower model total: loss times the "
                      "used qubits.")
        .def_readonly("iterations", &LowerBound::iterations, "Passes made by this call.")
        .def_readonly("seconds", &LowerBound::seconds, "Wall time of this call.")
        .def_property_readonly(
            "history",
            [](const LowerBound& b) {
                // The pairs are laid out flat and then reshaped, so two evaluations become t0, l0,
                // t1, l1 and then a 2 x 2 array. history_seconds must be at least as long as
                // history_loss, which sets the count. Passing the row count explicitly makes an
                // empty history come out as shape (0, 2).
                std::vector<double> rows;
                for (size_t i = 0; i < b.history_loss.size(); ++i) {
                    rows.push_back(b.history_seconds[i]);
                    rows.push_back(b.history_loss[i]);
                }
                py::object a = to_array(rows);
                return a.attr("reshape")(b.history_loss.size(), 2);
            },
            "Each certified evaluation of this call as a row (seconds since the call began, "
            "bound on the loss); the bounds never fall.")
        .def_readonly("pairs", &LowerBound::pairs,
                      "Pairs of used qubits with a term or an exclusion rule between them.")
        .def_readonly("clusters", &LowerBound::clusters,
                      "Clusters of three or four qubits that tighten the relaxation.")
        .def_readonly("labels", &LowerBound::labels,
                      "Candidate frequencies kept over all qubits, once those that no "
                      "feasible assignment uses were taken out.")
        .def_readonly("converged", &LowerBound::converged,
                      "Whether the ascent stopped because the bound stopped rising.")
        .def_readonly("state", &LowerBound::state,
                      "What a later call continues from (give it as state=).");
    def_repr<LowerBound>(m, "LowerBound", [](const LowerBound& b) {
        return fmt::format(
            "<KestrineCore.LowerBound loss >= {:.6g}: {} passes in {:.3g} s, {} pairs, {} "
            "clusters{}>",
            b.loss, b.iterations, b.seconds, b.pairs, b.clusters,
            b.converged ? ", converged" : "");
    });
    def_unpicklable<LowerBound>(m, "LowerBound");
    m.def(
        "single_qubit_lower_bound",
        [](SingleQubitEvaluator& e, const py::object& candidates, const py::object& seconds,
           const py::object& iterations, const std::string& clusters, int64_t threads,
           const LowerBoundState* state, const py::object& incumbent, const py::object& region,
           const StopToken* stop) {
            // Arguments are converted and checked up to the preparation block with the interpreter
            // lock held and no Idle, because reading them may run Python code. A bad value thus
            // raises before the costly building of the relaxation starts.
            LowerBoundOptions options;
            if (!incumbent.is_none()) {
                options.incumbent = vector_1d(incumbent, "incumbent");
            }
            if (!region.is_none()) {
                for (const double k : vector_1d(region, "region")) {
                    // Indices go into int32_t, so the bound of 2147483647 comes before the cast.
                    // The negated form refuses NaN too. Whether an index exists in this evaluator
                    // is not decided here.
                    if (!(k >= 0 && k < 2147483647.0 && k == std::floor(k))) {
                        throw std::invalid_argument(fmt::format(
                            "region holds {}: give whole used-qubit indices from 0.", k));
                    }
                    options.region.push_back(static_cast<int32_t>(k));
                }
                // An empty options.region means the whole chip, so without this test region=[]
                // would silently bound everything instead of nothing.
                if (options.region.empty()) {
                    throw std::invalid_argument(
                        "region is empty: give the used-qubit indices to bound, or None for the "
                        "whole chip.");
                }
            }
            options.seconds = optional_seconds(seconds);
            options.iterations = optional_passes(iterations);
            options.clusters = bound_clusters_named(clusters);
            options.threads = threads;
            std::vector<std::vector<double>> lists;
            const bool own = candidates.is_none();
            if (!own) {
                lists = candidate_lists(candidates);
            }
            LowerBoundState prepared;
            {
                // The evaluator is held just for this block. prepare_lower_bound is the only step
                // that reads it, so once the relaxation is built the Idle ends, and other threads
                // may move the evaluator or search on it while the ascent is still running.
                const Idle idle(e.busy);
                if (own) {
                    // An empty begin means that no candidates were ever set, and of(k) would then
                    // have nothing to point into. This differs from candidates that were set with
                    // an empty list for some qubit, which is allowed.
                    if (e.candidates.begin.empty()) {
                        throw std::invalid_argument(
                            "The evaluator has no candidates: give candidates, or set them with "
                            "set_candidates first.");
                    }
                    // Copies each qubit's slice, which starts at of(k) and holds count(k) values.
                    // A count of 0 gives an empty list, and the qubit is then held at its present
                    // frequency, just as with an empty list passed by the caller.
                    for (size_t k = 0; k < e.size(); ++k) {
                        lists.emplace_back(e.candidates.of(k),
                                           e.candidates.of(k) + e.candidates.count(k));
                    }
                }
                // Declared after Idle, so the interpreter lock is taken back before the evaluator
                // is freed. state is read without either lock: pybind11 keeps the argument alive
                // during the call, and a state is never changed once made.
                py::gil_scoped_release release;
                prepared = prepare_lower_bound(e, lists, options, state);
            }
            // The lock is held again here, between the two releases. Preparation takes no stop
            // flag, so a token set while the relaxation is being built takes effect only once
            // run_lower_bound reads it between passes.
            const auto flag = stop_flag(stop);
            py::gil_scoped_release release;
            // The result is a plain C++ value that pybind11 converts after this body has ended,
            // and with it the release, so no Python object is made without the lock.
            return run_lower_bound(prepared, options, flag.get());
        },
        py::arg("evaluator"), py::arg("candidates") = py::none(), py::kw_only(),
        py::arg("seconds") = py::none(), py::arg("iterations") = py::none(),
        py::arg("clusters") = "quads", py::arg("threads") = 0, py::arg("state") = py::none(),
        py::arg("incumbent") = py::none(), py::arg("region") = py::none(),
        py::arg("stop") = py::none(),
        "A certified lower bound on the single-qubit loss over every assignment that gives each "
        "used qubit one of its candidates (one list per used qubit; an empty one holds the qubit "
        "at its present frequency; None takes the evaluator's own, from set_candidates), keeping "
        "the evaluator's exclusion rules and leaving out assignments at which a term raises. It "
        "is the dual of a linear relaxation of the model (pairs of qubits, tightened by clusters: "
        "'none', 'triangles' of nearest and next-nearest neighbours, or 'quads', which adds the "
        "diamonds: the four diagonal neighbours of a qubit), "
        "raised by block-coordinate ascent for `seconds` or `iterations` passes (with neither, "
        "until it stops rising); every value it reports is evaluated in full with the rounding "
        "taken in the safe direction, so it holds whatever the budget. state= continues from an "
        "earlier result's state (same evaluator, candidates and clusters). incumbent=, an "
        "assignment of the candidates that breaks no rule (such as a search's result), lets the "
        "ascent take out the candidates that provably cannot beat it: the bound is still one on "
        "the optimum (never above the incumbent's loss) and rises much faster. region=, used-qubit "
        "indices, bounds only their share of the total (their own terms and their pairs with "
        "qubits of higher indices): the totals of regions that partition the used qubits add "
        "up to a bound of the whole (loss is the share over all used qubits), each within its "
        "own memory. The bound is the same "
        "for any number of threads (0: one per core). A StopToken set from any thread ends it "
        "after the pass under way. Costs: building the relaxation scores every candidate pair of "
        "every interacting pair once; a pass costs about the pairs' tables times two, plus the "
        "cube (triangles) or fourth power (quads) of the candidates per cluster. Releases the "
        "interpreter lock.");
}

/// An int64 NumPy array of the values.
template <typename Int>
py::object int_array(const std::vector<Int>& v) {
    // The dtype is given because numpy.empty would otherwise make float64, whose memory must not
    // be filled through an int64_t pointer. std::copy converts element by element, so 32-bit
    // indices such as a region's are widened correctly.
    py::object out = py::reinterpret_borrow<py::object>(numpy_empty())(v.size(), "int64");
    const py::buffer_info info = py::buffer(out).request(true);
    std::copy(v.begin(), v.end(), static_cast<int64_t*>(info.ptr));
    return out;
}

// Registers RegionPlan and then adds sweep_regions and recombine to the single-qubit evaluator,
// the one kind that region_plan accepts. The evaluator class must already be in the module.
// LowerBoundOptions.region is a separate plain list of indices and does not use these plans.
void register_region_search(py::module_& m) {
    py::class_<RegionPlan>(m, "RegionPlan",
                           "Regions of an evaluator's used qubits, coloured so that two regions "
                           "of one colour share no model term and no exclusion rule: what "
                           "sweep_regions and recombine work on.")
        .def(py::init([](const SingleQubitEvaluator& e, const py::object& regions) {
                 // The same test as in candidate_lists, with the same effect on a flat list: [0,
                 // 1, 2] is read as three regions of one qubit each, not as one region of three. A
                 // single region has to be written [[0, 1, 2]].
                 if (!py::isinstance<py::sequence>(regions) || py::isinstance<py::str>(regions)) {
                     throw std::invalid_argument(
                         "regions must be a sequence of lists or arrays of used-qubit indices.");
                 }
                 std::vector<std::vector<int64_t>> lists;
                 for (const py::handle item : regions) {
                     lists.push_back(whole_indices(item, "a region"));
                 }
                 // Taken after the index lists are converted. The plan is worked out from the
                 // evaluator's terms and rules, so it must not be built while a kernel is running
                 // on that evaluator.
                 const Idle idle(e.busy);
                 return region_plan(e, lists);
             }),
             py::arg("evaluator"), py::arg("regions"),
             "Plans regions (lists of used-qubit indices; no index in two, and those in none "
             "are held) of evaluator: each takes the lowest colour that no region before it "
             "sharing a term or a rule with it has. The plan serves that evaluator until its "
             "exclusion rules are set again.")
        .def_property_readonly(
            "regions",
            [](const RegionPlan& p) {
                // Each read builds a new list of new int64 arrays, so a caller may edit them
                // without changing the plan. Position r in this list is the same region as entry r
                // of colours and as the argument r of border.
                py::list out;
                for (const std::vector<int32_t>& r : p.regions) {
                    out.append(int_array(r));
                }
                return out;
            },
            "The used-qubit indices of each region, as given.")
        .def_property_readonly(
            "colours", [](const RegionPlan& p) { return int_array(p.colour); },
            "The colour of each region: regions of one colour share no term and no rule.")
        .def_property_readonly(
            "colour_count", [](const RegionPlan& p) { return p.by_colour.size(); },
            "The number of colours.")
        .def(
            "border",
            [](const RegionPlan& p, int64_t r) {
                // Negative numbers are refused and do not count from the end as they would in a
                // Python list. The sign is tested before the cast, since -1 would become a huge
                // size_t. py::index_error reaches Python as IndexError.
                if (r < 0 || static_cast<size_t>(r) >= p.regions.size()) {
                    throw py::index_error(fmt::format(
                        "region {} is out of range: the plan has {} regions.", r,
                        p.regions.size()));
                }
                return int_array(p.border[static_cast<size_t>(r)]);
            },
            py::arg("region"),
            "The used qubits outside the region whose terms or rules meet its qubits: the "
            "border its sub-problem holds.");
    def_repr<RegionPlan>(m, "RegionPlan", [](const RegionPlan& p) {
        // Adding up the sizes gives the number of distinct qubits covered, because a plan does not
        // allow one index in two regions. With regions of 4 and 5 qubits on an evaluator of 72,
        // the text reads 9 of 72.
        size_t qubits = 0;
        for (const std::vector<int32_t>& r : p.regions) {
            qubits += r.size();
        }
        return fmt::format("<KestrineCore.RegionPlan {} regions of {} of {} used qubits, {} "
                           "colours>",
                           p.regions.size(), qubits, p.size, p.by_colour.size());
    });
    def_unpicklable<RegionPlan>(m, "RegionPlan");
    registered_class<SingleQubitEvaluator>(m, "SingleQubitEvaluator")
        .def(
            "sweep_regions",
            [](SingleQubitEvaluator& e, const RegionPlan& plan, double temperature,
               uint64_t seed, uint64_t counter, int64_t stride, int64_t limit, int64_t threads,
               const StopToken* stop) {
                // The same sequence as in sweep: hold the evaluator, take the flag, then release
                // the interpreter lock. The Idle is held by the calling thread for all of the
                // worker threads, so it is neither taken nor freed inside sweep_regions.
                const Idle idle(e.busy);
                const auto flag = stop_flag(stop);
                py::gil_scoped_release release;
                return sweep_regions(e, plan, temperature, seed, counter, stride, limit, threads,
                                     flag.get());
            },
            py::arg("plan"), py::arg("temperature"), py::arg("seed"), py::arg("counter") = 0,
            py::arg("stride") = 1, py::arg("limit") = 0, py::kw_only(), py::arg("threads") = 1,
            py::arg("stop") = py::none(),
            "One heat-bath step, as sweep takes them, for every qubit of every region of plan "
            "that has candidates: the colours in turn, the regions of one colour side by side "
            "on threads threads (0: one per core), the qubits of a region in an order drawn "
            "from (seed, counter, region) and each step's numbers from (seed, counter, qubit), "
            "so that the result is the same for any number of threads. Returns the moves "
            "committed. A StopToken given as stop ends it before its next step. Releases the "
            "interpreter lock.")
        .def(
            "recombine",
            [](SingleQubitEvaluator& e, const RegionPlan& plan, const py::object& parents) {
                // The parents are copied to a C-ordered block before the lock is released, so row
                // p starts at p * e.size() values from the beginning. For 72 used qubits a 3 x 72
                // array offers 3 parents; a single flat assignment is refused, even when its
                // length is right.
                const Doubles d = read_doubles(parents, "parents");
                if (d.shape.size() != 2 || static_cast<size_t>(d.shape[1]) != e.size()) {
                    throw std::invalid_argument(fmt::format(
                        "parents must be a two-dimensional array of {} columns, one row per "
                        "assignment.",
                        e.size()));
                }
                const Idle idle(e.busy);
                // Filled without the interpreter lock and converted once it is back. The entries
                // are parent row numbers, or -1 for a region that kept its frequencies, which is
                // why a signed type is used.
                std::vector<int64_t> taken;
                {
                    py::gil_scoped_release release;
                    taken = recombine(e, plan, d.values.data(), static_cast<size_t>(d.shape[0]));
                }
                return int_array(taken);
            },
            py::arg("plan"), py::arg("parents"),
            "Joins parents (a two-dimensional array, one assignment per row) region by region: "
            "in plan order each region takes the frequencies of the parent whose terms "
            "touching it sum lowest, with the regions chosen before in place and the others at "
            "the evaluator's present frequencies; a parent that breaks a rule there or makes a "
            "term raise is passed over, and a region no parent can take keeps its frequencies "
            "(-1). Leaves the evaluator holding the child; returns the parent taken for each "
            "region.");
}

}  // namespace

// The order has real constraints. register_loading_from_memory, register_reprs,
// register_chip_pickling and the other users of registered_class look classes up by name, so they
// follow the functions that create them. StopToken may be registered after the kernels that accept
// one, since pybind11 looks up an argument's type when the function is called. An exception thrown
// in any of these steps makes the import fail.
PYBIND11_MODULE(KestrineCore, m) {
    m.doc() = "[Module KestrineCore]";
    register_chip_qubit(m);
    register_chip_coupler(m);
    register_chip_error(m);
    register_kestrine(m);
    register_model_functions(m);
    register_internal_state_single_qubit(m);
    register_internal_state_two_qubit(m);
    register_profiler(m);
    register_evaluators(m);
    register_loading_from_memory(m);
    register_random_seed(m);
    register_reprs(m);
    register_chip_pickling(m);
    register_simd_paths(m);
    register_search_kernels(m);
    register_evaluator_breakdown(m);
    register_stop_token(m);
    register_exclusions(m);
    register_lower_bound(m);
    register_region_search(m);
}
