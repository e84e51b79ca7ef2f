// Exact squared distances in one fixed summation order, and the orders used to rank distances:
// the kernels every distance that is reported or ranked for good goes through.
//
// Every squared distance is summed in the same fixed order: element c goes to lane c mod 16,
// each lane sums in element order, and the 16 lanes are combined in one fixed tree. The order
// does not depend on the instruction set chosen at run time nor on the caller, so a distance is
// bit-identical wherever it is computed, d(a, b) == d(b, a), and the kernels agree with each
// other.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vk {

// Σ (a_c − b_c)² over d elements.
float squared_distance(const float* a, const float* b, std::size_t d) noexcept;

// ½ Σ (a_c − b_c)²: the half squared distance every consumer reports, in the one order above.
inline float half_squared_distance(const float* a, const float* b, std::size_t d) noexcept {
    return 0.5f * squared_distance(a, b, d);
}

// out[q · out_stride + r] = squared_distance(query q, row r) for query_count queries and
// row_count rows, all row-major with d columns. Blocks of queries share each row load.
void squared_distances(const float* queries, std::size_t query_count, const float* rows,
                       std::size_t row_count, std::size_t d, float* out,
                       std::size_t out_stride) noexcept;

// out[m] = squared_distance(a, rows[m], d) for m < count: the same bits, with several rows' sums
// interleaved so that their additions overlap.
void squared_distances_to_rows(const float* a, const float* const* rows, std::size_t count,
                               std::size_t d, float* out) noexcept;

// Signed integer whose order is the IEEE 754 total order of the floats.
inline std::int32_t total_order_key(float value) noexcept {
    const auto bits = std::bit_cast<std::int32_t>(value);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// The float whose total_order_key is `key` (the mapping is its own inverse).
inline float from_total_order_key(std::int32_t key) noexcept {
    return std::bit_cast<float>(
        key ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 31) >> 1));
}

// Key for ranking distances: the total order, with every NaN ranked as a positive NaN (after
// +∞), whatever its sign bit. Arithmetic on x86 makes NaNs with the sign bit set, which the
// total order would otherwise rank as the nearest of all.
inline std::int32_t distance_key(float value) noexcept {
    return total_order_key(std::isnan(value) ? std::numeric_limits<float>::quiet_NaN() : value);
}

}  // namespace vk
