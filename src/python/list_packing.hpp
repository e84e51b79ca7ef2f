// Reading lists of plain numbers on PyPy without crossing its C-API layer item by item.
//
// PyPy stores a list of floats compactly and only makes C-level objects for its items when C
// code reads them, which costs about as much per item as the rest of a conversion many times
// over. Lists and tuples handed to a conversion are therefore first given to small Python
// functions, compiled when the module is imported, that copy their exact floats, ints and bools
// into arrays inside the interpreter; C then reads the arrays' memory. Anything else (float
// subclasses, objects with __float__, huge ints, other sequence types) is left to the ordinary
// item-by-item reading, which the packing never touches: no user code runs while packing, so no
// item's float conversion runs twice and the order of calls stays that of iteration.
//
// CPython reads list items directly at memory speed and does not use any of this.
#pragma once

#include <Python.h>

#include <cstddef>
#include <functional>
#include <optional>

#include "matrix.hpp"

namespace vk::py {

// Compiles the packing functions; called when the module is imported (the functions never
// depend on the builtins of the code that later calls a method). Does nothing on CPython.
// False with an exception pending on failure.
bool prepare_list_packing();

#ifdef PYPY_VERSION
// Reads the leading plain numbers (exact float, int or bool) of the exact list or tuple
// `sequence`, rounded to single precision, appending them through `grow(n)`, which makes room
// for n more values and returns where to write them. Returns the position of the first item not
// read: the length when every item was read, otherwise an item that needs the float protocol,
// from which the caller continues item by item (0 for a list whose items are C-level objects
// already, which C reads faster). Empty with the exception pending when the interpreter fails
// (out of memory, an interrupt).
std::optional<Py_ssize_t> pack_values(PyObject* sequence,
                                      const std::function<float*(std::size_t)>& grow);

// Reads the rows of the exact list or tuple `sequence` into `rows`: rows that are exact lists or
// tuples of plain numbers are packed, any other row is handed to `read_row`, which reads it item
// by item and adds it (or fails with an exception pending and returns false). `row_added` runs
// after each added row. Returns the position of the first row not read (the length when all
// were read): at a row whose items are C-level objects already, or when rows that must be read
// item by item follow each other, the packing gives up and the caller reads the remaining rows
// itself, item by item. Empty with the exception pending on failure.
std::optional<Py_ssize_t> pack_rows(PyObject* sequence, RowList& rows,
                                    const std::function<bool(PyObject*)>& read_row,
                                    const std::function<void()>& row_added);
#endif

}  // namespace vk::py
