// Python class Similarity: scores of query embeddings against fixed key embeddings.
#include "similarity.hpp"

#include <utility>

#include "binding.hpp"
#include "classes.hpp"
#include "conversions.hpp"

namespace vk::py {
namespace {

using SimilarityObject = NativeObject<Similarity>;

// Raised as ValueError by the constructor; an empty list of queries gets no such check in this
// binding.
constexpr const char* kEmptyKeys = "Empty list of key_embeddings is not supported";

constexpr const char* kNewParameters[] = {"key_embeddings"};
constexpr const char* kCalculateParameters[] = {"query_embeddings"};

const Signature kNew{"Similarity.__new__()", kNewParameters};
const Signature kCalculate{"Similarity.calculate_similarity()", kCalculateParameters};

// The keys are converted, checked and moved into the native object here, and no method replaces
// them later. An error at any step returns before the object is made, so Python never sees one
// without keys.
PyObject* similarity_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_barrier([&]() -> PyObject* {
        std::array<PyObject*, 1> bound{};
        if (!bind_arguments(kNew, args, kwargs, bound)) return nullptr;
        if (!check_exact_type(type, similarity_class())) return nullptr;
        auto keys = to_rows(bound[0], "key_embeddings");
        if (!keys) return nullptr;
        if (keys->empty()) {
            set_error(PyExc_ValueError, kEmptyKeys);
            return nullptr;
        }
        // The key matrix and one half norm per key.
        const std::size_t bytes = (keys->value_count() + keys->size()) * sizeof(float);
        // `bytes` is worked out in a statement of its own because this call moves the keys away,
        // and the order in which arguments are evaluated is not fixed. 10 keys of 4 values give
        // (40 + 10) * 4 = 200 bytes.
        return new_native_object(type, Similarity(*std::move(keys)), bytes);
    });
}

PyObject* calculate_similarity(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    // Shared access is enough as the call only computes scores from the stored keys, unlike the
    // methods of Selection, which ask for exclusive access.
    return call_method<Similarity, 1>(similarity_class(), kCalculate, Access::shared, self, args,
                                      nargs, kwnames,
                                      [](Similarity& similarity, auto bound) -> PyObject* {
                                          // The rows belong to this call: they are lent to the
                                          // calculation by reference and freed on return, so
                                          // nothing is added to the reported memory.
                                          auto queries = to_rows(bound[0], "query_embeddings");
                                          if (!queries) return nullptr;
                                          return to_list(similarity.calculate_similarity(*queries));
                                      });
}

PyMethodDef similarity_methods[] = {
    {"calculate_similarity", as_method(calculate_similarity), METH_FASTCALL | METH_KEYWORDS,
     "calculate_similarity($self, query_embeddings)\n--\n\n"
     "Calculates the similarity between query embeddings and the reference embeddings.\n"
     "\n"
     "# Arguments\n"
     "* `query_embeddings` - A vector of query embeddings.\n"
     "\n"
     "# Returns\n"
     "A list of similarity scores, one for each query embedding."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// One spec per process, made on first use; similarity_new checks the requested type against it.
ClassSpec& similarity_class() {
    static ClassSpec spec{
        "Similarity",
        "Similarity(key_embeddings)\n--\n\n"
        "Python wrapper for the Similarity class.\n"
        "\n"
        "This class provides a Python interface to the native implementation of the similarity\n"
        "calculation.",
        sizeof(SimilarityObject),
        similarity_new,
        deallocate_native_object<Similarity>,
        similarity_methods,
    };
    return spec;
}

}  // namespace vk::py
