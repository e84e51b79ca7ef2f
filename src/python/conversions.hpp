// Python values in, native values out, and back.
//
// Every conversion returns an empty optional with the Python exception pending when the value
// does not convert; TypeErrors then carry the prefix "argument '<name>': ". Sequences are read by
// the iteration protocol: exact lists and tuples by position (re-reading the length at every step,
// which is what their iterators do), and numpy arrays, array.array and memoryview objects (exact
// types, not subclasses) with a 'f' or 'd' buffer of the right rank directly.
// No pointer into a sequence is kept across a call that may run Python code.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "matrix.hpp"

namespace vk::py {

// Wording of the TypeError for a str given where values are expected.
inline constexpr const char* kStrRefusal = "a str cannot be taken as a sequence of values";

// The object's float value, rounded to single precision.
std::optional<float> to_float(PyObject* object, const char* name);
// A non-negative integer below 2^64 (OverflowError otherwise).
std::optional<std::uint64_t> to_index(PyObject* object, const char* name);
// A sequence of float values.
std::optional<std::vector<float>> to_float_vector(PyObject* object, const char* name);
// A sequence of sequences of float values; rows may differ in length.
std::optional<RowList> to_rows(PyObject* object, const char* name);

// Takes what the value conversions need from the interpreter (the array.array type); run when
// the module is imported. False with an exception pending on failure.
bool prepare_value_conversions();

// Takes what the result conversions need from the interpreter, so that results never depend on
// the builtins of the code that calls a method; run when the module is imported. False with an
// exception pending on failure.
bool prepare_result_conversions();

// New lists of int, of float (each value widened exactly), and of (x, y) tuples of float from
// interleaved coordinates. An interpreter failure here is an internal failure.
PyObject* to_list(std::span<const std::uint64_t> values);
PyObject* to_list(std::span<const float> values);
PyObject* to_pair_list(std::span<const float> interleaved);

}  // namespace vk::py
