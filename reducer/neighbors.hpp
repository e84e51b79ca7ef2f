// Candidate neighbours: for every point, its s nearest other points, nearest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "matrix.hpp"
#include "reducer/reducer.hpp"

namespace vk::reducer {

// Row i's candidates are entries [i·per_point, (i + 1)·per_point) of both vectors:
// row indices and Euclidean distances, nearest first.
struct CandidateTable {
    std::size_t per_point = 0;
    std::vector<std::uint32_t> indices;
    std::vector<float> distances;
};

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

// Approximate search through an HNSW index over the rows stored as bfloat16 (hnswlib,
// M = 16, ef_construction = 128, ef = 64, rows inserted in parallel under their row number).
// Each row asks for per_point + 1 results and drops its own. A row that cannot be inserted is
// missing from the index; a row whose search fails, or that gets fewer results, keeps index 0
// and distance 0 in its remaining entries. Fails when the index cannot be created or cannot
// reserve room for all rows.
std::variant<CandidateTable, ReducerError> approximate_candidates(const Matrix& x,
                                                                  std::size_t per_point);

// Creates an index for `dimensions`-wide rows and reserves room for `capacity` rows, then
// discards it: the failures approximate_candidates would report, without inserting anything.
std::variant<std::monostate, ReducerError> check_index_capacity(std::size_t dimensions,
                                                                std::size_t capacity);

}  // namespace vk::reducer
