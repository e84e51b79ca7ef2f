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

// Tuning of the approximate search; the defaults are those of every run.
struct InvertedFileOptions {
    // Lists: round(lists_per_root · √n), at least 1.
    double lists_per_root = 2.0;
    // Lists each row scans: ⌈probe_fraction · lists⌉, at least min_probes.
    double probe_fraction = 0.05;
    std::size_t min_probes = 1;
    // Lists a block of queries (rows of one home list) scans together, as a multiple of the
    // probes of one row: those its rows rank nearest most often.
    double block_probe_factor = 1.0;
    // Rounds of neighbour-of-neighbour refinement, and how many candidates of how many
    // candidates each round measures.
    std::size_t refinement_rounds = 1;
    std::size_t refinement_reach = 12;
};

// Approximate search through an inverted file (k-means lists searched with blocked matrix
// products, then refined through the neighbours' neighbours). Candidate distances are measured
// directly, as in exact search, and equal distances rank by row index: the table is the same on
// any pool. Fails when the index cannot be created or cannot reserve room for all rows.
std::variant<CandidateTable, ReducerError> approximate_candidates(
    const Matrix& x, std::size_t per_point, const InvertedFileOptions& options = {});

// Creates an index for `dimensions`-wide rows and reserves room for `capacity` rows, then
// discards it: the failures approximate_candidates would report, without adding any row.
std::variant<std::monostate, ReducerError> check_index_capacity(std::size_t dimensions,
                                                                std::size_t capacity);

// TEMPORARY: the HNSW index, for comparison while measuring.
std::variant<CandidateTable, ReducerError> hnsw_candidates(const Matrix& x, std::size_t per_point);

}  // namespace vk::reducer
