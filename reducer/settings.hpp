// The reducer's settings and the pair counts that follow from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vk::reducer {

struct ReducerSettings {
    // Coordinates per output point; the reducer lays points out in the plane only.
    std::size_t dimensions = 2;
    // Near neighbours per point; when absent the count follows the number of rows.
    std::optional<std::size_t> neighbor_override;
    // Mid-near and far pairs per point, as multiples of the neighbour count.
    float mid_near_factor = 0.5f;
    float far_factor = 2.0f;
    // Base step size of the Adam optimiser.
    float learning_rate = 1.0f;
    // Iterations of the three optimisation phases.
    std::array<std::size_t, 3> phase_iterations{100, 100, 250};
    // Seed of the standard normal starting layout; absent means a fresh seed per run.
    std::optional<std::uint64_t> initial_layout_seed = 42;
    // Seed of the mid-near and far pair sampling; absent means a fresh seed per run.
    std::optional<std::uint64_t> sampling_seed = 42;
    // From this many rows on, the approximate neighbour index replaces exact search.
    std::size_t exact_search_limit = 8000;
};

// The settings of a 2D embedding of `rows` rows: fewer than 14 rows use ⌊rows/2⌋ neighbours.
ReducerSettings embedding_settings(std::size_t rows);

// Per-point counts of one run.
struct PairCounts {
    std::size_t neighbors = 0;       // k: near neighbours asked for
    std::size_t mid_near = 0;        // m: mid-near pairs per point
    std::size_t far = 0;             // f: far pairs per point (slots, some may stay empty)
    std::size_t candidates = 0;      // s: candidate neighbours searched per point
    std::size_t neighbor_pairs = 0;  // k′: neighbour pairs per point

    bool operator==(const PairCounts&) const = default;
};

// The counts for `rows` rows. k is the override when given, else 10 up to 10,000 rows and
// round(10 + 15·(log10(rows) − 4)) above, in single precision with halves rounded away from 0.
PairCounts pair_counts(std::size_t rows, const ReducerSettings& settings);

}  // namespace vk::reducer
