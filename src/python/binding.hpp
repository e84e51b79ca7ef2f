// The road of a call from Python to a native method: argument binding, the receiver check, the
// borrow of the object's native state, and the failure barrier. Also the generic pieces of a
// class: its object layout, its creation as a heap type and its registration in the module.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <utility>

#include "errors.hpp"

namespace vk::py {

// Parameters of a constructor or method; all are positional-or-keyword and required.
struct Signature {
    const char* qualified_name;  // "Selection.run_selection()", used in binding messages
    std::span<const char* const> parameters;
};

// Binds the arguments of a fast call (positional array plus a tuple of keyword names) to the
// parameters. On success `bound` holds one borrowed reference per parameter; otherwise a
// TypeError is pending.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> bound);
// The same for an argument tuple and keyword dictionary (constructors).
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> bound);

// Static description of a class; its type object is created at first use and kept for the
// process.
struct ClassSpec {
    const char* name;
    const char* doc;  // "Name(params)\n--\n\n" followed by the description
    Py_ssize_t basic_size;
    newfunc constructor;
    destructor deallocate;
    PyMethodDef* methods;  // terminated by a zeroed entry
    PyTypeObject* type = nullptr;
};

// The class's type object (borrowed). Throws the internal failure
// "failed to create type object for <name>" when it cannot be created.
PyTypeObject* type_object(ClassSpec& spec);
// Adds the class to the module: its name to __all__, then the attribute. False with an exception
// pending on failure.
bool add_class(PyObject* module, ClassSpec& spec);

// A Python object that owns a native State by value, with a borrow flag: > 0 while shared
// borrows are active, -1 during the exclusive one. `constructed` is set once the state is built;
// an instance made without the constructor (PyPy lets object.__new__ make one) has zeroed memory
// and so no state.
template <class State>
struct NativeObject {
    PyObject_HEAD Py_ssize_t borrows;
    bool constructed;
    alignas(State) std::byte storage[sizeof(State)];

    State& state() noexcept { return *std::launder(reinterpret_cast<State*>(storage)); }
};

// The fields before the state lie at the same offsets whatever the state.
static_assert(offsetof(NativeObject<char>, constructed) ==
              offsetof(NativeObject<std::max_align_t>, constructed));

inline bool is_constructed(PyObject* self) noexcept {
    return reinterpret_cast<NativeObject<char>*>(self)->constructed;
}

enum class Access { shared, exclusive };

// Holds a borrow of an object's state for the duration of a call.
class Borrow {
  public:
    // Takes the borrow, or raises RuntimeError ("Already borrowed" for an exclusive request,
    // "Already mutably borrowed" for a shared one) and holds nothing.
    Borrow(Py_ssize_t& flag, Access access);
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow();
    explicit operator bool() const noexcept { return flag_ != nullptr; }

  private:
    Py_ssize_t* flag_ = nullptr;
};

// Raises TypeError "'<type>' object cannot be converted to '<class>'" unless `self` is an
// instance of the class, and a TypeError saying so when the instance was never constructed.
bool check_receiver(PyObject* self, ClassSpec& spec);

// Tells the interpreter that `self` now holds `bytes` more native memory. PyPy's collector does
// not see native allocations and would otherwise let large dead objects pile up between
// collections; CPython frees objects at once and needs nothing.
inline void report_native_memory([[maybe_unused]] PyObject* self,
                                 [[maybe_unused]] std::size_t bytes) {
#ifdef PYPY_VERSION
    PyTraceMalloc_Track(0, reinterpret_cast<uintptr_t>(self), bytes);
#endif
}

// Allocates an instance of `type` through its allocation slot and moves `state` into it;
// `native_bytes` is the native memory the state holds (see report_native_memory).
template <class State>
PyObject* new_native_object(PyTypeObject* type, State&& state, std::size_t native_bytes = 0) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = (alloc != nullptr ? alloc : PyType_GenericAlloc)(type, 0);
    if (self == nullptr) return nullptr;
    auto* object = reinterpret_cast<NativeObject<std::decay_t<State>>*>(self);
    object->borrows = 0;
    new (object->storage) std::decay_t<State>(std::forward<State>(state));
    object->constructed = true;
    report_native_memory(self, native_bytes);
    return self;
}

// Frees an instance's memory with its type's free function.
void release_instance_memory(PyObject* self);

// Drops the native state, if it was ever built, then frees the object.
template <class State>
void deallocate_native_object(PyObject* self) {
    auto* object = reinterpret_cast<NativeObject<State>*>(self);
    if (object->constructed) object->state().~State();
    release_instance_memory(self);
}

// Refuses construction of a subclass (PyPy lets a class statement derive from a type that does
// not allow it).
bool check_exact_type(PyTypeObject* type, ClassSpec& spec);

// A method body: bind, check the receiver, borrow the state, then run `body(state, bound)`
// inside the failure barrier. `body` converts the arguments and returns a new reference or null
// with an exception pending.
template <class State, std::size_t N, class Body>
PyObject* call_method(ClassSpec& spec, const Signature& signature, Access access, PyObject* self,
                      PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Body&& body) {
    return call_barrier([&]() -> PyObject* {
        std::array<PyObject*, N> bound{};
        if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
        if (!check_receiver(self, spec)) return nullptr;
        auto* object = reinterpret_cast<NativeObject<State>*>(self);
        Borrow borrow(object->borrows, access);
        if (!borrow) return nullptr;
        return body(object->state(), std::span<PyObject* const, N>(bound));
    });
}

// Casts a fast-call method to the generic method pointer of PyMethodDef.
template <class F>
PyCFunction as_method(F* function) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace vk::py
