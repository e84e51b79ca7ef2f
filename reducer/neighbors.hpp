// Candidate neighbours: for every point, its s nearest other points, nearest first.
#pragma once

#include <cstddef>

#include "matrix.hpp"
#include "reducer/candidate_table.hpp"
#include "reducer/inverted_file.hpp"  // the approximate search

namespace vk::reducer {

// Exact search: every point's `per_point` nearest other points (per_point < x.rows).
//
// This is the result of walking all n(n − 1)/2 pairs sorted by distance, but computed row by
// row: each row's distances to all rows come from a tile kernel and a partial selection keeps
// the nearest. Memory is O(n·s) instead of the 12-byte-per-pair list (384 MB at 8,000 rows).
// Distances are the square root of the summed squared differences, computed directly rather
// than expanded through norms and a matrix product: the expansion cancels badly for the close
// pairs that decide the neighbours, and the direct sums are symmetric bit for bit. Equal
// distances rank by row index, so the table is the same on any pool.
CandidateTable exact_candidates(const Matrix& x, std::size_t per_point);

}  // namespace vk::reducer
