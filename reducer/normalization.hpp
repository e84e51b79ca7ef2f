// The normalised working copy of the input.
#pragma once

#include <optional>
#include <variant>

#include "matrix.hpp"
#include "reducer/reducer.hpp"

namespace vk::reducer {

// A copy of `data` with every entry x replaced by (x − m) / M, m and M the smallest and the
// largest entry in IEEE total order, and then every column centred on its mean. One global
// minimum and maximum serve all columns: columns are not standardised.
//
// When M is exactly 0 (no entry above 0) the divisor is the range M − m, or no division at all
// when the range is 0 too; the pairs do not depend on the scale, so either keeps them sound
// and the data finite. Fails when `data` has no entries, when an entry is NaN or infinite, and
// when normalising overflows single precision (finite entries too far apart); the last two
// name the row and column of the first such entry in row-major order.
std::variant<Matrix, ReducerError> normalized_copy(MatrixView data);

// The same in place: the rows of `x` become their normalised values, or the reason they cannot
// be is answered (and `x` then holds no meaningful values).
std::optional<ReducerError> normalize_in_place(Matrix& x);

}  // namespace vk::reducer
