// The result of the neighbour search: every row's candidate neighbours, nearest first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vk::reducer {

// Row i's candidates are entries [i·per_point, (i + 1)·per_point) of both vectors:
// row indices and Euclidean distances, nearest first.
struct CandidateTable {
    std::size_t per_point = 0;
    std::vector<std::uint32_t> indices;
    std::vector<float> distances;
};

}  // namespace vk::reducer
