#include "conversions.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "errors.hpp"
#include "failure.hpp"
#include "list_packing.hpp"
#include "pyref.hpp"

namespace vk::py {
namespace {

#ifdef PYPY_VERSION
// PyPy's PyFloat_AsDouble refuses a value whose only number method is __index__, which CPython's
// (and float()) take. It called nothing then, so the value is taken through __index__ instead.
bool index_value(PyObject* item, double& value) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyObject *error_type, *error, *traceback;
    PyErr_Fetch(&error_type, &error, &traceback);
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(item));
    if (PyObject_HasAttrString(type, "__float__") || !PyObject_HasAttrString(type, "__index__")) {
        PyErr_Restore(error_type, error, traceback);
        return false;
    }
    Py_XDECREF(error_type);
    Py_XDECREF(error);
    Py_XDECREF(traceback);
    PyRef integer(PyNumber_Index(item));
    if (!integer) return false;
    value = PyLong_AsDouble(integer.get());
    return !(value == -1.0 && PyErr_Occurred());
}
#endif

// The float protocol's value of `item`; false with the exception pending. May run Python code.
bool float_value(PyObject* item, double& value) {
    value = PyFloat_AsDouble(item);
    if (!(value == -1.0 && PyErr_Occurred())) return true;
#ifdef PYPY_VERSION
    return index_value(item, value);
#else
    return false;
#endif
}

void refuse_str() {
    set_error(PyExc_TypeError, kStrRefusal);
}

void refuse_non_sequence(PyObject* object) {
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'Sequence'",
                 Py_TYPE(object)->tp_name);
}

// An exact float's value, rounded to single precision. Read from the object's field: PyPy keeps
// the value there as CPython does, but its PyFloat_AS_DOUBLE is a call across its C-API layer.
float exact_float_value(PyObject* item) {
    return static_cast<float>(reinterpret_cast<const PyFloatObject*>(item)->ob_fval);
}

// Converts the items of an exact list or tuple in order, from position `i`. Exact floats are read
// straight from the item array; any other item is converted through the float protocol, which
// may run Python code that resizes the list, so the array and its length are fetched again after
// each such item.
template <class Push>
bool read_list_or_tuple(PyObject* sequence, Push&& push, Py_ssize_t i = 0) {
    while (i < PySequence_Fast_GET_SIZE(sequence)) {
        const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence);
        PyObject** items = PySequence_Fast_ITEMS(sequence);
        for (; i < size && PyFloat_CheckExact(items[i]); ++i) push(exact_float_value(items[i]));
        if (i == size) break;
        PyRef item = PyRef::borrowed(items[i]);
        double value;
        if (!float_value(item.get(), value)) return false;
        push(static_cast<float>(value));
        ++i;
    }
    return true;
}

template <class Push>
bool read_iterable(PyObject* sequence, Push&& push) {
    PyRef iterator(PyObject_GetIter(sequence));
    if (!iterator) return false;
    while (PyRef item{PyIter_Next(iterator.get())}) {
        double value;
        if (!float_value(item.get(), value)) return false;
        push(static_cast<float>(value));
    }
    return !PyErr_Occurred();
}

// array.array, taken from its module when the module is imported.
PyTypeObject* array_array_type = nullptr;

// Whether `object`'s buffer is its meaning. True only for the exact types whose buffer holds
// exactly the values their iteration gives: numpy.ndarray, array.array, memoryview and the
// built-in bytes-like types. A subclass may give its buffer another meaning (a masked array's
// buffer still holds the masked values), so it is iterated like any other sequence.
bool buffer_is_its_values(PyObject* object) {
    PyTypeObject* type = Py_TYPE(object);
    if (type == &PyMemoryView_Type || type == array_array_type) return true;
    if (PyBytes_CheckExact(object) || PyByteArray_CheckExact(object)) return true;
    // numpy's array type is a static C type named so; a class written in Python has a bare
    // name, and a subclass has a type of its own.
    return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0 &&
           std::strcmp(type->tp_name, "numpy.ndarray") == 0;
}

// A contiguous-or-strided buffer of native-order float32 or float64 values.
class FloatBuffer {
  public:
    // Acquires the buffer when `object` is of a type whose buffer is its values and exposes one
    // of rank `rank` with format 'f' or 'd'; otherwise holds nothing and leaves no exception
    // pending.
    FloatBuffer(PyObject* object, int rank) {
        if (!buffer_is_its_values(object) || !PyObject_CheckBuffer(object)) return;
        if (PyObject_GetBuffer(object, &view_, PyBUF_RECORDS_RO) != 0) {
            PyErr_Clear();
            return;
        }
        held_ = true;
        is_double_ = format_is(view_.format, 'd', sizeof(double));
        const bool is_float = format_is(view_.format, 'f', sizeof(float));
        if (view_.ndim != rank || !(is_float || is_double_) || view_.suboffsets != nullptr) {
            release();
        }
    }
    FloatBuffer(const FloatBuffer&) = delete;
    FloatBuffer& operator=(const FloatBuffer&) = delete;
    ~FloatBuffer() { release(); }

    bool usable() const { return held_; }
    Py_ssize_t extent(int axis) const { return view_.shape[axis]; }

    // Writes the `count` values of line `line` (the whole vector for rank 1, row `line` for
    // rank 2), rounded to single precision, to `out`.
    void read_line(Py_ssize_t line, float* out) const {
        const int last = view_.ndim - 1;
        const Py_ssize_t count = view_.shape[last];
        const Py_ssize_t step = view_.strides[last];
        const char* p =
            static_cast<const char*>(view_.buf) + (last == 1 ? line * view_.strides[0] : 0);
        if (!is_double_ && step == static_cast<Py_ssize_t>(sizeof(float))) {
            if (count > 0) std::memcpy(out, p, count * sizeof(float));
            return;
        }
        for (Py_ssize_t j = 0; j < count; ++j, p += step) {
            if (is_double_) {
                double v;
                std::memcpy(&v, p, sizeof v);
                out[j] = static_cast<float>(v);
            } else {
                std::memcpy(&out[j], p, sizeof(float));
            }
        }
    }

  private:
    static bool format_is(const char* format, char code, Py_ssize_t) {
        if (format == nullptr) return false;
        std::string_view f(format);
        if (!f.empty() && (f[0] == '@' || f[0] == '=' ||
                           (f[0] == '<' && std::endian::native == std::endian::little))) {
            f.remove_prefix(1);
        }
        return f.size() == 1 && f[0] == code;
    }
    void release() {
        if (held_) PyBuffer_Release(&view_);
        held_ = false;
    }

    Py_buffer view_{};
    bool held_ = false;
    bool is_double_ = false;
};

// The length a sequence reports is used only to reserve room; a length that is not an exact
// list's or tuple's may be anything, so it reserves at most this much.
constexpr Py_ssize_t kUntrustedReserve = Py_ssize_t{1} << 16;

Py_ssize_t reservable_length(PyObject* sequence) {
    const Py_ssize_t length = PySequence_Size(sequence);
    if (length < 0) {
        PyErr_Clear();
        return 0;
    }
    const bool exact = PyList_CheckExact(sequence) || PyTuple_CheckExact(sequence);
    return exact ? length : std::min(length, kUntrustedReserve);
}

// Steps shared by a vector and each row of a nested list: refuse non-sequences, reserve by the
// length when it is known, then read in iteration order. `try_packing` lets PyPy pack the leading
// plain numbers of a list or tuple (see list_packing.hpp); it is false for rows that the packing
// has already given up on.
template <class Reserve, class Push, class Grow>
bool read_values(PyObject* object, Reserve&& reserve, Push&& push, Grow&& grow,
                 [[maybe_unused]] bool try_packing = true) {
    if (!PySequence_Check(object)) {
        refuse_non_sequence(object);
        return false;
    }
    FloatBuffer buffer(object, 1);
    if (buffer.usable()) {
        buffer.read_line(0, grow(buffer.extent(0)));
        return true;
    }
    reserve(reservable_length(object));
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
#ifdef PYPY_VERSION
        if (try_packing) {
            const auto unread = pack_values(object, grow);
            if (!unread) return false;
            return read_list_or_tuple(object, push, *unread);
        }
#endif
        return read_list_or_tuple(object, push);
    }
    return read_iterable(object, push);
}

bool read_row(PyObject* row, RowList& rows, bool try_packing = true) {
    if (PyUnicode_Check(row)) {
        refuse_str();
        return false;
    }
    const bool read = read_values(
        row, [](Py_ssize_t) {}, [&](float v) { rows.push_value(v); },
        [&](Py_ssize_t n) { return rows.grow_open_row(n).data(); }, try_packing);
    if (!read) return false;
    rows.end_row();
    return true;
}

// Once the first row is known, room for `length` rows like it is reserved in one step. That is
// only a guess (a long first row may be followed by short ones, and the rows then fail as uneven),
// so a reservation that cannot be made is skipped: the values grow as they are read instead.
void reserve_like_first_row(RowList& rows, Py_ssize_t length) {
    if (rows.size() != 1 || length <= 0) return;
    try {
        rows.reserve_values(rows.row_length(0) * length);
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
}

bool read_rows_from_buffer(const FloatBuffer& buffer, RowList& rows) {
    const Py_ssize_t n = buffer.extent(0), d = buffer.extent(1);
    rows.reserve_rows(n);
    rows.reserve_values(n * d);
    for (Py_ssize_t i = 0; i < n; ++i) buffer.read_line(i, rows.add_row(d).data());
    return true;
}

bool read_rows(PyObject* object, RowList& rows) {
    if (!PySequence_Check(object)) {
        refuse_non_sequence(object);
        return false;
    }
    FloatBuffer buffer(object, 2);
    if (buffer.usable()) return read_rows_from_buffer(buffer, rows);
    const Py_ssize_t length = reservable_length(object);
    rows.reserve_rows(length);
    if (PyList_CheckExact(object) || PyTuple_CheckExact(object)) {
        Py_ssize_t i = 0;
        bool try_packing = true;
#ifdef PYPY_VERSION
        const auto unread = pack_rows(
            object, rows, [&](PyObject* row) { return read_row(row, rows); },
            [&] { reserve_like_first_row(rows, length); });
        if (!unread) return false;
        i = *unread;
        try_packing = false;
#endif
        // A row's conversion may run Python code that resizes this list: index afresh each time.
        for (; i < PySequence_Fast_GET_SIZE(object); ++i) {
            PyRef row = PyRef::borrowed(PySequence_Fast_GET_ITEM(object, i));
            if (!read_row(row.get(), rows, try_packing)) return false;
            reserve_like_first_row(rows, length);
        }
        return true;
    }
    PyRef iterator(PyObject_GetIter(object));
    if (!iterator) return false;
    while (PyRef row{PyIter_Next(iterator.get())}) {
        if (!read_row(row.get(), rows)) return false;
        reserve_like_first_row(rows, length);
    }
    return !PyErr_Occurred();
}

}  // namespace

std::optional<float> to_float(PyObject* object, const char* name) {
    double value;
    if (!float_value(object, value)) {
        add_argument_prefix(name);
        return std::nullopt;
    }
    return static_cast<float>(value);
}

std::optional<std::uint64_t> to_index(PyObject* object, const char* name) {
    PyRef integer = PyLong_Check(object) ? PyRef::borrowed(object) : PyRef(PyNumber_Index(object));
    if (!integer) {
        add_argument_prefix(name);
        return std::nullopt;
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(integer.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        add_argument_prefix(name);
        return std::nullopt;
    }
    return value;
}

std::optional<std::vector<float>> to_float_vector(PyObject* object, const char* name) {
    std::vector<float> values;
    if (PyUnicode_Check(object)) {
        refuse_str();
    } else if (read_values(
                   object, [&](Py_ssize_t n) { values.reserve(n); },
                   [&](float v) { values.push_back(v); },
                   [&](Py_ssize_t n) {
                       values.resize(values.size() + n);
                       return values.data() + values.size() - n;
                   })) {
        return values;
    }
    add_argument_prefix(name);
    return std::nullopt;
}

std::optional<RowList> to_rows(PyObject* object, const char* name) {
    RowList rows;
    if (PyUnicode_Check(object)) {
        refuse_str();
    } else if (read_rows(object, rows)) {
        return rows;
    }
    add_argument_prefix(name);
    return std::nullopt;
}

namespace {

PyObject* checked(PyObject* object) {
    if (object == nullptr) fail_python_api();
    return object;
}

#ifdef PYPY_VERSION
// PyPy's C-API layer makes a list built item by item slow to build and to read back. Its own
// list(array.array(...)) builds the same values (exact doubles, ints) natively, in a list that
// PyPy stores compactly.
constexpr std::size_t kBulkListMinimum = 32;

// array.array and zip, taken from their modules when the module is imported and kept for the
// process. Looked up at each call, they would come through the caller's builtins, which may lack
// __import__ or hold a zip of the caller's own.
PyObject* array_type = nullptr;
PyObject* zip_type = nullptr;

PyObject* bulk_helper(PyObject*& helper) {
    if (helper == nullptr && !prepare_result_conversions()) fail_python_api();
    return helper;
}

PyRef typed_array(const char* code, const void* data, std::size_t bytes) {
    PyObject* array = bulk_helper(array_type);
    PyRef raw(checked(
        PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(bytes))));
    return PyRef(checked(PyObject_CallFunction(array, "sO", code, raw.get())));
}

PyRef double_array(std::span<const float> values, std::size_t stride = 1, std::size_t start = 0) {
    std::vector<double> widened;
    widened.reserve(values.size() / stride);
    for (std::size_t i = start; i < values.size(); i += stride) widened.push_back(values[i]);
    return typed_array("d", widened.data(), widened.size() * sizeof(double));
}

PyObject* list_of(const PyRef& iterable) {
    return checked(PySequence_List(iterable.get()));
}
#endif

PyRef new_list(std::size_t size) {
    return PyRef(checked(PyList_New(static_cast<Py_ssize_t>(size))));
}

}  // namespace

bool prepare_value_conversions() {
    if (array_array_type != nullptr) return true;
    PyRef array_module(PyImport_ImportModule("array"));
    if (!array_module) return false;
    PyRef array(PyObject_GetAttrString(array_module.get(), "array"));
    if (!array) return false;
    if (!PyType_Check(array.get())) {
        PyErr_SetString(PyExc_ImportError, "array.array is not a type");
        return false;
    }
    array_array_type = reinterpret_cast<PyTypeObject*>(array.release());
    return true;
}

bool prepare_result_conversions() {
#ifdef PYPY_VERSION
    if (array_type != nullptr && zip_type != nullptr) return true;
    PyRef array_module(PyImport_ImportModule("array"));
    PyRef builtins(PyImport_ImportModule("builtins"));
    if (!array_module || !builtins) return false;
    PyRef array(PyObject_GetAttrString(array_module.get(), "array"));
    PyRef zip(PyObject_GetAttrString(builtins.get(), "zip"));
    if (!array || !zip) return false;
    array_type = array.release();
    zip_type = zip.release();
#endif
    return true;
}

PyObject* to_list(std::span<const std::uint64_t> values) {
#ifdef PYPY_VERSION
    static_assert(sizeof(unsigned long long) == sizeof(std::uint64_t));
    if (values.size() >= kBulkListMinimum) {
        return list_of(typed_array("Q", values.data(), values.size_bytes()));
    }
#endif
    PyRef list = new_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), i, checked(PyLong_FromUnsignedLongLong(values[i])));
    }
    return list.release();
}

PyObject* to_list(std::span<const float> values) {
#ifdef PYPY_VERSION
    if (values.size() >= kBulkListMinimum) return list_of(double_array(values));
#endif
    PyRef list = new_list(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyList_SET_ITEM(list.get(), i, checked(PyFloat_FromDouble(values[i])));
    }
    return list.release();
}

PyObject* to_pair_list(std::span<const float> interleaved) {
    const std::size_t pairs = interleaved.size() / 2;
#ifdef PYPY_VERSION
    if (pairs >= kBulkListMinimum) {
        PyRef xs = double_array(interleaved, 2, 0), ys = double_array(interleaved, 2, 1);
        PyObject* zip = bulk_helper(zip_type);
        return list_of(
            PyRef(checked(PyObject_CallFunctionObjArgs(zip, xs.get(), ys.get(), nullptr))));
    }
#endif
    PyRef list = new_list(pairs);
    for (std::size_t i = 0; i < pairs; ++i) {
        PyRef pair(checked(PyTuple_New(2)));
        PyTuple_SET_ITEM(pair.get(), 0, checked(PyFloat_FromDouble(interleaved[2 * i])));
        PyTuple_SET_ITEM(pair.get(), 1, checked(PyFloat_FromDouble(interleaved[2 * i + 1])));
        PyList_SET_ITEM(list.get(), i, pair.release());
    }
    return list.release();
}

}  // namespace vk::py
