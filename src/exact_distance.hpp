// Exact distances for the few pairs that matter, beside the fast expanded ones.
//
// The expansion ½‖a‖² − a·b + ½‖b‖² ranks candidates at the speed of a matrix product, but its
// rounding error grows with the norms, not with the distance: identical rows come out a little
// off zero, and a common offset far from the origin drowns the distances altogether. So the rows
// are first centred on their mean (distances do not change, the norms shrink to the spread), the
// expansion only picks candidates, and the distances reported are summed directly.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "matrix.hpp"

namespace vk {

// The matrix of `rows`; fails (internal failure, incompatible shapes) for uneven rows.
Matrix matrix_of_rows(RowList rows);

// The column means of `rows`, each rounded to single precision; 0 for a column holding a
// non-finite value or whose mean is not finite, so such columns keep their values as they are.
std::vector<float> finite_column_means(const Matrix& rows);

// Subtracts `centre` from every row of `rows` in place.
void subtract_from_rows(Matrix& rows, std::span<const float> centre);

// out = row − centre.
void subtract(std::span<const float> row, std::span<const float> centre, std::span<float> out);

// Σ (a_j − b_j)² in single precision, summed directly: exactly 0 for identical rows.
float squared_distance(std::span<const float> a, std::span<const float> b);

// A bound on the error of an expanded half squared distance between vectors of `width` values
// with half squared norms `half_norm_a` and `half_norm_b` (their dot product, the two norms and
// the two additions, each rounded in single precision in any summation order). Any two
// candidates whose expanded values differ by more than twice this bound are ranked correctly.
float expansion_error_bound(std::size_t width, float half_norm_a, float half_norm_b);

}  // namespace vk
