/*
 * Numbers points either as they come or by a breadth-first walk of their neighbour graph,
 * returning the new order together with its inverse, so that rank[order[r]] == r.
 */
#include "reducer/locality.hpp"

#include <limits>

namespace vk::reducer {
namespace {

constexpr std::uint32_t kUnnumbered = std::numeric_limits<std::uint32_t>::max();

}  // namespace

Renumbering identity_numbering(std::size_t rows) {
    Renumbering numbering;
    numbering.order.resize(rows);
    for (std::size_t r = 0; r < rows; ++r) numbering.order[r] = static_cast<std::uint32_t>(r);
    numbering.rank = numbering.order;
    return numbering;
}

Renumbering breadth_first_numbering(std::size_t rows, const std::vector<Pair>& neighbors,
                                    std::size_t per_point) {
    Renumbering numbering;
    numbering.rank.assign(rows, kUnnumbered);
    // `order` doubles as the queue of the walk: rows [head, size) are numbered but not yet
    // expanded.
    numbering.order.reserve(rows);
    std::size_t head = 0;
    for (std::size_t root = 0; root < rows; ++root) {
        // Each row is tried as a root, so rows that no earlier walk reached still get a number.
        // `head` is not reset: it has caught up with the queue whenever a new root is added.
        if (numbering.rank[root] != kUnnumbered) continue;
        numbering.rank[root] = static_cast<std::uint32_t>(numbering.order.size());
        numbering.order.push_back(static_cast<std::uint32_t>(root));
        while (head < numbering.order.size()) {
            const std::uint32_t row = numbering.order[head++];
            const Pair* own = neighbors.data() + static_cast<std::size_t>(row) * per_point;
            for (std::size_t r = 0; r < per_point; ++r) {
                const std::uint32_t j = own[r].j;
                // The range check must come before `rank` is read. Marking rows when queued, not
                // when expanded, keeps one from being queued twice.
                if (j >= rows || numbering.rank[j] != kUnnumbered) continue;
                numbering.rank[j] = static_cast<std::uint32_t>(numbering.order.size());
                numbering.order.push_back(j);
            }
        }
    }
    return numbering;
}

}  // namespace vk::reducer
