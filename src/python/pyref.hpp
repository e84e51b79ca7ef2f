// Owner of one Python reference.
#pragma once

#include <Python.h>

#include <utility>

namespace vk::py {

// Holds a new (owned) reference and releases it when it goes out of scope. Null is allowed and
// means "no object" (the call that produced it failed and left an exception pending).
class PyRef {
  public:
    PyRef() = default;
    explicit PyRef(PyObject* owned) noexcept : object_(owned) {}
    static PyRef borrowed(PyObject* object) noexcept {
        Py_XINCREF(object);
        return PyRef(object);
    }
    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        if (this != &other) {
            Py_XDECREF(object_);
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference over to the caller.
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }

  private:
    PyObject* object_ = nullptr;
};

}  // namespace vk::py
