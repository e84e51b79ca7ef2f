// How failures reach Python.
//
// An ordinary error is a pending Python exception: a function that fails with one sets it and
// returns null (or an empty optional). An internal failure is a vk::InternalFailure unwinding
// from the native core; the call barrier reports it on standard error and raises it as the
// internal-failure exception, which derives from BaseException only, so that `except Exception`
// does not swallow a broken invariant.
#pragma once

#include <Python.h>

#include <new>
#include <source_location>
#include <stdexcept>

#include "failure.hpp"

namespace vk::py {

// Sets `type(message)` as the pending exception.
void set_error(PyObject* type, const char* message);

// Writes the report of `failure` to standard error and raises the internal-failure exception.
void raise_internal_failure(const InternalFailure& failure) noexcept;

// After an interpreter call signalled failure: the pending exception, or SystemError
// "attempted to fetch exception but none was set" when there is none.
void ensure_error_set() noexcept;

// Prints the pending interpreter error and throws the internal failure "Python API call failed",
// reported at the caller's check.
[[noreturn]] void fail_python_api(std::source_location where = std::source_location::current());

// When the pending exception is a TypeError, replaces it with TypeError
// "argument '<name>': <str(error)>" that keeps the original's cause. Other errors pass unchanged.
void add_argument_prefix(const char* name) noexcept;

// Runs `body` (returning a new reference, or null with an exception pending) and turns whatever
// unwinds from it into a Python exception. Out of memory becomes MemoryError.
template <class Body>
PyObject* call_barrier(Body&& body) noexcept {
    try {
        PyObject* result = body();
        if (result == nullptr) ensure_error_set();
        return result;
    } catch (const InternalFailure& failure) {
        raise_internal_failure(failure);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::length_error&) {
        PyErr_NoMemory();
    } catch (...) {
        raise_internal_failure(InternalFailure("internal failure without a description"));
    }
    return nullptr;
}

}  // namespace vk::py
