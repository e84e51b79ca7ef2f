// An internal numbering of the points that keeps neighbours close in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "reducer/pairs.hpp"

namespace vk::reducer {

// A renumbering of n points: point p (numbered as the caller's rows) is point rank[p] in the
// new order, and point r of the new order is row order[r]. Both are permutations of [0, n).
struct Renumbering {
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> rank;
};

// The identity numbering of `rows` points.
Renumbering identity_numbering(std::size_t rows);

// A breadth-first walk of the neighbour graph: from each row not yet numbered, in row order,
// the walk numbers the row, then its neighbours (pairs (i, j) grouped by i, `per_point` each,
// in list order), then theirs. Rows linked by a neighbour pair end up a few walk steps apart,
// so that the optimiser's reads of a point's neighbours hit the same pages and cache lines.
// Needs only the neighbour pairs, whatever search produced them.
Renumbering breadth_first_numbering(std::size_t rows, const std::vector<Pair>& neighbors,
                                    std::size_t per_point);

}  // namespace vk::reducer
