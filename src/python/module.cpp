// The module's entry point.
#include <Python.h>

#include "binding.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "errors.hpp"
#include "list_packing.hpp"
#include "pyref.hpp"

namespace vk::py {
namespace {

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "vornish_ketrel", "", 0, nullptr,
};

// Created once per process; later calls of the entry point return it again.
PyObject* the_module = nullptr;

PyObject* create_module() {
    PyRef module(PyModule_Create2(&module_definition, 3));
    if (!module) return nullptr;
    // PyPy shows the module type's own doc when the definition's doc is empty.
    PyRef empty(PyUnicode_FromString(""));
    if (!empty || PyObject_SetAttrString(module.get(), "__doc__", empty.get()) != 0) return nullptr;
    if (!prepare_value_conversions() || !prepare_result_conversions() || !prepare_list_packing()) {
        return nullptr;
    }
    for (ClassSpec* spec : {&selection_class(), &typicality_class(), &two_dim_embedding_class(),
                            &similarity_class()}) {
        if (!add_class(module.get(), *spec)) return nullptr;
    }
    return module.release();
}

}  // namespace
}  // namespace vk::py

PyMODINIT_FUNC PyInit_vornish_ketrel() {
    using namespace vk::py;
    if (the_module != nullptr) {
        Py_INCREF(the_module);
        return the_module;
    }
    PyObject* module = call_barrier(create_module);
    if (module != nullptr) {
        the_module = module;
        Py_INCREF(the_module);
    }
    return module;
}
