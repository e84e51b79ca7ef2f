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
    // The centroids: Lloyd iterations on a sample of sample_per_list rows per list.
    std::size_t sample_per_list = 16;
    std::size_t lloyd_iterations = 4;
    // The probe: the first probe_rows rows of a list scan the lists nearest to the list, nearest
    // first, in tiles of tile_rows rows: always the first ⌈min_list_share · lists⌉, never more
    // than ⌈max_list_share · lists⌉, and in between until a tile in which they took in fewer
    // than settled_share of the candidates they keep.
    double min_list_share = 0.02;
    double max_list_share = 0.3;
    double settled_share = 0.003;
    std::size_t probe_rows = 12;
    // The probe runs for every probe_every-th list in a chain of nearest lists; the others take
    // the length of a probed list near them.
    std::size_t probe_every = 4;
    // When the probes reached fewer than row_reach_share of all n² row pairs, every pair of lists
    // that either side's probe scanned is measured whole, once for both sides. Otherwise every
    // row of a list measures the ⌈row_lists_factor · L⌉ lists nearest to the row itself, L the
    // number of lists its list's probe scanned: at least ⌈min_list_share · lists⌉, at most
    // row_lists_limit (the nearest lists kept for every row, which bounds the memory per row);
    // each pair of rows is measured once, for both sides.
    double row_reach_share = 0.2;
    double row_lists_factor = 0.5;
    std::size_t row_lists_limit = 96;
    std::size_t tile_rows = 1024;
    // The pass over pairs of lists measures its members in tiles of partner_tile_rows rows (every
    // pair of the lists either way: only the time depends on it).
    std::size_t partner_tile_rows = 256;
    // The search's products in 16-bit integers (false: in floats, kept for comparison).
    bool quantized_products = true;
    // When not null, receives the share of all row pairs that were measured (for benchmarks).
    double* scanned_share = nullptr;
    // When not null, receives the seconds of each step (for benchmarks): wall-clock, and the
    // processor time of the whole process over the step.
    struct Seconds {
        double wall = 0.0;
        double processor = 0.0;
    };
    struct StepTimes {
        Seconds lists;      // the centroids, the home lists and the copy in list order
        Seconds probes;     // how far each list scans
        Seconds row_lists;  // every row's nearest lists (when rows measure their own)
        Seconds own_lists;  // the pairs within each list
        Seconds measure;    // the products and the offers
        Seconds finish;     // the direct distances of the kept candidates
    }* step_times = nullptr;
};

// Approximate search through an inverted file: k-means lists, each searched against its nearest
// lists with blocked matrix products. Candidate distances are measured
// directly, as in exact search, and equal distances rank by row index: the table is the same on
// any pool. Fails when the index cannot be created or cannot reserve room for all rows.
std::variant<CandidateTable, ReducerError> approximate_candidates(
    const Matrix& x, std::size_t per_point, const InvertedFileOptions& options = {});

// Creates an index for `dimensions`-wide rows and reserves room for `capacity` rows, then
// discards it: the failures approximate_candidates would report, without adding any row.
std::variant<std::monostate, ReducerError> check_index_capacity(std::size_t dimensions,
                                                                std::size_t capacity);

}  // namespace vk::reducer
