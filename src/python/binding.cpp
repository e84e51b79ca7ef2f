/*
 * Matches Python call arguments to parameter names, builds the extension's classes, and guards
 * access to their instances. Both bind_arguments overloads fill one slot per parameter,
 * positionals first and keywords second, then look for slots still null; the slots hold pointers
 * whose references stay with the caller's arguments. A ClassSpec becomes a type object on first
 * request and is cached in the spec, which add_class and the receiver and constructor checks then
 * share. Failures usually leave a Python exception pending and return false or null, while a type
 * that cannot be created and a bad __all__ go to fail.
 */
#include "binding.hpp"

#include <string>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "pyref.hpp"

namespace vk::py {
namespace {

// Index of the parameter named `keyword`, or -1.
Py_ssize_t parameter_index(const Signature& signature, PyObject* keyword) {
    // A keyword that is not a string gets -1 like an unknown name, so bind_keyword reports it as
    // unexpected; %S there can print an object of another type.
    if (!PyUnicode_Check(keyword)) return -1;
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, signature.parameters[i]) == 0) {
            return static_cast<Py_ssize_t>(i);
        }
    }
    return -1;
}

// Fills slots from the left. The count test comes before the copy because bound is indexed without
// a check: with 2 parameters and 3 arguments, bound[2] would be out of range.
bool bind_positional(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                     std::span<PyObject*> bound) {
    const auto count = static_cast<Py_ssize_t>(signature.parameters.size());
    if (nargs > count) {
        PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments but %zd %s given",
                     signature.qualified_name, count, nargs, nargs == 1 ? "was" : "were");
        return false;
    }
    for (Py_ssize_t i = 0; i < nargs; ++i) bound[i] = args[i];
    return true;
}

// A null slot means "not given yet", so the caller must pass bound filled with nulls and
// positionals must be bound first; a stale pointer would be reported as a duplicate.
bool bind_keyword(const Signature& signature, PyObject* keyword, PyObject* value,
                  std::span<PyObject*> bound) {
    const Py_ssize_t index = parameter_index(signature, keyword);
    if (index < 0) {
        PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%S'",
                     signature.qualified_name, keyword);
        return false;
    }
    // For parameters (a, b) called as f(1, a=2), bind_positional has filled slot 0, and keyword a
    // also maps to index 0, so the call is refused instead of overwriting the 1.
    if (bound[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'",
                     signature.qualified_name, signature.parameters[index]);
        return false;
    }
    bound[index] = value;
    return true;
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'"
std::string quoted_list(const std::vector<const char*>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // With three names, i = 1 gives ", " because 2 != 3, and i = 2 gives ", and "; with two
        // names, i = 1 takes the " and " branch, without a comma.
        if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
        text += '\'';
        text += names[i];
        text += '\'';
    }
    return text;
}

// Collects the names in signature order before reporting, so one error lists them together. An
// explicit None counts as given, since its pointer is not null.
bool check_all_bound(const Signature& signature, std::span<PyObject*> bound) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
        if (bound[i] == nullptr) missing.push_back(signature.parameters[i]);
    }
    if (missing.empty()) return true;
    // The string from quoted_list is a temporary that lives until the end of this full expression,
    // long enough for PyErr_Format to copy its characters.
    PyErr_Format(PyExc_TypeError, "%s missing %zd required positional argument%s: %s",
                 signature.qualified_name, static_cast<Py_ssize_t>(missing.size()),
                 missing.size() == 1 ? "" : "s", quoted_list(missing).c_str());
    return false;
}

#ifdef PYPY_VERSION
// PyPy ignores the missing base-type flag of heap types; refuse subclasses when they are defined.
PyObject* refuse_subclass(PyObject* cls, PyObject*) {
    // cls is the subclass being defined, so the type to name in the message is its base. The
    // attribute lookup returns a new reference, which owned keeps until the message has been
    // formatted.
    PyObject* base = PyObject_GetAttrString(cls, "__base__");
    if (base == nullptr) return nullptr;
    PyRef owned(base);
    PyErr_Format(PyExc_TypeError, "type '%s' is not an acceptable base type",
                 reinterpret_cast<PyTypeObject*>(base)->tp_name);
    return nullptr;
}

// Static storage, because the descriptor made from this definition keeps pointing at it for as
// long as the type exists.
PyMethodDef refuse_subclass_def = {"__init_subclass__", refuse_subclass, METH_NOARGS | METH_CLASS,
                                   nullptr};

// PyPy's object.__reduce_ex__ does not see the native state, so copy.copy and pickle would make
// a new, empty instance (a Selection without its strategies). Refuse them, as CPython does.
PyObject* refuse_pickling(PyObject* self, PyObject*) {
    PyErr_Format(PyExc_TypeError, "cannot pickle '%s' object", Py_TYPE(self)->tp_name);
    return nullptr;
}

// METH_O because __reduce_ex__ is called with one argument, the protocol number, which is ignored
// here.
PyMethodDef refuse_pickling_def = {"__reduce_ex__", refuse_pickling, METH_O, nullptr};

// Python-level pieces of the classes on PyPy.
// - PyPy keeps no doc string for the method descriptors of a C type (its own or ones made with
//   PyDescr_NewMethod). Each method is therefore wrapped in a small descriptor that carries the
//   doc and signature for help() and inspect; through an instance it gives a bound method of
//   that descriptor, whose doc and signature (without self) follow, and whose call reaches the
//   original method.
// - PyPy gives instances of C types a __dict__, so attributes would be set silently (a misspelt
//   parameter, say); they are refused with CPython's errors.
constexpr const char* kPyPyHelpersSource = R"(
from types import MethodType as _MethodType

class documented_method:
    def __init__(self, method, doc):
        header, _, body = doc.partition('\n--\n\n')
        self._method = method
        self.__name__ = method.__name__
        self.__qualname__ = method.__qualname__
        self.__objclass__ = method.__objclass__
        self.__doc__ = body
        self.__text_signature__ = header[len(method.__name__):]
        self._parameters = [p.strip() for p in self.__text_signature__.strip('()').split(',')]

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        return _MethodType(self, instance)

    def __call__(self, *args, **kwargs):
        return self._method(*args, **kwargs)

    @property
    def __signature__(self):
        import inspect
        kind = inspect.Parameter.POSITIONAL_OR_KEYWORD
        names = ['self'] + [p for p in self._parameters if p and p != '$self']
        return inspect.Signature([inspect.Parameter(n, kind) for n in names])

def _refuse_attribute(instance, name):
    if not isinstance(name, str):
        raise TypeError("attribute name must be string, not '%s'" % type(name).__name__)
    qualified = 'vornish_ketrel.' + type(instance).__name__
    if hasattr(type(instance), name):
        raise AttributeError("'%s' object attribute '%s' is read-only" % (qualified, name))
    raise AttributeError("'%s' object has no attribute '%s'" % (qualified, name))

def refuse_setattr(self, name, value):
    _refuse_attribute(self, name)

def refuse_delattr(self, name):
    _refuse_attribute(self, name)
)";

// The namespace in which kPyPyHelpersSource ran (borrowed; kept for the process), or null with
// an exception pending.
PyObject* pypy_helpers() {
    // Set only after the source has run to its end, so a failed attempt leaves it null and the
    // next call tries again.
    static PyObject* helpers = nullptr;
    if (helpers != nullptr) return helpers;
    PyRef globals(PyDict_New());
    // The source looks up names such as property, isinstance and hasattr, and its import statement
    // needs __import__; all of these are found through __builtins__ in the globals.
    if (!globals ||
        PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins()) != 0) {
        return nullptr;
    }
    PyRef ran(PyRun_String(kPyPyHelpersSource, Py_file_input, globals.get(), globals.get()));
    if (!ran) return nullptr;
    // Gives up ownership so that leaving the function does not free the dictionary the static
    // pointer refers to.
    helpers = globals.release();
    return helpers;
}

PyObject* pypy_helper(const char* name) {
    PyObject* helpers = pypy_helpers();
    if (helpers == nullptr) return nullptr;
    // This lookup returns a borrowed reference and sets no exception for a missing key, hence the
    // explicit ImportError. Callers must not release the result.
    PyObject* helper = PyDict_GetItemString(helpers, name);
    if (helper == nullptr) PyErr_Format(PyExc_ImportError, "no helper %s", name);
    return helper;
}

// Runs on a type that already exists and changes it through attribute assignment. False means a
// Python exception is pending and the type may be partly changed, so create_type drops it.
bool finish_type_for_pypy(PyTypeObject* type, PyMethodDef* methods) {
    PyObject* type_object = reinterpret_cast<PyObject*>(type);
    PyRef hook(PyDescr_NewClassMethod(type, &refuse_subclass_def));
    if (!hook || PyObject_SetAttrString(type_object, "__init_subclass__", hook.get()) != 0) {
        return false;
    }
    PyRef reduce(PyDescr_NewMethod(type, &refuse_pickling_def));
    if (!reduce || PyObject_SetAttrString(type_object, "__reduce_ex__", reduce.get()) != 0) {
        return false;
    }
    // The refusals apply to instances. Assigning to the type itself goes through its metatype, so
    // the method wrappers can still be installed after these are in place.
    const std::pair<const char*, const char*> refusals[] = {{"__setattr__", "refuse_setattr"},
                                                            {"__delattr__", "refuse_delattr"}};
    for (const auto& [slot, helper] : refusals) {
        PyObject* refusal = pypy_helper(helper);
        if (refusal == nullptr || PyObject_SetAttrString(type_object, slot, refusal) != 0) {
            return false;
        }
    }
    PyObject* wrapper = pypy_helper("documented_method");
    if (wrapper == nullptr) return false;
    // The table has no length; it ends at the entry whose name is null. A method without a doc
    // keeps its original descriptor, as the wrapper needs a string to split into signature and
    // body.
    for (PyMethodDef* method = methods; method->ml_name != nullptr; ++method) {
        if (method->ml_doc == nullptr) continue;
        PyRef descriptor(PyDescr_NewMethod(type, method));
        PyRef doc(PyUnicode_FromString(method->ml_doc));
        if (!descriptor || !doc) return false;
        PyRef documented(
            PyObject_CallFunctionObjArgs(wrapper, descriptor.get(), doc.get(), nullptr));
        if (!documented ||
            PyObject_SetAttrString(type_object, method->ml_name, documented.get()) != 0) {
            return false;
        }
    }
    return true;
}
#endif

// Returns a new reference, which type_object stores in the spec, or null with an exception
// pending.
PyTypeObject* create_type(ClassSpec& spec) {
    PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(spec.doc)},
        {Py_tp_new, reinterpret_cast<void*>(spec.constructor)},
        {Py_tp_dealloc, reinterpret_cast<void*>(spec.deallocate)},
        {Py_tp_methods, spec.methods},
        {0, nullptr},
    };
#ifdef PYPY_VERSION
    const std::string type_name = spec.name;
#else
    // CPython warns (DeprecationWarning, an error under -W error) when a type's name has no
    // module part, so the type is named like every other extension type there.
    const std::string type_name = std::string("vornish_ketrel.") + spec.name;
#endif
    // Without Py_TPFLAGS_BASETYPE among the flags, CPython itself refuses subclasses. The 0 before
    // the flags is the item size: instances have a fixed length.
    PyType_Spec type_spec = {type_name.c_str(), static_cast<int>(spec.basic_size), 0,
                             Py_TPFLAGS_DEFAULT, slots};
    PyRef type(PyType_FromSpec(&type_spec));
    if (!type) return nullptr;
    // Set explicitly because on PyPy the type's name has no module part from which __module__
    // could be derived.
    PyRef module_name(PyUnicode_FromString("vornish_ketrel"));
    if (!module_name || PyObject_SetAttrString(type.get(), "__module__", module_name.get()) != 0) {
        return nullptr;
    }
#ifdef PYPY_VERSION
    if (!finish_type_for_pypy(reinterpret_cast<PyTypeObject*>(type.get()), spec.methods)) {
        return nullptr;
    }
#endif
    return reinterpret_cast<PyTypeObject*>(type.release());
}

}  // namespace

// The vectorcall layout: keyword values follow the positionals in args, in the order of kwnames.
// For f(1, b=2), nargs is 1, args holds 1 and 2, and keyword 0 reads args[1 + 0], the 2.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> bound) {
    if (!bind_positional(signature, args, nargs, bound)) return false;
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        if (!bind_keyword(signature, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], bound)) {
            return false;
        }
    }
    return check_all_bound(signature, bound);
}

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> bound) {
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // The nargs test also keeps the address of item 0 from being taken in an empty tuple.
    if (nargs > 0 && !bind_positional(signature, &PyTuple_GET_ITEM(args, 0), nargs, bound)) {
        return false;
    }
    if (kwargs != nullptr) {
        // PyDict_Next needs its cursor to start at 0 and then advances it itself; the dictionary
        // must not change during the loop, and bind_keyword only reads from it.
        Py_ssize_t position = 0;
        PyObject *keyword, *value;
        while (PyDict_Next(kwargs, &position, &keyword, &value)) {
            if (!bind_keyword(signature, keyword, value, bound)) return false;
        }
    }
    return check_all_bound(signature, bound);
}

// The spec keeps the reference, so callers receive a borrowed pointer and must not release it.
PyTypeObject* type_object(ClassSpec& spec) {
    if (spec.type == nullptr) {
        spec.type = create_type(spec);
        if (spec.type == nullptr) {
            // Printing also clears the exception. Its details would otherwise be lost, since the
            // message given to fail holds just the class name.
            if (PyErr_Occurred()) PyErr_PrintEx(0);
            fail(std::string("failed to create type object for ") + spec.name);
        }
    }
    return spec.type;
}

bool add_class(PyObject* module, ClassSpec& spec) {
    PyObject* type = reinterpret_cast<PyObject*>(type_object(spec));
    PyRef all(PyObject_GetAttrString(module, "__all__"));
    if (!all) {
        // Only a missing __all__ is made good with a new list; another error from the lookup stays
        // pending for the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
        PyErr_Clear();
        all = PyRef(PyList_New(0));
        if (!all || PyObject_SetAttrString(module, "__all__", all.get()) != 0) return false;
    }
    PyRef name(PyUnicode_FromString(spec.name));
    if (!name) return false;
    if (!PyList_Check(all.get()) || PyList_Append(all.get(), name.get()) != 0) {
        // A failed PyList_Check sets no exception, unlike a failed append; setting one here lets
        // the code below extract the text the same way in both cases.
        if (!PyErr_Occurred()) set_error(PyExc_TypeError, "__all__ is not a list");
        PyObject *error_type, *error, *traceback;
        PyErr_Fetch(&error_type, &error, &traceback);
        // Normalizing turns the fetched value into an exception instance, so PyObject_Str gives
        // its message. It may replace the three pointers, which is why the owners are created
        // after it.
        PyErr_NormalizeException(&error_type, &error, &traceback);
        PyRef owned_type(error_type), owned_error(error), owned_traceback(traceback);
        PyRef printed(PyObject_Str(error));
        const char* text = printed ? PyUnicode_AsUTF8(printed.get()) : nullptr;
        // Clears an error raised while producing the text. The text lies inside printed, which
        // must stay alive until the message is assembled.
        PyErr_Clear();
        fail(std::string("could not append __name__ to __all__: ") +
             (text != nullptr ? text : "unprintable error"));
    }
    return PyObject_SetAttr(module, name.get(), type) == 0;
}

// The flag is 0 when free, -1 when held exclusively, and otherwise the number of shared holders.
// Two shared borrows make it 2, and an exclusive request is then refused. flag_ is assigned last,
// so a refused borrow gives nothing back on destruction.
Borrow::Borrow(Py_ssize_t& flag, Access access) {
    if (access == Access::exclusive) {
        if (flag != 0) {
            set_error(PyExc_RuntimeError, "Already borrowed");
            return;
        }
        flag = -1;
    } else {
        if (flag < 0) {
            set_error(PyExc_RuntimeError, "Already mutably borrowed");
            return;
        }
        ++flag;
    }
    flag_ = &flag;
}

// Undoes what the constructor did: -1 returns to 0, and 2 shared holders become 1. The flag is
// reached through a pointer, so its owner must outlive this object.
Borrow::~Borrow() {
    if (flag_ == nullptr) return;
    if (*flag_ < 0) {
        *flag_ = 0;
    } else {
        --*flag_;
    }
}

// The type test comes first so that is_constructed is asked only about instances of this class. A
// null self is reported as NoneType.
bool check_receiver(PyObject* self, ClassSpec& spec) {
    if (self == nullptr || !PyObject_TypeCheck(self, type_object(spec))) {
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'",
                     self == nullptr ? "NoneType" : Py_TYPE(self)->tp_name, spec.name);
        return false;
    }
    if (!is_constructed(self)) {
        PyErr_Format(PyExc_TypeError,
                     "this vornish_ketrel.%s object was made without its constructor and holds "
                     "nothing: create it with vornish_ketrel.%s()",
                     spec.name, spec.name);
        return false;
    }
    return true;
}

// Compares identity, so a subclass fails here although it would pass the PyObject_TypeCheck in
// check_receiver.
bool check_exact_type(PyTypeObject* type, ClassSpec& spec) {
    if (type == type_object(spec)) return true;
    PyErr_Format(PyExc_TypeError, "type '%s' is not an acceptable base type", spec.name);
    return false;
}

void release_instance_memory(PyObject* self) {
    // Read before the free, since self cannot be used afterwards. The type's own reference is
    // dropped last because the free function is looked up through it.
    PyTypeObject* type = Py_TYPE(self);
    auto free_instance = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
    free_instance(self);
#ifndef PYPY_VERSION
    Py_DECREF(type);  // CPython's instances of heap types own a reference to their type
#endif
}

}  // namespace vk::py
