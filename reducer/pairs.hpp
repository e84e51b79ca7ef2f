// The three pair lists that drive the optimisation: neighbour, mid-near and far pairs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "matrix.hpp"
#include "reducer/neighbors.hpp"

namespace vk::reducer {

// A pair of row indices. A pair whose two ends coincide, such as an empty slot (i, i), carries
// no force.
struct Pair {
    std::uint32_t i = 0;
    std::uint32_t j = 0;

    bool operator==(const Pair&) const = default;
};

// Pairs grouped by their first end, the same number for every point: pair r of point i is
// (i, partners[i · per_point + r]), and the list's order is that of `partners`. Only the other
// ends are stored (4 bytes a pair instead of 8: at a million rows the three lists are about
// half a gigabyte so). A slot that cannot be filled holds i itself: an empty pair.
struct PairList {
    std::size_t per_point = 0;
    std::vector<std::uint32_t> partners;

    std::size_t size() const noexcept { return partners.size(); }
    // The points the list has slots for.
    std::size_t points() const noexcept { return per_point == 0 ? 0 : partners.size() / per_point; }
    Pair operator[](std::size_t e) const noexcept {
        return {static_cast<std::uint32_t>(e / per_point), partners[e]};
    }
    // Every pair, in list order.
    std::vector<Pair> pairs() const;

    bool operator==(const PairList&) const = default;
};

// σ_i: the mean distance of point i's candidates at positions min(s − 1, 3) up to, not
// including, min(s, 6) (the 4th to 6th nearest when s ≥ 6), at least 1e-10.
std::vector<float> point_scales(const CandidateTable& candidates);

// For every point i, in order, the pairs (i, j) with the `per_point` candidates j of smallest
// scaled distance d_ij² / (σ_i·σ_j), smallest first (equal ones in candidate order).
PairList neighbor_pairs(const CandidateTable& candidates, const std::vector<float>& scales,
                        std::size_t per_point);

// For every point i, `per_point` pairs (i, j): each j is the second nearest of six distinct
// rows drawn uniformly, other than i and i's earlier mid-near partners, from the generator
// seeded with seed + i. With fewer rows to draw from, the second nearest of those drawn (the
// only one when one is drawn); with none, the empty pair (i, i).
PairList mid_near_pairs(const Matrix& x, std::size_t per_point, std::uint64_t seed);

// For every point i, `per_point` slots of pairs (i, j) with j drawn uniformly, without
// repetition, among the rows other than i and i's neighbours (i's pairs in `neighbors`), from a
// generator seeded with seed + i. That is the seed of point i's mid-near draws too, so the two
// start from the same stream: a distinct far stream (seed + rows + i) was measured and did not lay
// out real embeddings better (trustworthiness 0.830 against 0.835, three seeds), so the shared
// stream stays. The slots that cannot be filled hold (i, i).
PairList far_pairs(std::size_t rows, const PairList& neighbors, std::size_t per_point,
                   std::uint64_t seed);

}  // namespace vk::reducer
