// The inner loop of a diversifying registration's screen: for each row, the exact integer product
// of its 8-bit codes with the finely coded pick, the row's lower bound (distance_bounds.hpp) taken
// while the product is still in registers, and the test against the row's current minimum
// distance. A row survives unless its bound shows that its measured distance to the pick is not
// below its entry; only survivors need measuring.
//
// Every kernel path computes DistanceBounds::lower with the same operations in the same order (no
// fused multiply-adds), so a survivor is the same row on every path; either way the test only
// decides which rows are measured, never a measured value.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distance_bounds.hpp"
#include "row_codes.hpp"

namespace vk {

struct PickScreen {
    const RowCodes& codes;
    const FineQuery& pick;
    const DistanceBounds& bounds;
    const float* min_distances;  // entry i of every row i
};

// Writes to survivors[0, m) the offsets r − begin, in increasing order, of the surviving rows r of
// [begin, begin + count) and returns m. count ≤ 65,536.
std::size_t screen_rows(const PickScreen& screen, std::size_t begin, std::size_t count,
                        std::uint16_t* survivors);

// The same for the rows begin + listed[j], j < count (listed in increasing order): the offsets
// listed[j] of the surviving ones. Meant for sparse lists: it asks for the listed rows' codes
// only, where screen_rows streams all of them.
std::size_t screen_listed_rows(const PickScreen& screen, std::size_t begin,
                               const std::uint16_t* listed, std::size_t count,
                               std::uint16_t* survivors);

}  // namespace vk
