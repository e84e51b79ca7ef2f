/*
 * Moves errors between native code and the interpreter's pending exception. A native failure is
 * written to stderr first and then made pending, while a failed interpreter call goes the other
 * way: its exception is printed and handed on as a native failure. The remaining helpers set,
 * guarantee or reword the pending exception. They all work on the calling thread's error state, so
 * the caller must hold the interpreter lock.
 */
#include "errors.hpp"

#include <sstream>
#include <string>
#include <string_view>

#include "pyref.hpp"

namespace vk::py {
namespace {

PyObject* internal_failure_type() noexcept {
    static PyObject* type = nullptr;
    if (type == nullptr) {
        type = PyErr_NewExceptionWithDoc(
            "vornish_ketrel.InternalFailure",
            "A broken invariant inside vornish_ketrel's native code.\n\n"
            "Derives from BaseException only: it signals a fault, not an input error.",
            PyExc_BaseException, nullptr);
        if (type == nullptr) Py_FatalError("vornish_ketrel: cannot create InternalFailure");
    }
    return type;
}

// The source file relative to the project root.
std::string_view project_path(std::string_view file) {
    for (std::string_view root : {"/src/", "/reducer/"}) {
        // The last match wins and `at + 1` drops the leading slash:
        // "/home/src/vk/src/python/errors.cpp" gives "src/python/errors.cpp".
        if (auto at = file.rfind(root); at != std::string_view::npos) return file.substr(at + 1);
    }
    return file;
}

}  // namespace

void set_error(PyObject* type, const char* message) {
    PyRef text(PyUnicode_FromString(message));
    // If the message cannot be decoded as UTF-8, the decoding error stays pending instead.
    if (text) PyErr_SetObject(type, text.get());
}

void raise_internal_failure(const InternalFailure& failure) noexcept {
    std::ostringstream report;
    report << "vornish_ketrel: internal failure in thread " << failure.thread() << " at "
           << project_path(failure.where().file_name()) << ':' << failure.where().line() << ':'
           << failure.where().column() << ": " << failure.message() << '\n';
    const std::string text = report.str();
    fputs(text.c_str(), stderr);
    fflush(stderr);
    set_error(internal_failure_type(), failure.message().c_str());
    if (!PyErr_Occurred()) Py_FatalError("vornish_ketrel: cannot raise an internal failure");
}

void ensure_error_set() noexcept {
    if (!PyErr_Occurred()) {
        set_error(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
}

void fail_python_api(std::source_location where) {
    // Printing also clears the exception, so none is left pending when the failure is raised.
    if (PyErr_Occurred()) PyErr_PrintEx(0);
    fail("Python API call failed", where);
}

void add_argument_prefix(const char* name) noexcept {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    // The fetched value may still be a bare string, as set_error passes one; the cause can only be
    // read from an exception instance.
    PyErr_NormalizeException(&type, &value, &traceback);
    PyRef owned_type(type), original(value), owned_traceback(traceback);
    PyRef text(PyUnicode_FromFormat("argument '%s': %S", name, original.get()));
    // The original is already fetched, so the error from formatting is now the pending one.
    if (!text) return;
    PyRef replacement(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr));
    if (!replacement) return;
    if (PyObject* cause = PyException_GetCause(original.get())) {
        PyException_SetCause(replacement.get(), cause);  // steals the new reference
    }
    PyErr_SetObject(PyExc_TypeError, replacement.get());
}

}  // namespace vk::py
