#include "list_packing.hpp"

#ifdef PYPY_VERSION
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "errors.hpp"
#include "failure.hpp"
#include "pyref.hpp"
#endif

namespace vk::py {

#ifndef PYPY_VERSION
bool prepare_list_packing() {
    return true;
}
#else
namespace {

// The packing functions. Every name they use is bound when they are made, so that a caller's
// builtins (restricted, or patched later) change nothing. They run no user code: only exact
// lists, tuples, floats, ints and bools are touched, and a list row is copied before it is read,
// so that another thread cannot change it between the type checks and the copy into the array.
//
// A packing call answers a status: 0 the end of the sequence was reached, 1 the call's share of
// values is done (call again from the returned position), 2 the item or row at the returned
// position must be read item by item, 3 the list (or, for rows, the row at the returned position)
// keeps its items as C-level objects already, which C reads faster than Python code can (a list
// built by C code, such as numpy's tolist(), or one that C code has read before).
//
// Each array comes with its kind. Kind 0 holds single-precision values, which round each float
// (or float(int)) exactly as a C cast from double does. Kind 1 holds the machine-sized ints of a
// list that PyPy stores as such (array('l', list) copies them natively, unlike float(x) item by
// item), which C converts to double as float(int) does and then rounds to single precision. Both
// equal the item-by-item reading. A list with a bool, an int beyond the machine size or a float
// among its ints is stored otherwise and is written item by item as kind 0.
constexpr const char* kPackingSource = R"(
def make_packers(array, bytes, float, int, bool, len, list, tuple, type, OverflowError,
                 strategy, int_code):
    # int_code: the array type code of C's int64_t, or None when 'l' is not that wide.
    def fill(values, out):
        # Writes the leading plain numbers of `values` to `out`; answers how many.
        i = 0
        for x in values:
            t = type(x)
            if t is float:
                out[i] = x
            elif t is int or t is bool:
                out[i] = float(x)
            else:
                break
            i += 1
        return i

    def as_floats(values):
        # `values` is a list or tuple that nothing else can change; answers the array, how many
        # of its leading values it holds and its kind. A list that PyPy stores as floats holds
        # only exact floats, one that it stores as ints only exact ints of a machine word (a
        # bool makes a list of objects), and array() copies either natively.
        if type(values) is list and strategy is not None:
            stored_as = strategy(values)
            if stored_as == "FloatListStrategy":
                return array("f", values), len(values), 0
            if stored_as == "IntegerListStrategy" and int_code is not None:
                return array(int_code, values), len(values), 1
        out = array("f", bytes(4 * len(values)))
        try:
            return out, fill(values, out), 0
        except OverflowError:
            # An int beyond the float range: the item-by-item reading raises its error.
            return out, 0, 0

    def stored_by_c(values):
        return type(values) is list and strategy is not None and \
            strategy(values) == "CPyListStrategy"

    def pack_values(values, start, limit):
        if stored_by_c(values):
            return None, 0, 3, 0
        chunk = values[start:start + limit]
        out, count, kind = as_floats(chunk)
        if count < len(chunk):
            return out, count, 2, kind
        return out, count, 1 if len(chunk) == limit else 0, kind

    def pack_rows(rows, start, limit):
        # The rows' arrays, kept alive for the caller, and their (address, length, kind)
        # triples.
        arrays = []
        spans = array("q")
        i = start
        packed = 0
        while packed < limit:
            if i >= len(rows):
                return arrays, spans, i, 0, None
            row = rows[i]
            t = type(row)
            if stored_by_c(row):
                return arrays, spans, i, 3, None
            if t is list:
                values = row[:]
            elif t is tuple:
                values = row
            else:
                return arrays, spans, i, 2, row
            out, count, kind = as_floats(values)
            if count < len(values):
                return arrays, spans, i, 2, row
            address, length = out.buffer_info()
            arrays.append(out)
            spans.append(address)
            spans.append(count)
            spans.append(kind)
            packed += count + 1
            i += 1
        return arrays, spans, i, 1, None

    return pack_values, pack_rows
)";

enum Status : long { kEnd = 0, kMore = 1, kStopped = 2, kStoredByC = 3 };
enum Kind : long { kSingles = 0, kInts = 1 };

// Values per packing call: the arrays of one call stay small (cache-sized) and are freed
// before the next call.
constexpr Py_ssize_t kValuesPerCall = Py_ssize_t{1} << 16;
constexpr Py_ssize_t kRowValuesPerCall = Py_ssize_t{1} << 18;

// Rows that must be read item by item, one after the other without a packed row between them,
// after which the remaining rows are left to the caller (each packing call costs a few
// microseconds on PyPy, which matters for short rows that are not lists, such as numpy rows).
constexpr int kStoppedCallsBeforeGivingUp = 4;

PyObject* pack_values_function = nullptr;
PyObject* pack_rows_function = nullptr;

// A buffer held for reading; releases it when done.
class ReadBuffer {
  public:
    explicit ReadBuffer(PyObject* object) {
        if (PyObject_GetBuffer(object, &view_, PyBUF_SIMPLE) != 0) fail_python_api();
    }
    ReadBuffer(const ReadBuffer&) = delete;
    ReadBuffer& operator=(const ReadBuffer&) = delete;
    ~ReadBuffer() { PyBuffer_Release(&view_); }

    const void* data() const { return view_.buf; }
    std::size_t size() const { return static_cast<std::size_t>(view_.len); }

    template <class T>
    std::span<const T> as() const {
        return {static_cast<const T*>(view_.buf), size() / sizeof(T)};
    }

  private:
    Py_buffer view_{};
};

Py_ssize_t integer_at(PyObject* tuple, Py_ssize_t index) {
    const Py_ssize_t value = PyLong_AsSsize_t(PyTuple_GetItem(tuple, index));
    if (value == -1 && PyErr_Occurred()) fail_python_api();
    return value;
}

std::size_t value_size(Py_ssize_t kind) {
    if (kind == kSingles) return sizeof(float);
    if (kind == kInts) return sizeof(std::int64_t);
    fail("the list packing returned an unknown kind of array");
}

// Writes the first `count` values of a packed array of kind `kind` to `out` as single precision.
// An int goes to double first, as float(int) does (the nearest double, ties to even), and is then
// rounded again: a direct conversion to single precision would round once and differ from the
// item-by-item reading for some ints beyond 2^53 (just above half-way between two floats).
void write_values(const void* data, Py_ssize_t kind, std::size_t count, float* out) {
    if (kind == kSingles) {
        std::memcpy(out, data, count * sizeof(float));
        return;
    }
    if (kind != kInts) fail("the list packing returned an unknown kind of array");
    const auto* ints = static_cast<const std::int64_t*>(data);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<float>(static_cast<double>(ints[i]));
    }
}

PyRef call_packer(PyObject* function, PyObject* sequence, Py_ssize_t start, Py_ssize_t limit,
                  Py_ssize_t size) {
    PyRef result(PyObject_CallFunction(function, "Onn", sequence, start, limit));
    if (result && (!PyTuple_Check(result.get()) || PyTuple_GET_SIZE(result.get()) != size)) {
        fail("the list packing returned an unexpected value");
    }
    return result;
}

}  // namespace

bool prepare_list_packing() {
    if (pack_values_function != nullptr && pack_rows_function != nullptr) return true;
    PyRef builtins(PyImport_ImportModule("builtins"));
    PyRef array_module(PyImport_ImportModule("array"));
    if (!builtins || !array_module) return false;
    // PyPy's own module tells how a list stores its items; without it every item is checked.
    PyRef pypy(PyImport_ImportModule("__pypy__"));
    PyRef strategy = pypy ? PyRef(PyObject_GetAttrString(pypy.get(), "strategy")) : PyRef();
    if (!strategy) {
        PyErr_Clear();
        strategy = PyRef::borrowed(Py_None);
    }
    PyRef globals(PyDict_New());
    if (!globals || PyDict_SetItemString(globals.get(), "__builtins__", builtins.get()) != 0) {
        return false;
    }
    PyRef ran(PyRun_String(kPackingSource, Py_file_input, globals.get(), globals.get()));
    if (!ran) return false;
    PyObject* make = PyDict_GetItemString(globals.get(), "make_packers");  // borrowed
    if (make == nullptr) {
        set_error(PyExc_SystemError, "the list packing functions were not defined");
        return false;
    }
    PyRef arguments(PyList_New(0));
    if (!arguments) return false;
    auto add = [&](PyRef value) {
        return value && PyList_Append(arguments.get(), value.get()) == 0;
    };
    if (!add(PyRef(PyObject_GetAttrString(array_module.get(), "array")))) return false;
    for (const char* name :
         {"bytes", "float", "int", "bool", "len", "list", "tuple", "type", "OverflowError"}) {
        if (!add(PyRef(PyObject_GetAttrString(builtins.get(), name)))) return false;
    }
    if (!add(std::move(strategy))) return false;
    // Ints are packed as 'l', C's long, read here as int64_t.
    constexpr bool kLongIs64Bits = sizeof(long) == sizeof(std::int64_t);
    if (!add(kLongIs64Bits ? PyRef(PyUnicode_FromString("l")) : PyRef::borrowed(Py_None))) {
        return false;
    }
    PyRef argument_tuple(PyList_AsTuple(arguments.get()));
    if (!argument_tuple) return false;
    PyRef packers(PyObject_Call(make, argument_tuple.get(), nullptr));
    if (!packers) return false;
    PyObject *values = nullptr, *rows = nullptr;
    if (!PyArg_ParseTuple(packers.get(), "OO", &values, &rows)) return false;
    Py_INCREF(values);
    Py_INCREF(rows);
    pack_values_function = values;
    pack_rows_function = rows;
    return true;
}

std::optional<Py_ssize_t> pack_values(PyObject* sequence,
                                      const std::function<float*(std::size_t)>& grow) {
    Py_ssize_t position = 0;
    for (;;) {
        PyRef result = call_packer(pack_values_function, sequence, position, kValuesPerCall, 4);
        if (!result) return std::nullopt;
        const Py_ssize_t count = integer_at(result.get(), 1);
        const Py_ssize_t status = integer_at(result.get(), 2);
        const Py_ssize_t kind = integer_at(result.get(), 3);
        if (count > 0) {
            ReadBuffer buffer(PyTuple_GET_ITEM(result.get(), 0));
            if (static_cast<std::size_t>(count) > buffer.size() / value_size(kind)) {
                fail("the list packing returned fewer values than it counted");
            }
            write_values(buffer.data(), kind, count, grow(count));
        }
        position += count;
        if (status != kMore) return position;
    }
}

std::optional<Py_ssize_t> pack_rows(PyObject* sequence, RowList& rows,
                                    const std::function<bool(PyObject*)>& read_row,
                                    const std::function<void()>& row_added) {
    Py_ssize_t position = 0;
    int stopped_calls = 0;
    for (;;) {
        PyRef result = call_packer(pack_rows_function, sequence, position, kRowValuesPerCall, 5);
        if (!result) return std::nullopt;
        const Py_ssize_t next = integer_at(result.get(), 2);
        const Py_ssize_t status = integer_at(result.get(), 3);
        {
            ReadBuffer buffer(PyTuple_GET_ITEM(result.get(), 1));
            const auto spans = buffer.as<std::int64_t>();
            if (spans.size() != 3 * static_cast<std::size_t>(next - position)) {
                fail("the list packing returned a row count that does not match its rows");
            }
            for (std::size_t i = 0; i < spans.size(); i += 3) {
                // The address of an array's values, valid while the array (held by `result`)
                // lives and keeps its length.
                const auto* values = reinterpret_cast<const void*>(spans[i]);
                const auto count = static_cast<std::size_t>(spans[i + 1]);
                const auto row = rows.add_row(count);
                if (count > 0) write_values(values, spans[i + 2], count, row.data());
                row_added();
            }
        }
        if (status == kStopped) {
            stopped_calls = next == position ? stopped_calls + 1 : 1;
        }
        position = next;
        if (status == kEnd || status == kStoredByC) return position;
        if (status == kStopped) {
            if (!read_row(PyTuple_GET_ITEM(result.get(), 4))) return std::nullopt;
            row_added();
            ++position;
            if (stopped_calls >= kStoppedCallsBeforeGivingUp) return position;
        }
    }
}
#endif

}  // namespace vk::py
