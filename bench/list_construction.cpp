// Ways of building a list of n floats in C, for bench_result_lists.py: item by item through the
// C API, and from the values' bytes through memoryview.tolist() or list(array.array('d', bytes)).
#include <Python.h>

#include <vector>

namespace {

// The values are computed in single precision and widened, so each double holds exactly a float:
// entry 1 is 1/7 rounded to float, not to double.
std::vector<double> sample_values(Py_ssize_t n) {
    std::vector<double> values(n);
    for (Py_ssize_t i = 0; i < n; ++i) values[i] = static_cast<float>(i) / 7.0f;
    return values;
}

// Allocates the list at its final length and then fills each slot, so the list never grows.
PyObject* item_by_item(PyObject*, PyObject* arg) {
    const Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n < 0) return nullptr;
    const auto values = sample_values(n);
    PyObject* list = PyList_New(n);
    if (list == nullptr) return nullptr;
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyFloat_FromDouble(values[i]);
        if (item == nullptr) {
            // Slots not yet filled are still null, which list deallocation accepts, so a
            // half-built list can be released here.
            Py_DECREF(list);
            return nullptr;
        }
        // Takes over the reference to item, so no decref follows; the macro does not release an
        // old entry, which is fine only because the slots are new.
        PyList_SET_ITEM(list, i, item);
    }
    return list;
}

PyObject* through_memoryview(PyObject*, PyObject* arg) {
    const Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n < 0) return nullptr;
    const auto values = sample_values(n);
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                n * static_cast<Py_ssize_t>(sizeof(double)));
    if (bytes == nullptr) return nullptr;
    PyObject* view = PyMemoryView_FromObject(bytes);
    // The view keeps its own reference to the bytes, so they outlive this release.
    Py_DECREF(bytes);
    if (view == nullptr) return nullptr;
    // A view of bytes has unsigned byte items; without the cast, n = 2 would give 16 integers
    // instead of 2 floats.
    PyObject* cast = PyObject_CallMethod(view, "cast", "s", "d");
    Py_DECREF(view);
    if (cast == nullptr) return nullptr;
    PyObject* list = PyObject_CallMethod(cast, "tolist", nullptr);
    Py_DECREF(cast);
    return list;
}

PyObject* through_array(PyObject*, PyObject* arg) {
    const Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n < 0) return nullptr;
    const auto values = sample_values(n);
    PyObject* module = PyImport_ImportModule("array");
    if (module == nullptr) return nullptr;
    PyObject* array_type = PyObject_GetAttrString(module, "array");
    Py_DECREF(module);
    if (array_type == nullptr) return nullptr;
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(values.data()),
                                                n * static_cast<Py_ssize_t>(sizeof(double)));
    // A failed bytes allocation also leads to a null array, so both failures share the cleanup
    // below, where bytes may be null.
    PyObject* array = bytes == nullptr ? nullptr
                                       : PyObject_CallFunction(array_type, "sO", "d", bytes);
    Py_DECREF(array_type);
    Py_XDECREF(bytes);
    if (array == nullptr) return nullptr;
    // Iterates over the array, which makes one Python float per item.
    PyObject* list = PySequence_List(array);
    Py_DECREF(array);
    return list;
}

PyMethodDef methods[] = {
    {"through_array", through_array, METH_O, nullptr},
    {"item_by_item", item_by_item, METH_O, nullptr},
    {"through_memoryview", through_memoryview, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "list_construction", nullptr, 0, methods};

}  // namespace

// The import system looks this function up by name, so its suffix must match the module's name.
PyMODINIT_FUNC PyInit_list_construction() { return PyModule_Create(&definition); }
