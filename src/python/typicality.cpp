// Python class Typicality: how densely each embedding of a set is surrounded by the others.
#include "typicality.hpp"

#include <utility>

#include "binding.hpp"
#include "classes.hpp"
#include "conversions.hpp"

namespace vk::py {
namespace {

using TypicalityObject = NativeObject<Typicality>;

constexpr const char* kNewParameters[] = {"embeddings"};
constexpr const char* kCalculateParameters[] = {"num_nearest_neighbors"};

const Signature kNew{"Typicality.__new__()", kNewParameters};
const Signature kCalculate{"Typicality.calculate_typicality()", kCalculateParameters};

// Each step that fails returns nullptr at once, so the object is allocated only after the
// arguments are bound, the type is accepted and the rows are converted. The type is checked before
// the conversion, so a refused type costs no reading of the embeddings.
PyObject* typicality_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_barrier([&]() -> PyObject* {
        // One slot per name in kNewParameters: the two sizes must change together.
        std::array<PyObject*, 1> bound{};
        if (!bind_arguments(kNew, args, kwargs, bound)) return nullptr;
        if (!check_exact_type(type, typicality_class())) return nullptr;
        auto embeddings = to_rows(bound[0], "embeddings");
        if (!embeddings) return nullptr;
        // The matrix and one half norm per row.
        const std::size_t bytes = (embeddings->value_count() + embeddings->size()) * sizeof(float);
        // The move hands the rows over, so `bytes` has to be computed before it. For 1,000 rows of
        // 384 values it is (384,000 + 1,000) · 4 = 1,540,000.
        return new_native_object(type, Typicality(*std::move(embeddings)), bytes);
    });
}

PyObject* calculate_typicality(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return call_method<Typicality, 1>(typicality_class(), kCalculate, Access::shared, self, args,
                                      nargs, kwnames,
                                      [](Typicality& typicality, auto bound) -> PyObject* {
                                          // A failed conversion leaves k empty; it must be tested
                                          // before the dereference below, and nullptr tells Python
                                          // that the call failed.
                                          auto k = to_index(bound[0], "num_nearest_neighbors");
                                          if (!k) return nullptr;
                                          return to_list(typicality.calculate_typicality(*k));
                                      });
}

// The calculation takes four parameters, as METH_FASTCALL | METH_KEYWORDS requires, while the
// table's field has the two-parameter type: hence as_method. The entry of nulls ends the table.
PyMethodDef typicality_methods[] = {
    {"calculate_typicality", as_method(calculate_typicality), METH_FASTCALL | METH_KEYWORDS,
     "calculate_typicality($self, num_nearest_neighbors)\n--\n\n"
     "Calculate typicality for each embedding.\n"
     "\n"
     "# Arguments\n"
     "* `num_nearest_neighbors` - The number of nearest neighbors (K) to consider for typicality\n"
     "  calculation.\n"
     "\n"
     "# Returns\n"
     "A list of typicality scores, one for each embedding."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ClassSpec& typicality_class() {
    // Built on the first call and shared by all later ones. The size and the deallocator must stay
    // those of the state that typicality_new stores.
    static ClassSpec spec{
        "Typicality",
        "Typicality(embeddings)\n--\n\n"
        "Python wrapper for the Typicality class.\n"
        "\n"
        "This class provides a Python interface to the native implementation of the typicality\n"
        "calculation.",
        sizeof(TypicalityObject),
        typicality_new,
        deallocate_native_object<Typicality>,
        typicality_methods,
    };
    return spec;
}

}  // namespace vk::py
