/*
 * Sums squared differences between rows, either of plain floats or of floats cut to their upper 16
 * bits, and picks the kernel from what the processor supports. The float kernels share one inlined
 * body built for two targets, and the packed-row kernels are reached through a function pointer. A
 * packed row must be written by store_bfloat16_row before the dot-product kernel sees it, because
 * that kernel reads a norm kept behind the values. Both sides consult the same cached answer about
 * the processor, so they agree on whether that norm is filled in.
 */
#include "reducer/distance.hpp"

#include <immintrin.h>

#include <cstring>

#include "simd.hpp"

namespace vk::reducer {
namespace {

// GCC vector types: lane-wise arithmetic with no reassociation, lowered to AVX2 or SSE2 by
// the clone that runs.
typedef float Lanes __attribute__((vector_size(32)));
// Eight halves widen to eight 32-bit words, the same 32 bytes as one Lanes, so the bits can be
// copied straight across.
typedef std::uint16_t Halves __attribute__((vector_size(16)));
typedef std::uint32_t Words __attribute__((vector_size(32)));

// One block fills two Lanes: elements 0 to 7 go to the low accumulator and 8 to 15 to the high
// one.
constexpr std::size_t kBlock = 16;

// Helpers take and give vectors by reference: passing them by value would change with the
// instruction set of the caller.
inline void load(Lanes& v, const float* p) noexcept {
    // Copying instead of dereferencing a cast pointer lets p have any alignment; Lanes itself is
    // aligned to 32 bytes.
    std::memcpy(&v, p, sizeof v);
}

inline void load_widened(Lanes& v, const std::uint16_t* p) noexcept {
    Halves h;
    std::memcpy(&h, p, sizeof h);
    // Each half is zero-extended and then moved into the upper bits of its word: 0x3f80 becomes
    // 0x3f800000, which is 1.0f.
    const Words w = __builtin_convertvector(h, Words) << 16;
    std::memcpy(&v, &w, sizeof v);
}

// The fixed combination of the 16 lanes held in two accumulators.
inline float combine(const Lanes& low, const Lanes& high) noexcept {
    // Pairs lane i with lane i + 8, then the lines below pair i with i + 4, i + 2 and i + 1. Float
    // addition is not associative, so another grouping would change the last bits;
    // bfloat16_distance_avx2 spells out the same tree by hand and has to change together with this
    // one.
    const Lanes s = low + high;
    const float a = s[0] + s[4];
    const float b = s[1] + s[5];
    const float c = s[2] + s[6];
    const float d = s[3] + s[7];
    return (a + c) + (b + d);
}

// The last d mod 16 elements of a row, zero-padded to a whole block. A padded lane adds
// (0 − 0)² = 0, which leaves its sum unchanged.
struct FloatTail {
    float values[kBlock] = {};
    FloatTail(const float* row, std::size_t full, std::size_t d) noexcept {
        // Callers build a tail only when full < d, so 1 to 15 values are copied and the rest stay
        // zero. Loading a whole block from the row itself would read past its end.
        std::memcpy(values, row + full, (d - full) * sizeof(float));
    }
};

// Adds the squared differences of a block of `a` from an already loaded block of b.
inline void accumulate_loaded(Lanes& low, Lanes& high, const float* a, const Lanes& b_low,
                              const Lanes& b_high) noexcept {
    Lanes a_low, a_high;
    load(a_low, a);
    load(a_high, a + 8);
    const Lanes x = a_low - b_low;
    const Lanes y = a_high - b_high;
    low += x * x;
    high += y * y;
}

inline void accumulate(Lanes& low, Lanes& high, const float* a, const float* b) noexcept {
    Lanes b_low, b_high;
    load(b_low, b);
    load(b_high, b + 8);
    accumulate_loaded(low, high, a, b_low, b_high);
}

inline void accumulate_widened(Lanes& low, Lanes& high, const std::uint16_t* a,
                               const std::uint16_t* b) noexcept {
    Lanes a_low, a_high, b_low, b_high;
    load_widened(a_low, a);
    load_widened(a_high, a + 8);
    load_widened(b_low, b);
    load_widened(b_high, b + 8);
    const Lanes x = a_low - b_low;
    const Lanes y = a_high - b_high;
    low += x * x;
    high += y * y;
}

}  // namespace

namespace {

// The kernels' bodies, compiled once for AVX2 and once for the x86-64 baseline. Both give the
// same bits: the vector types fix every operation and its order, and products are never fused.
[[gnu::always_inline]] inline float squared_distance_in_lanes(const float* a, const float* b,
                                                              std::size_t d) noexcept {
    // With d = 35, full is 32: two whole blocks, then a tail of 3 elements that land in lanes 0 to
    // 2. With d below 16, full is 0 and the tail does all the work; with d = 0 the result is 0.
    const std::size_t full = d - d % kBlock;
    Lanes low{};
    Lanes high{};
    for (std::size_t c = 0; c < full; c += kBlock) accumulate(low, high, a + c, b + c);
    if (full < d) {
        const FloatTail ta(a, full, d);
        const FloatTail tb(b, full, d);
        accumulate(low, high, ta.values, tb.values);
    }
    return combine(low, high);
}

[[gnu::always_inline]] inline void squared_distances_in_lanes(
    const float* queries, std::size_t query_count, const float* rows, std::size_t row_count,
    std::size_t d, float* out, std::size_t out_stride) noexcept {
    const std::size_t full = d - d % kBlock;
    std::size_t q = 0;
    // Four queries at a time: each row block is loaded once for all four.
    for (; q + 4 <= query_count; q += 4) {
        const float* q0 = queries + q * d;
        const float* q1 = q0 + d;
        const float* q2 = q1 + d;
        const float* q3 = q2 + d;
        for (std::size_t r = 0; r < row_count; ++r) {
            const float* row = rows + r * d;
            // The sums belong to one query and one row, so they start from zero again for each
            // row.
            Lanes l0{}, h0{}, l1{}, h1{}, l2{}, h2{}, l3{}, h3{};
            for (std::size_t c = 0; c < full; c += kBlock) {
                Lanes b_low, b_high;
                load(b_low, row + c);
                load(b_high, row + c + 8);
                accumulate_loaded(l0, h0, q0 + c, b_low, b_high);
                accumulate_loaded(l1, h1, q1 + c, b_low, b_high);
                accumulate_loaded(l2, h2, q2 + c, b_low, b_high);
                accumulate_loaded(l3, h3, q3 + c, b_low, b_high);
            }
            if (full < d) {
                // The row's tail is padded once and shared by the four queries. The query tails
                // are temporaries that live until the end of their full expression, so the
                // pointers to their values stay valid during each call.
                const FloatTail tr(row, full, d);
                accumulate(l0, h0, FloatTail(q0, full, d).values, tr.values);
                accumulate(l1, h1, FloatTail(q1, full, d).values, tr.values);
                accumulate(l2, h2, FloatTail(q2, full, d).values, tr.values);
                accumulate(l3, h3, FloatTail(q3, full, d).values, tr.values);
            }
            // out_stride is the distance between the starts of two queries' results, so with
            // several queries it must be at least row_count or their results would overlap.
            out[q * out_stride + r] = combine(l0, h0);
            out[(q + 1) * out_stride + r] = combine(l1, h1);
            out[(q + 2) * out_stride + r] = combine(l2, h2);
            out[(q + 3) * out_stride + r] = combine(l3, h3);
        }
    }
    // The last query_count mod 4 queries: of 10, two groups of four are done above and two are
    // left. Lanes and final tree are the same here, so a query's distances do not depend on which
    // loop handled it.
    for (; q < query_count; ++q) {
        for (std::size_t r = 0; r < row_count; ++r) {
            out[q * out_stride + r] = squared_distance_in_lanes(queries + q * d, rows + r * d, d);
        }
    }
}

// Naming avx2 alone does not turn on FMA, so the multiply and the add keep their separate
// roundings, as in the generic clone.
__attribute__((target("avx2"))) float squared_distance_avx2(const float* a, const float* b,
                                                            std::size_t d) noexcept {
    return squared_distance_in_lanes(a, b, d);
}

float squared_distance_generic(const float* a, const float* b, std::size_t d) noexcept {
    return squared_distance_in_lanes(a, b, d);
}

__attribute__((target("avx2"))) void squared_distances_avx2(
    const float* queries, std::size_t query_count, const float* rows, std::size_t row_count,
    std::size_t d, float* out, std::size_t out_stride) noexcept {
    squared_distances_in_lanes(queries, query_count, rows, row_count, d, out, out_stride);
}

void squared_distances_generic(const float* queries, std::size_t query_count, const float* rows,
                               std::size_t row_count, std::size_t d, float* out,
                               std::size_t out_stride) noexcept {
    squared_distances_in_lanes(queries, query_count, rows, row_count, d, out, out_stride);
}

}  // namespace

float squared_distance(const float* a, const float* b, std::size_t d) noexcept {
    // Decided on the first call and kept, so later calls pay only for a branch.
    static const bool avx2 = simd_allows_avx2();
    return avx2 ? squared_distance_avx2(a, b, d) : squared_distance_generic(a, b, d);
}

void squared_distances(const float* queries, std::size_t query_count, const float* rows,
                       std::size_t row_count, std::size_t d, float* out,
                       std::size_t out_stride) noexcept {
    static const bool avx2 = simd_allows_avx2();
    if (avx2) {
        squared_distances_avx2(queries, query_count, rows, row_count, d, out, out_stride);
    } else {
        squared_distances_generic(queries, query_count, rows, row_count, d, out, out_stride);
    }
}

std::uint16_t to_bfloat16(float value) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    // Shifting alone could drop every set mantissa bit and turn a NaN into an infinity: 0x7f800001
    // would give 0x7f80. Setting bit 6 keeps it a NaN, here 0x7fc0.
    if (std::isnan(value)) return static_cast<std::uint16_t>((bits >> 16) | 0x0040u);
    // Adds just under half a unit, or exactly half when the kept part is odd, so ties go to even:
    // 0x3f808000 gives 0x3f80, while 0x3f818000 gives 0x3f82. A carry may run into the exponent,
    // which is the correct next value; the largest finite float, 0x7f7fffff, becomes infinity,
    // 0x7f80.
    const std::uint32_t rounding = 0x7fffu + ((bits >> 16) & 1u);
    return static_cast<std::uint16_t>((bits + rounding) >> 16);
}

namespace {

[[gnu::always_inline]] inline float bfloat16_distance(const std::uint16_t* a,
                                                      const std::uint16_t* b,
                                                      std::size_t d) noexcept {
    const std::size_t full = d - d % kBlock;
    Lanes low{};
    Lanes high{};
    for (std::size_t c = 0; c < full; c += kBlock) accumulate_widened(low, high, a + c, b + c);
    // The tail element by element, each into the lane a padded block would give it.
    for (std::size_t c = full; c < d; ++c) {
        // With d = 45, full is 32 and element 41 has lane 9, which is high[1]. Lanes without a
        // tail element are left alone, which equals adding the zero of a padded block.
        const float diff = from_bfloat16(a[c]) - from_bfloat16(b[c]);
        const std::size_t lane = c - full;
        if (lane < 8) {
            low[lane] += diff * diff;
        } else {
            high[lane - 8] += diff * diff;
        }
    }
    const float sum = combine(low, high);
    // Infinities in the input can get here as well as NaNs: two rows with the same infinity in one
    // column give ∞ − ∞, which is NaN.
    return std::isnan(sum) ? std::numeric_limits<float>::infinity() : sum;
}

__attribute__((target("avx2"), always_inline)) inline __m256 widen(const std::uint16_t* p) {
    const __m128i halves = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(halves), 16));
}

// The same sums with AVX2 widening loads: lane for lane the same operations in the same order.
__attribute__((target("avx2"))) float bfloat16_distance_avx2(const void* a_row, const void* b_row,
                                                             const void* dimensions) noexcept {
    const auto* a = static_cast<const std::uint16_t*>(a_row);
    const auto* b = static_cast<const std::uint16_t*>(b_row);
    const std::size_t d = *static_cast<const std::size_t*>(dimensions);
    const std::size_t full = d - d % kBlock;
    __m256 low = _mm256_setzero_ps();
    __m256 high = _mm256_setzero_ps();
    for (std::size_t c = 0; c < full; c += kBlock) {
        const __m256 x = _mm256_sub_ps(widen(a + c), widen(b + c));
        const __m256 y = _mm256_sub_ps(widen(a + c + 8), widen(b + c + 8));
        low = _mm256_add_ps(low, _mm256_mul_ps(x, x));
        high = _mm256_add_ps(high, _mm256_mul_ps(y, y));
    }
    // The aligned stores below require a 32-byte boundary.
    alignas(32) float lanes[kBlock];
    _mm256_store_ps(lanes, low);
    _mm256_store_ps(lanes + 8, high);
    for (std::size_t c = full; c < d; ++c) {
        const float diff = from_bfloat16(a[c]) - from_bfloat16(b[c]);
        lanes[c - full] += diff * diff;
    }
    // The same tree as combine, written over the stored lanes: first i with i + 8, then the
    // grouping (s0 + s4) + (s2 + s6) and its odd counterpart.
    const float s0 = lanes[0] + lanes[8], s1 = lanes[1] + lanes[9];
    const float s2 = lanes[2] + lanes[10], s3 = lanes[3] + lanes[11];
    const float s4 = lanes[4] + lanes[12], s5 = lanes[5] + lanes[13];
    const float s6 = lanes[6] + lanes[14], s7 = lanes[7] + lanes[15];
    const float sum = ((s0 + s4) + (s2 + s6)) + ((s1 + s5) + (s3 + s7));
    return std::isnan(sum) ? std::numeric_limits<float>::infinity() : sum;
}

float bfloat16_distance_generic(const void* a, const void* b, const void* dimensions) noexcept {
    return bfloat16_distance(static_cast<const std::uint16_t*>(a),
                             static_cast<const std::uint16_t*>(b),
                             *static_cast<const std::size_t*>(dimensions));
}

constexpr std::size_t kDotBlock = 32;  // bfloat16 values per dot-product instruction

// GCC 12's AVX-512 headers start some shuffles from a deliberately undefined register, which
// its own -Wmaybe-uninitialized then reports (GCC bug 105593); nothing here reads it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// a·b over d bfloat16 values with the AVX-512 BF16 dot product: block k of 32 values goes to
// accumulator k mod 4 (four chains hide the instruction's latency), the last block zero-padded.
__attribute__((target("avx512f,avx512bw,avx512bf16"))) float bfloat16_dot_avx512(
    const std::uint16_t* a, const std::uint16_t* b, std::size_t d) noexcept {
    __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(),
                     _mm512_setzero_ps()};
    std::size_t c = 0;
    for (; c + 4 * kDotBlock <= d; c += 4 * kDotBlock) {
        for (std::size_t k = 0; k < 4; ++k) {
            const __m512i x = _mm512_loadu_si512(a + c + k * kDotBlock);
            const __m512i y = _mm512_loadu_si512(b + c + k * kDotBlock);
            // Each of the 16 float lanes takes two neighbouring products: values 2i and 2i + 1 of
            // the block go to lane i.
            acc[k] = _mm512_dpbf16_ps(acc[k], (__m512bh)x, (__m512bh)y);
        }
    }
    // Fewer than 128 values are left, so at most four blocks follow and k stays below 4. With d =
    // 200, 72 remain and go as 32, 32 and 8 values to accumulators 0, 1 and 2.
    for (std::size_t k = 0; c < d; c += kDotBlock, ++k) {
        const std::size_t left = d - c;
        // A full block is a case of its own because shifting a 32-bit mask by 32 is undefined.
        // With 8 values left the mask is 0xff.
        const __mmask32 mask = left >= kDotBlock ? ~__mmask32{0} : (__mmask32{1} << left) - 1;
        // Masked-out elements are neither read nor counted. In a stored row the norm's bytes
        // follow the values, and an unmasked load would take them in as two more values.
        const __m512i x = _mm512_maskz_loadu_epi16(mask, a + c);
        const __m512i y = _mm512_maskz_loadu_epi16(mask, b + c);
        acc[k] = _mm512_dpbf16_ps(acc[k], (__m512bh)x, (__m512bh)y);
    }
    const __m512 sum = _mm512_add_ps(_mm512_add_ps(acc[0], acc[1]), _mm512_add_ps(acc[2], acc[3]));
    // A fixed tree over the 16 lanes: lane i with lane i + 8, then i + 4, i + 2 and i + 1
    // (in registers, each step adding the lanes swapped across the next smaller boundary).
    __m512 tree = _mm512_add_ps(sum, _mm512_shuffle_f32x4(sum, sum, 0x4e));
    tree = _mm512_add_ps(tree, _mm512_shuffle_f32x4(tree, tree, 0xb1));
    tree = _mm512_add_ps(tree, _mm512_permute_ps(tree, 0x4e));
    tree = _mm512_add_ps(tree, _mm512_permute_ps(tree, 0xb1));
    // After the four steps each lane holds the same total, so the lowest one is enough.
    return _mm512_cvtss_f32(tree);
}

#pragma GCC diagnostic pop

inline float stored_norm(const std::uint16_t* row, std::size_t d) noexcept {
    float norm;
    // The norm starts at a 16-bit boundary that need not suit a float, hence the byte copy.
    std::memcpy(&norm, row + d, sizeof norm);
    return norm;
}

__attribute__((target("avx512f,avx512bw,avx512bf16"))) float bfloat16_distance_dot(
    const void* a_row, const void* b_row, const void* dimensions) noexcept {
    const auto* a = static_cast<const std::uint16_t*>(a_row);
    const auto* b = static_cast<const std::uint16_t*>(b_row);
    const std::size_t d = *static_cast<const std::size_t*>(dimensions);
    const float dot = bfloat16_dot_avx512(a, b, d);
    // Norms 25 and 25 with a dot product of 24 give 50 − 48 = 2. For a row against itself the norm
    // and the dot product come from the same function on the same values, so the two terms cancel
    // exactly while they are finite. Adding the norms first keeps the result the same when a and b
    // are swapped.
    const float sum = (stored_norm(a, d) + stored_norm(b, d)) - 2.0f * dot;
    // This test must come before the clamp: a NaN fails sum > 0 and would be returned as 0, the
    // nearest distance possible.
    if (std::isnan(sum)) return std::numeric_limits<float>::infinity();
    // Rounding can push the difference for nearly equal rows slightly below zero.
    return sum > 0.0f ? sum : 0.0f;
}

}  // namespace

bool bfloat16_dot_product_available() noexcept {
    static const bool available = simd_allows_avx512() && __builtin_cpu_supports("avx512bf16");
    return available;
}

BFloat16Distance bfloat16_distance_function(BFloat16Kernel kernel) noexcept {
    static const bool avx2 = simd_allows_avx2();
    switch (kernel) {
        case BFloat16Kernel::best:
            // Each choice falls back to the next one the processor can run: dot product, then
            // AVX2, then generic. Asking for direct_avx2 without AVX2 therefore yields the generic
            // kernel.
            if (bfloat16_dot_product_available()) return &bfloat16_distance_dot;
            [[fallthrough]];
        case BFloat16Kernel::direct_avx2:
            return avx2 ? &bfloat16_distance_avx2 : &bfloat16_distance_generic;
        case BFloat16Kernel::direct_generic:
            break;
    }
    return &bfloat16_distance_generic;
}

void store_bfloat16_row(const float* row, std::size_t d, std::uint16_t* out) noexcept {
    // The values are written first because the norm is taken from the rounded values, not from the
    // original floats; otherwise a row's distance to itself would not cancel to 0. out needs room
    // for d + 2 halves.
    for (std::size_t c = 0; c < d; ++c) out[c] = to_bfloat16(row[c]);
    // The direct kernels read only the d values, so the 0 stored for them never enters a distance.
    const float norm = bfloat16_dot_product_available() ? bfloat16_dot_avx512(out, out, d) : 0.0f;
    std::memcpy(out + d, &norm, sizeof norm);
}

float bfloat16_squared_distance(const std::uint16_t* a, const std::uint16_t* b,
                                std::size_t d) noexcept {
    // The kernel takes the length by address; the parameter d outlives the call, so pointing at it
    // is enough.
    return bfloat16_distance_function()(a, b, &d);
}

}  // namespace vk::reducer
