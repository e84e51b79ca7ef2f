// The three pair lists that drive the optimisation: neighbour, mid-near and far pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "matrix.hpp"
#include "reducer/neighbors.hpp"

namespace vk::reducer {

// A pair of row indices. A pair whose two ends coincide, such as an empty far slot (0, 0),
// carries no force.
struct Pair {
    std::uint32_t i = 0;
    std::uint32_t j = 0;

    bool operator==(const Pair&) const = default;
};

// σ_i: the mean distance of point i's candidates at positions min(s − 1, 3) up to, not
// including, min(s, 6) (the 4th to 6th nearest when s ≥ 6), at least 1e-10.
std::vector<float> point_scales(const CandidateTable& candidates);

// For every point i, in order, the pairs (i, j) with the `per_point` candidates j of smallest
// scaled distance d_ij² / (σ_i·σ_j), smallest first (equal ones in candidate order).
std::vector<Pair> neighbor_pairs(const CandidateTable& candidates, const std::vector<float>& scales,
                                 std::size_t per_point);

// For every point i, `per_point` pairs (i, j): each j is the second nearest of six distinct
// rows drawn uniformly, other than i and i's earlier mid-near partners, from the generator
// seeded with seed + i. With fewer rows to draw from, the second nearest of those drawn (the
// only one when one is drawn); with none, the empty pair (0, 0).
std::vector<Pair> mid_near_pairs(const Matrix& x, std::size_t per_point, std::uint64_t seed);

// For every point i, `per_point` slots of pairs (i, j) with j drawn uniformly, without
// repetition, among the rows other than i and i's neighbours (from `neighbors`, whose pairs
// are grouped by point, `neighbors_per_point` each), from a generator seeded with seed + i.
// That is the seed of point i's mid-near draws too, so the two start from the same stream: a
// distinct far stream (seed + rows + i) was measured and did not lay out real embeddings better
// (trustworthiness 0.830 against 0.835, three seeds), so the shared stream stays.
// The slots that cannot be filled hold (0, 0).
std::vector<Pair> far_pairs(std::size_t rows, const std::vector<Pair>& neighbors,
                            std::size_t neighbors_per_point, std::size_t per_point,
                            std::uint64_t seed);

}  // namespace vk::reducer
