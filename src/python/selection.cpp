// Python class Selection: greedy sample selection over combined strategies.
#include <utility>

#include "binding.hpp"
#include "classes.hpp"
#include "combination_selection.hpp"
#include "conversions.hpp"
#include "failure.hpp"

namespace vk::py {
namespace {

using SelectionObject = NativeObject<CombinationSelection>;

// Raised as a ValueError when the rows of `class_distributions` differ in length, for example
// [[0.2, 0.8], [1.0]].
constexpr const char* kUnevenClassDistributions =
    "`class_distributions` is not a 2D matrix, uneven length of rows";

// C++ has no arrays of length zero, so this holds one placeholder entry; `kNew` takes a span of 0
// entries over it and the placeholder is never offered as a parameter name.
constexpr const char* kNewParameters[] = {""};
constexpr const char* kWeightingParameters[] = {"weights", "strength"};
constexpr const char* kDiversifyingParameters[] = {"embeddings", "strength"};
// The order matters: the method reads `bound[0]` as the distributions, `bound[1]` as the target
// and `bound[2]` as the strength, so a reordering here needs the same change there.
constexpr const char* kBalancingParameters[] = {"class_distributions", "target", "strength"};
constexpr const char* kRunParameters[] = {"n_total_samples", "n_samples_to_select"};

const Signature kNew{"Selection.__new__()", std::span(kNewParameters, 0)};
const Signature kAddWeighting{"Selection.add_weighting_strategy()", kWeightingParameters};
const Signature kAddDiversifying{"Selection.add_diversifying_strategy()", kDiversifyingParameters};
const Signature kAddBalancing{"Selection.add_balancing_strategy()", kBalancingParameters};
const Signature kRun{"Selection.run_selection()", kRunParameters};

// Arguments are bound before the type is checked, so a call that fails on both counts reports the
// argument error. Either failure returns null with its exception pending, before an engine is
// made.
PyObject* selection_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_barrier([&]() -> PyObject* {
        std::array<PyObject*, 0> bound{};
        if (!bind_arguments(kNew, args, kwargs, bound)) return nullptr;
        if (!check_exact_type(type, selection_class())) return nullptr;
        // A new engine holds no strategies, so no size is passed along; the add methods report
        // their memory as data arrives.
        return new_native_object(type, CombinationSelection{});
    });
}

// Both arguments are converted before the engine is touched, so a bad `strength` leaves the
// selection as it was. Conversion follows parameter order: when both are bad, the error is about
// `weights`.
PyObject* add_weighting_strategy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return call_method<CombinationSelection, 2>(
        selection_class(), kAddWeighting, Access::exclusive, self, args, nargs, kwnames,
        [self](CombinationSelection& engine, auto bound) -> PyObject* {
            auto weights = to_float_vector(bound[0], "weights");
            if (!weights) return nullptr;
            auto strength = to_float(bound[1], "strength");
            if (!strength) return nullptr;
            // The size has to be read before the next statement moves the vector out. With 4-byte
            // floats, 1000 weights report 4000 bytes.
            report_native_memory(self, weights->size() * sizeof(float));
            engine.add_weighting_strategy(*std::move(weights), *strength);
            Py_RETURN_NONE;
        });
}

// Rows of differing length are not refused here, unlike in `add_balancing_strategy`; they go to
// the engine as they were read.
PyObject* add_diversifying_strategy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
    return call_method<CombinationSelection, 2>(
        selection_class(), kAddDiversifying, Access::exclusive, self, args, nargs, kwnames,
        [self](CombinationSelection& engine, auto bound) -> PyObject* {
            auto embeddings = to_rows(bound[0], "embeddings");
            if (!embeddings) return nullptr;
            auto strength = to_float(bound[1], "strength");
            if (!strength) return nullptr;
            // The matrix, the minimum distance kept per row, and the rows' codes and groups for
            // the distance screen.
            const std::size_t rows = embeddings->size();
            // The first row stands for the width of all rows. Without rows there is no row 0 to
            // ask, so the width is 0.
            const std::size_t width = rows == 0 ? 0 : embeddings->row_length(0);
            const std::size_t codes =
                ScreenSettings{}.applies_to(width)
                    ? RowCodes::bytes_for(rows, width) + rows * NearestPicks::kBytesPerRow
                    : 0;
            // One float per value plus one per row for its minimum distance: 1000 rows of width
            // 384 give 385000 floats, or 1540000 bytes, before the codes are added. This must
            // precede the move below, which gives the rows away.
            report_native_memory(self, (embeddings->value_count() + rows) * sizeof(float) + codes);
            engine.add_diversifying_strategy(*std::move(embeddings), *strength);
            Py_RETURN_NONE;
        });
}

// All three arguments are converted before the shape is looked at, so a value that does not
// convert is reported ahead of empty or uneven rows.
PyObject* add_balancing_strategy(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
    return call_method<CombinationSelection, 3>(
        selection_class(), kAddBalancing, Access::exclusive, self, args, nargs, kwnames,
        [self](CombinationSelection& engine, auto bound) -> PyObject* {
            auto rows = to_rows(bound[0], "class_distributions");
            if (!rows) return nullptr;
            auto target = to_float_vector(bound[1], "target");
            if (!target) return nullptr;
            auto strength = to_float(bound[2], "strength");
            if (!strength) return nullptr;
            // An empty outer list ends here as an index out of range and not as the ValueError
            // below. A list holding one empty row passes, since it does have a row 0.
            if (rows->empty()) fail_index_out_of_range(0, 0);
            // An empty result means the rows do not form a matrix. The rows are given up by this
            // call, so later steps use only `class_distributions`.
            auto class_distributions = std::move(*rows).take_matrix();
            if (!class_distributions) {
                set_error(PyExc_ValueError, kUnevenClassDistributions);
                return nullptr;
            }
            // Counts the matrix values, read before the move: 3 samples with 4 classes are 12
            // floats, 48 bytes.
            report_native_memory(self, class_distributions->values().size_bytes());
            engine.add_balancing_strategy(*std::move(class_distributions), *std::move(target),
                                          *strength);
            Py_RETURN_NONE;
        });
}

// Asks for exclusive access like the add methods, and captures no `self` because it reports no
// memory.
PyObject* run_selection(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return call_method<CombinationSelection, 2>(
        selection_class(), kRun, Access::exclusive, self, args, nargs, kwnames,
        [](CombinationSelection& engine, auto bound) -> PyObject* {
            auto total = to_index(bound[0], "n_total_samples");
            if (!total) return nullptr;
            // Each number is checked only by itself, as non-negative and below 2^64; how the two
            // relate is left to the engine.
            auto picks = to_index(bound[1], "n_samples_to_select");
            if (!picks) return nullptr;
            // The engine's result lives until the end of this full expression, so the span that
            // `to_list` reads stays valid while the new list is filled.
            return to_list(engine.run_selection(*total, *picks));
        });
}

// In each doc string, the part before "--" is what CPython exposes as the text signature, so its
// names must be kept in step with the parameter arrays above. The null entry ends the table.
PyMethodDef selection_methods[] = {
    {"add_weighting_strategy", as_method(add_weighting_strategy), METH_FASTCALL | METH_KEYWORDS,
     "add_weighting_strategy($self, weights, strength)\n--\n\n"
     "Add a weighting strategy to the selection.\n"
     "\n"
     "# Arguments\n"
     "* `weights` - List of base weights for each sample\n"
     "* `strength` - Strength multiplier for this strategy"},
    {"add_diversifying_strategy", as_method(add_diversifying_strategy),
     METH_FASTCALL | METH_KEYWORDS,
     "add_diversifying_strategy($self, embeddings, strength)\n--\n\n"
     "Add a diversifying strategy to the selection.\n"
     "\n"
     "# Arguments\n"
     "* `embeddings` - Vector of embeddings for all samples\n"
     "* `strength` - Strength multiplier for this strategy"},
    {"add_balancing_strategy", as_method(add_balancing_strategy), METH_FASTCALL | METH_KEYWORDS,
     "add_balancing_strategy($self, class_distributions, target, strength)\n--\n\n"
     "Add a balancing strategy to the selection.\n"
     "\n"
     "# Arguments\n"
     "* `class_distributions` - For each sample, a list of probabilities of it belonging to a "
     "class\n"
     "* `target` - Target distribution for the classes\n"
     "* `strength` - Strength multiplier for this strategy"},
    {"run_selection", as_method(run_selection), METH_FASTCALL | METH_KEYWORDS,
     "run_selection($self, n_total_samples, n_samples_to_select)\n--\n\n"
     "Run the selection algorithm.\n"
     "\n"
     "# Arguments\n"
     "* `selected_samples` - List of already selected sample indices\n"
     "* `n_total_samples` - Total number of samples available\n"
     "* `n_samples_to_select` - Number of samples to select in total\n"
     "\n"
     "# Returns\n"
     "A list of selected sample indices"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ClassSpec& selection_class() {
    // Built on the first call and shared afterwards, so the module's import and the type checks in
    // the methods all see the same object. The instance size and the deallocator must both belong
    // to `CombinationSelection`, the state that `selection_new` stores.
    static ClassSpec spec{
        "Selection",
        "Selection()\n--\n\n"
        "Python wrapper for the Selection class.\n"
        "\n"
        "This class provides a Python interface to the native implementation of the sample\n"
        "selection algorithms.",
        sizeof(SelectionObject),
        selection_new,
        deallocate_native_object<CombinationSelection>,
        selection_methods,
    };
    return spec;
}

}  // namespace vk::py
