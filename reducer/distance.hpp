// Distance kernels of the neighbour search and the pair sampling, and the orders used to rank
// distances.
//
// Every squared distance of float rows, and the direct one of bfloat16 rows, is summed in the
// same fixed order: element c goes to lane c mod 16, each lane sums in element order, and the
// 16 lanes are combined in one fixed tree. The order does not depend on the instruction set
// chosen at run time nor on the caller, so such a distance is bit-identical wherever it is
// computed, d(a, b) == d(b, a), and those kernels agree with each other. The index's
// dot-product kernel (below) has a fixed order of its own.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vk::reducer {

// Σ (a_c − b_c)² over d elements.
float squared_distance(const float* a, const float* b, std::size_t d) noexcept;

// out[q · out_stride + r] = squared_distance(query q, row r) for query_count queries and
// row_count rows, all row-major with d columns. Blocks of queries share each row load.
void squared_distances(const float* queries, std::size_t query_count, const float* rows,
                       std::size_t row_count, std::size_t d, float* out,
                       std::size_t out_stride) noexcept;

// bfloat16: the upper 16 bits of a float, rounded to nearest even; NaN stays NaN.
std::uint16_t to_bfloat16(float value) noexcept;
inline float from_bfloat16(std::uint16_t value) noexcept {
    return std::bit_cast<float>(static_cast<std::uint32_t>(value) << 16);
}

// Rows as the index stores them: d bfloat16 values, then two more holding the bytes of a float:
// the squared norm of those values as the dot-product kernel below computes it when that
// kernel is in use (0 otherwise). The query of a search is stored the same way.
constexpr std::size_t stored_row_halves(std::size_t d) noexcept {
    return d + 2;
}
void store_bfloat16_row(const float* row, std::size_t d, std::uint16_t* out) noexcept;

// The squared distance between two stored rows, by the kernel the index uses on this processor:
//  - with AVX-512 BF16, ‖a‖² + ‖b‖² − 2·a·b from the stored norms and one hardware dot product
//    (32 products per instruction; four accumulators, block k of 32 values into accumulator
//    k mod 4, then a fixed tree), at least 0. Self-distance is exactly 0 and d(a, b) == d(b, a);
//    the expansion loses about 1e-7 of ‖a‖² + ‖b‖² to cancellation, far below the bfloat16
//    rounding of the values themselves.
//  - otherwise Σ (a_c − b_c)² widened to float in the fixed order above (AVX2 or generic code,
//    the same bits).
// A NaN result becomes +∞ so that an index's ordering stays consistent. On one processor the
// result is always the same; across processors it may differ in the last bits.
float bfloat16_squared_distance(const std::uint16_t* a, const std::uint16_t* b,
                                std::size_t d) noexcept;

// The same distance in the form of an index's distance callback: stored rows a and b, and a
// pointer to the row length d as a std::size_t. `BFloat16Kernel::best` is the one chosen above;
// the others are there to be compared with it.
using BFloat16Distance = float (*)(const void* a, const void* b, const void* dimensions);
enum class BFloat16Kernel { best, direct_avx2, direct_generic };
BFloat16Distance bfloat16_distance_function(BFloat16Kernel kernel = BFloat16Kernel::best) noexcept;

// True when the processor has AVX-512 BF16, and so the dot-product kernel is the best.
bool bfloat16_dot_product_available() noexcept;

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

}  // namespace vk::reducer
