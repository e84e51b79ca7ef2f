#include "distance_kernels.hpp"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "simd.hpp"

namespace vk {
namespace {

// GCC vector types: lane-wise arithmetic with no reassociation, lowered to AVX2 or SSE2 by
// the clone that runs.
typedef float Lanes __attribute__((vector_size(32)));

constexpr std::size_t kBlock = 16;

// Helpers take and give vectors by reference: passing them by value would change with the
// instruction set of the caller.
inline void load(Lanes& v, const float* p) noexcept {
    std::memcpy(&v, p, sizeof v);
}

// The fixed combination of the 16 lanes held in two accumulators.
inline float combine(const Lanes& low, const Lanes& high) noexcept {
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
    // (No copy of an empty tail: the row may then be the null data of an empty matrix.)
    FloatTail(const float* row, std::size_t full, std::size_t d) noexcept {
        if (full < d) std::memcpy(values, row + full, (d - full) * sizeof(float));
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

typedef std::int32_t LaneBits __attribute__((vector_size(32)));

// The tails of many rows of one matrix, each loaded as FloatTail would give it. Where 16 values
// can be read from a row's tail without passing the end of the matrix (every row but the last
// one or two), they are read at once and the lanes past the tail cleared (+0, as FloatTail's
// padding), instead of copying the tail element by element.
class RowTails {
  public:
    RowTails(const float* end, std::size_t full, std::size_t d) noexcept
        : end_(end), full_(full), d_(d) {
        const std::size_t count = d - full;
        for (std::size_t j = 0; j < 8; ++j) {
            low_mask_[j] = j < count ? -1 : 0;
            high_mask_[j] = j + 8 < count ? -1 : 0;
        }
    }

    void load(Lanes& low, Lanes& high, const float* row) const noexcept {
        const float* tail = row + full_;
        if (static_cast<std::size_t>(end_ - tail) >= kBlock) {
            vk::load(low, tail);
            vk::load(high, tail + 8);
            low = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(low) & low_mask_);
            high = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(high) & high_mask_);
            return;
        }
        const FloatTail padded(row, full_, d_);
        vk::load(low, padded.values);
        vk::load(high, padded.values + 8);
    }

  private:
    const float* end_;
    std::size_t full_;
    std::size_t d_;
    LaneBits low_mask_;
    LaneBits high_mask_;
};

}  // namespace

namespace {

// The kernels' bodies, compiled once for AVX2 and once for the x86-64 baseline. Both give the
// same bits: the vector types fix every operation and its order, and products are never fused.
[[gnu::always_inline]] inline float squared_distance_in_lanes(const float* a, const float* b,
                                                              std::size_t d) noexcept {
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
    const RowTails row_tails(rows + row_count * d, full, d);
    std::size_t q = 0;
    // Four queries at a time: each row block is loaded once for all four.
    for (; q + 4 <= query_count; q += 4) {
        const float* q0 = queries + q * d;
        const float* q1 = q0 + d;
        const float* q2 = q1 + d;
        const float* q3 = q2 + d;
        const FloatTail t0(q0, full, d), t1(q1, full, d), t2(q2, full, d), t3(q3, full, d);
        for (std::size_t r = 0; r < row_count; ++r) {
            const float* row = rows + r * d;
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
                Lanes b_low, b_high;
                row_tails.load(b_low, b_high, row);
                accumulate_loaded(l0, h0, t0.values, b_low, b_high);
                accumulate_loaded(l1, h1, t1.values, b_low, b_high);
                accumulate_loaded(l2, h2, t2.values, b_low, b_high);
                accumulate_loaded(l3, h3, t3.values, b_low, b_high);
            }
            out[q * out_stride + r] = combine(l0, h0);
            out[(q + 1) * out_stride + r] = combine(l1, h1);
            out[(q + 2) * out_stride + r] = combine(l2, h2);
            out[(q + 3) * out_stride + r] = combine(l3, h3);
        }
    }
    for (; q < query_count; ++q) {
        const float* query = queries + q * d;
        const FloatTail query_tail(query, full, d);
        for (std::size_t r = 0; r < row_count; ++r) {
            const float* row = rows + r * d;
            Lanes low{}, high{};
            for (std::size_t c = 0; c < full; c += kBlock)
                accumulate(low, high, query + c, row + c);
            if (full < d) {
                Lanes b_low, b_high;
                row_tails.load(b_low, b_high, row);
                accumulate_loaded(low, high, query_tail.values, b_low, b_high);
            }
            out[q * out_stride + r] = combine(low, high);
        }
    }
}

// One vector against four rows where they lie: each row keeps its own two accumulators, so
// every sum is the one squared_distance_in_lanes forms.
[[gnu::always_inline]] inline void squared_distances_to_rows_in_lanes(const float* a,
                                                                      const float* const* rows,
                                                                      std::size_t count,
                                                                      std::size_t d,
                                                                      float* out) noexcept {
    const std::size_t full = d - d % kBlock;
    std::size_t m = 0;
    for (; m + 4 <= count; m += 4) {
        const float* r0 = rows[m];
        const float* r1 = rows[m + 1];
        const float* r2 = rows[m + 2];
        const float* r3 = rows[m + 3];
        Lanes l0{}, h0{}, l1{}, h1{}, l2{}, h2{}, l3{}, h3{};
        for (std::size_t c = 0; c < full; c += kBlock) {
            Lanes a_low, a_high;
            load(a_low, a + c);
            load(a_high, a + c + 8);
            accumulate_loaded(l0, h0, r0 + c, a_low, a_high);
            accumulate_loaded(l1, h1, r1 + c, a_low, a_high);
            accumulate_loaded(l2, h2, r2 + c, a_low, a_high);
            accumulate_loaded(l3, h3, r3 + c, a_low, a_high);
        }
        if (full < d) {
            const FloatTail ta(a, full, d);
            accumulate(l0, h0, FloatTail(r0, full, d).values, ta.values);
            accumulate(l1, h1, FloatTail(r1, full, d).values, ta.values);
            accumulate(l2, h2, FloatTail(r2, full, d).values, ta.values);
            accumulate(l3, h3, FloatTail(r3, full, d).values, ta.values);
        }
        out[m] = combine(l0, h0);
        out[m + 1] = combine(l1, h1);
        out[m + 2] = combine(l2, h2);
        out[m + 3] = combine(l3, h3);
    }
    for (; m < count; ++m) out[m] = squared_distance_in_lanes(a, rows[m], d);
}

// The same sums with AVX2 intrinsics. Half of the differences are formed by a fused
// multiply-add, fma(a, −1, r) = r − a rounded once, which is the subtraction's own result: the
// bits do not change, and the work is shared between the adding and the multiplying units.
__attribute__((target("avx2,fma"))) inline void add_squared_differences(__m256& low, __m256& high,
                                                                        const float* r,
                                                                        __m256 a_low,
                                                                        __m256 a_high) noexcept {
    const __m256 x = _mm256_sub_ps(_mm256_loadu_ps(r), a_low);
    const __m256 y = _mm256_fmadd_ps(a_high, _mm256_set1_ps(-1.0f), _mm256_loadu_ps(r + 8));
    low = _mm256_add_ps(low, _mm256_mul_ps(x, x));
    high = _mm256_add_ps(high, _mm256_mul_ps(y, y));
}

__attribute__((target("avx2,fma"))) inline float combine_avx2(__m256 low, __m256 high) noexcept {
    Lanes both;
    const __m256 s = _mm256_add_ps(low, high);
    std::memcpy(&both, &s, sizeof both);
    const float a = both[0] + both[4];
    const float b = both[1] + both[5];
    const float c = both[2] + both[6];
    const float d = both[3] + both[7];
    return (a + c) + (b + d);
}

__attribute__((target("avx2,fma"))) void squared_distances_to_rows_avx2(const float* a,
                                                                        const float* const* rows,
                                                                        std::size_t count,
                                                                        std::size_t d,
                                                                        float* out) noexcept {
    const std::size_t full = d - d % kBlock;
    std::size_t m = 0;
    for (; m + 4 <= count && full == d; m += 4) {
        const float* r0 = rows[m];
        const float* r1 = rows[m + 1];
        const float* r2 = rows[m + 2];
        const float* r3 = rows[m + 3];
        __m256 l0 = _mm256_setzero_ps(), h0 = l0, l1 = l0, h1 = l0, l2 = l0, h2 = l0, l3 = l0,
               h3 = l0;
        for (std::size_t c = 0; c < full; c += kBlock) {
            const __m256 a_low = _mm256_loadu_ps(a + c);
            const __m256 a_high = _mm256_loadu_ps(a + c + 8);
            add_squared_differences(l0, h0, r0 + c, a_low, a_high);
            add_squared_differences(l1, h1, r1 + c, a_low, a_high);
            add_squared_differences(l2, h2, r2 + c, a_low, a_high);
            add_squared_differences(l3, h3, r3 + c, a_low, a_high);
        }
        out[m] = combine_avx2(l0, h0);
        out[m + 1] = combine_avx2(l1, h1);
        out[m + 2] = combine_avx2(l2, h2);
        out[m + 3] = combine_avx2(l3, h3);
    }
    squared_distances_to_rows_in_lanes(a, rows + m, count - m, d, out + m);
}

void squared_distances_to_rows_generic(const float* a, const float* const* rows, std::size_t count,
                                       std::size_t d, float* out) noexcept {
    squared_distances_to_rows_in_lanes(a, rows, count, d, out);
}

// Lane masks: 16 set lanes, then 16 clear ones; from kTailMasks + 16 − count, the first
// `count` lanes of 16 are set.
alignas(64) constexpr std::int32_t kTailMasks[32] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                                     -1, -1, -1, -1, -1, 0,  0,  0,  0,  0,  0,
                                                     0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

// The AVX2 form loads the tails with masked loads, which read nothing past the tail: the same
// lanes, with the same zeros past the tail, as FloatTail's copies.
__attribute__((target("avx2"))) float squared_distance_avx2(const float* a, const float* b,
                                                            std::size_t d) noexcept {
    const std::size_t full = d - d % kBlock;
    Lanes low{};
    Lanes high{};
    for (std::size_t c = 0; c < full; c += kBlock) accumulate(low, high, a + c, b + c);
    if (full < d) {
        const std::int32_t* masks = kTailMasks + kBlock - (d - full);
        const __m256i low_mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(masks));
        const __m256i high_mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(masks + 8));
        const Lanes b_low = _mm256_maskload_ps(b + full, low_mask);
        const Lanes b_high = _mm256_maskload_ps(b + full + 8, high_mask);
        const Lanes x = Lanes(_mm256_maskload_ps(a + full, low_mask)) - b_low;
        const Lanes y = Lanes(_mm256_maskload_ps(a + full + 8, high_mask)) - b_high;
        low += x * x;
        high += y * y;
    }
    return combine(low, high);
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
    static const bool avx2 = simd_allows_avx2();
    return avx2 ? squared_distance_avx2(a, b, d) : squared_distance_generic(a, b, d);
}

void squared_distances_to_rows(const float* a, const float* const* rows, std::size_t count,
                               std::size_t d, float* out) noexcept {
    static const bool avx2 = simd_allows_avx2();
    (avx2 ? squared_distances_to_rows_avx2 : squared_distances_to_rows_generic)(a, rows, count, d,
                                                                                out);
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

}  // namespace vk
