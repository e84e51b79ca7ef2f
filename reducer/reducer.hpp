// The PaCMAP reducer: places the rows of an embedding matrix in the plane.
#pragma once

#include <string>
#include <variant>

#include "matrix.hpp"
#include "reducer/settings.hpp"

namespace vk::reducer {

// A failure of a run that the caller expects and reports (too few rows, no entries, an
// approximate index that cannot be built). Broken preconditions are InternalFailure instead.
struct ReducerError {
    std::string message;

    bool operator==(const ReducerError&) const = default;
};

// The n × 2 layout, row i the point of input row i, or the reason there is none.
using ReducerResult = std::variant<Matrix, ReducerError>;

// Runs PaCMAP over the rows of `data`: normalisation, neighbour search (exact below
// settings.exact_search_limit rows, an inverted file from there on), seeded pair sampling and
// the three-phase optimisation. The parallel stages run on the OpenMP pool while the caller
// waits; nothing is kept between calls. Requires settings.dimensions == 2.
ReducerResult run_reducer(MatrixView data, const ReducerSettings& settings);

// Rows normalised once as the reducer works on them, or the reason they cannot be: for callers
// that keep the rows to lay them out later and need no other copy of them.
struct NormalizedRows {
    std::size_t rows = 0;
    std::variant<Matrix, ReducerError> values;
};

// Normalises `data` in place (see normalization.hpp).
NormalizedRows normalize_rows(Matrix data);

// run_reducer on rows normalised beforehand: the same layout, and the same failures in the same
// order (too few rows before the normalisation's own).
ReducerResult run_reducer(const NormalizedRows& rows, const ReducerSettings& settings);

}  // namespace vk::reducer
