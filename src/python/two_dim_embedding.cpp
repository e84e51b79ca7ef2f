// Python class TwoDimEmbedding: a PaCMAP layout of a set of embeddings in the plane.
#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "binding.hpp"
#include "classes.hpp"
#include "conversions.hpp"
#include "failure.hpp"
#include "matrix.hpp"
#include "reducer/reducer.hpp"
#include "reducer/settings.hpp"

namespace vk::py {
namespace {

// The rows are kept normalised, as the layout reads them: the object holds the one copy of them
// that a layout needs besides the caller's.
using EmbeddingObject = NativeObject<reducer::NormalizedRows>;

constexpr const char* kNewParameters[] = {"embeddings"};
const Signature kNew{"TwoDimEmbedding.__new__()", kNewParameters};

// The rows as an n × d matrix, d the length of the first row. Rows of one length (always so for
// an array) become the matrix where they lie: a copy would hold the input a third time, beside
// the caller's and the rows read from it, and for a million rows of width 384 that copy was the
// peak of the whole layout. Otherwise longer rows are cut to d values; a shorter row has no value
// at its own length, which fails as an index out of range. The rows are checked before the
// matrix is allocated, so a short row fails as such however large the matrix would be.
Matrix embedding_matrix(RowList&& rows) {
    if (std::optional<Matrix> even = std::move(rows).take_matrix()) return std::move(*even);
    const std::size_t n = rows.size();
    const std::size_t d = n == 0 ? 0 : rows.row_length(0);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t length = rows.row_length(i);
        if (length < d) fail_index_out_of_range(length, length);
    }
    Matrix matrix(n, d);
    for (std::size_t i = 0; i < n; ++i) std::copy_n(rows.row(i).begin(), d, matrix.row(i).begin());
    return matrix;
}

PyObject* two_dim_embedding_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return call_barrier([&]() -> PyObject* {
        std::array<PyObject*, 1> bound{};
        if (!bind_arguments(kNew, args, kwargs, bound)) return nullptr;
        if (!check_exact_type(type, two_dim_embedding_class())) return nullptr;
        auto rows = to_rows(bound[0], "embeddings");
        if (!rows) return nullptr;
        Matrix matrix = embedding_matrix(std::move(*rows));
        const std::size_t bytes = matrix.values().size_bytes();
        return new_native_object(type, reducer::normalize_rows(std::move(matrix)), bytes);
    });
}

PyObject* calculate_2d_embedding(PyObject* self, PyObject*) {
    return call_barrier([&]() -> PyObject* {
        if (!check_receiver(self, two_dim_embedding_class())) return nullptr;
        auto* object = reinterpret_cast<EmbeddingObject*>(self);
        Borrow borrow(object->borrows, Access::shared);
        if (!borrow) return nullptr;
        const reducer::NormalizedRows& embeddings = object->state();
        auto result =
            reducer::run_reducer(embeddings, reducer::embedding_settings(embeddings.rows));
        if (auto* error = std::get_if<reducer::ReducerError>(&result)) {
            const std::string message =
                "Error during 2D embedding calculation: PaCMap error: " + error->message;
            set_error(PyExc_RuntimeError, message.c_str());
            return nullptr;
        }
        return to_pair_list(std::get<Matrix>(result).values());
    });
}

PyMethodDef two_dim_embedding_methods[] = {
    {"calculate_2d_embedding", calculate_2d_embedding, METH_NOARGS,
     "calculate_2d_embedding($self)\n--\n\n"
     "Calculate the 2D embedding for the embeddings.\n"
     "\n"
     "# Returns\n"
     "A list of 2D embeddings, one for each input embedding. Each 2D embedding is given as (x, y)\n"
     "coordinates."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ClassSpec& two_dim_embedding_class() {
    static ClassSpec spec{
        "TwoDimEmbedding",
        "TwoDimEmbedding(embeddings)\n--\n\n"
        "Python wrapper for the TwoDimEmbedding class.\n"
        "\n"
        "This class provides a Python interface to the native implementation of the 2D embedding\n"
        "calculation.",
        sizeof(EmbeddingObject),
        two_dim_embedding_new,
        deallocate_native_object<reducer::NormalizedRows>,
        two_dim_embedding_methods,
    };
    return spec;
}

}  // namespace vk::py
