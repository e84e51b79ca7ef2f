#include "pick_screen.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <limits>

#include "simd.hpp"

namespace vk {
namespace {

// Whether row `row` survives: not (lower bound ≥ entry), NaN never being ≥.
bool survives(const PickScreen& s, std::size_t row) {
    std::int32_t product;
    s.codes.products(s.pick, row, row + 1, &product);
    return !(s.bounds.lower(s.codes.summary(row), s.pick, product) >= s.min_distances[row]);
}

std::size_t screen_rows_generic(const PickScreen& s, std::size_t begin, std::size_t count,
                                std::uint16_t* survivors) {
    std::size_t found = 0;
    for (std::size_t r = 0; r < count; ++r) {
        survivors[found] = static_cast<std::uint16_t>(r);
        found += survives(s, begin + r);
    }
    return found;
}

std::size_t screen_listed_generic(const PickScreen& s, std::size_t begin,
                                  const std::uint16_t* listed, std::size_t count,
                                  std::uint16_t* survivors) {
    std::size_t found = 0;
    for (std::size_t j = 0; j < count; ++j) {
        survivors[found] = listed[j];
        found += survives(s, begin + listed[j]);
    }
    return found;
}

// A 16-element piece of a row widened to 16 bits and multiplied pairwise into 32-bit sums
// (vpmaddwd, exact: |127 · 32767| · 2 < 2³¹).
__attribute__((target("avx2"), always_inline)) inline __m256i widened_product(
    const std::int8_t* codes, __m256i query) {
    const __m256i wide =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    return _mm256_madd_epi16(wide, query);
}

// The products of four rows with the pick. With kStreamAhead, each step also asks for one line of
// the four rows that lie 32 rows further on: four rows read side by side are four interleaved
// streams, which the hardware prefetchers follow poorly (from memory 21 GB/s against 41 GB/s for
// a plain read of the same bytes, AMD Zen 5), and a group's stride / 16 steps cover the
// 4 · stride bytes of the group ahead, one 64-byte line each. The lines are asked for as
// non-temporal: each is read once per registration, and 1,000,000 rows of 384 codes streamed
// 10-15 % faster so than into every cache level, 32 rows ahead faster than 16 or 64 (a
// throwaway program). (A prefetch never faults: an address past the end of the codes costs
// nothing but the ask.)
template <bool kStreamAhead>
__attribute__((target("avx2"), always_inline)) inline __m128i four_products(
    const std::int8_t* r0, const std::int8_t* r1, const std::int8_t* r2, const std::int8_t* r3,
    const std::int16_t* query, std::size_t stride) {
    constexpr std::size_t kAheadRows = 32;
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(r0) + kAheadRows * stride;
    __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
    __m256i s2 = _mm256_setzero_si256(), s3 = _mm256_setzero_si256();
    for (std::size_t k = 0; k < stride; k += 16) {
        if constexpr (kStreamAhead) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 4 * k), _MM_HINT_NTA);
        }
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + k));
        s0 = _mm256_add_epi32(s0, widened_product(r0 + k, q));
        s1 = _mm256_add_epi32(s1, widened_product(r1 + k, q));
        s2 = _mm256_add_epi32(s2, widened_product(r2 + k, q));
        s3 = _mm256_add_epi32(s3, widened_product(r3 + k, q));
    }
    // Pairwise sums of the four rows' lanes, then the two halves.
    const __m256i pairs = _mm256_hadd_epi32(_mm256_hadd_epi32(s0, s1), _mm256_hadd_epi32(s2, s3));
    return _mm_add_epi32(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
}

// Asks for the codes of one row, non-temporally (as four_products streams them).
__attribute__((target("avx2"), always_inline)) inline void prefetch_codes(const std::int8_t* row,
                                                                          std::size_t stride) {
    for (std::size_t line = 0; line < stride; line += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(row + line), _MM_HINT_NTA);
    }
}

// The pick's numbers and the bound's constants in four double lanes.
struct BoundLanes {
    __m256d two_sq, t3, query_error, factor, tiny;

    __attribute__((target("avx2"))) explicit BoundLanes(const PickScreen& s) {
        const double sq = s.pick.scale;
        // (2 s_x) · s_q = s_x · (2 s_q) exactly: doubling is exact.
        two_sq = _mm256_set1_pd(2.0 * sq);
        t3 = _mm256_set1_pd((sq * sq) * s.pick.code_norm);
        query_error = _mm256_set1_pd(static_cast<double>(s.pick.error));
        factor = _mm256_set1_pd(s.bounds.lower_factor());
        tiny = _mm256_set1_pd(s.bounds.tiny());
    }
};

// Bit `lane` set for each of the four rows x[lane] whose DistanceBounds::lower, from its product,
// is ≥ its entry: every lane computes lower() with its operations in its order.
__attribute__((target("avx2"), always_inline)) inline int ruled_out(
    const BoundLanes& c, const CodeSummary& x0, const CodeSummary& x1, const CodeSummary& x2,
    const CodeSummary& x3, __m128i products, __m128 entries) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d sx = _mm256_set_pd(x3.scale, x2.scale, x1.scale, x0.scale);
    const __m256d ex = _mm256_set_pd(x3.error, x2.error, x1.error, x0.error);
    const __m256d nx =
        _mm256_cvtepi32_pd(_mm_set_epi32(x3.code_norm, x2.code_norm, x1.code_norm, x0.code_norm));
    const __m256d t = _mm256_cvtepi32_pd(products);
    const __m256d t1 = _mm256_mul_pd(_mm256_mul_pd(sx, sx), nx);
    const __m256d t2 = _mm256_mul_pd(_mm256_mul_pd(sx, c.two_sq), t);
    const __m256d square = _mm256_add_pd(_mm256_sub_pd(t1, t2), c.t3);
    const __m256d error = _mm256_mul_pd(_mm256_set1_pd(0x1p-49), _mm256_add_pd(t1, c.t3));
    const __m256d root =
        _mm256_mul_pd(_mm256_sqrt_pd(_mm256_max_pd(_mm256_sub_pd(square, error), zero)),
                      _mm256_set1_pd(1.0 - 0x1p-50));
    const __m256d errors =
        _mm256_mul_pd(_mm256_add_pd(ex, c.query_error), _mm256_set1_pd(1.0 + 0x1p-50));
    const __m256d reach = _mm256_sub_pd(root, errors);
    const __m256d bound =
        _mm256_sub_pd(_mm256_mul_pd(_mm256_mul_pd(reach, reach), c.factor), c.tiny);
    __m256d lower = _mm256_blendv_pd(zero, bound, _mm256_cmp_pd(reach, zero, _CMP_GT_OQ));
    lower = _mm256_blendv_pd(_mm256_set1_pd(-std::numeric_limits<double>::infinity()), lower,
                             _mm256_cmp_pd(errors, _mm256_set1_pd(DBL_MAX), _CMP_LE_OQ));
    return _mm256_movemask_pd(_mm256_cmp_pd(lower, _mm256_cvtps_pd(entries), _CMP_GE_OQ));
}

__attribute__((target("avx2"))) std::size_t screen_rows_avx2(const PickScreen& s, std::size_t begin,
                                                             std::size_t count,
                                                             std::uint16_t* survivors) {
    const BoundLanes lanes(s);
    const std::size_t stride = s.codes.stride();
    const std::int16_t* query = s.pick.codes.data();
    std::size_t found = 0;
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const std::size_t i = begin + r;
        const std::int8_t* row = s.codes.codes(i).data();
        const __m128i products = four_products<true>(row, row + stride, row + 2 * stride,
                                                     row + 3 * stride, query, stride);
        const CodeSummary* x = &s.codes.summary(i);
        unsigned alive =
            ~ruled_out(lanes, x[0], x[1], x[2], x[3], products, _mm_loadu_ps(s.min_distances + i)) &
            0xfu;
        while (alive != 0) {
            survivors[found++] = static_cast<std::uint16_t>(r + __builtin_ctz(alive));
            alive &= alive - 1;
        }
    }
    for (; r < count; ++r) {
        survivors[found] = static_cast<std::uint16_t>(r);
        found += survives(s, begin + r);
    }
    return found;
}

__attribute__((target("avx2"))) std::size_t screen_listed_avx2(const PickScreen& s,
                                                               std::size_t begin,
                                                               const std::uint16_t* listed,
                                                               std::size_t count,
                                                               std::uint16_t* survivors) {
    // The rows lie scattered (this serves sparse lists): each group asks for the whole of the
    // group eight rows on in the list, and for nothing between them.
    constexpr std::size_t kAhead = 8;
    const BoundLanes lanes(s);
    const std::size_t stride = s.codes.stride();
    const std::int16_t* query = s.pick.codes.data();
    const std::int8_t* base = s.codes.codes(begin).data();
    const CodeSummary* summaries = &s.codes.summary(begin);
    const float* entries = s.min_distances + begin;
    std::size_t found = 0;
    std::size_t j = 0;
    for (std::size_t a = 0; a < std::min(kAhead, count); ++a) {
        prefetch_codes(base + std::size_t{listed[a]} * stride, stride);
    }
    for (; j + 4 <= count; j += 4) {
        for (std::size_t a = j + kAhead; a < std::min(j + kAhead + 4, count); ++a) {
            prefetch_codes(base + std::size_t{listed[a]} * stride, stride);
        }
        const std::size_t o0 = listed[j], o1 = listed[j + 1], o2 = listed[j + 2],
                          o3 = listed[j + 3];
        const __m128i products =
            four_products<false>(base + o0 * stride, base + o1 * stride, base + o2 * stride,
                                 base + o3 * stride, query, stride);
        unsigned alive =
            ~ruled_out(lanes, summaries[o0], summaries[o1], summaries[o2], summaries[o3], products,
                       _mm_set_ps(entries[o3], entries[o2], entries[o1], entries[o0])) &
            0xfu;
        while (alive != 0) {
            survivors[found++] = listed[j + __builtin_ctz(alive)];
            alive &= alive - 1;
        }
    }
    for (; j < count; ++j) {
        survivors[found] = listed[j];
        found += survives(s, begin + listed[j]);
    }
    return found;
}

}  // namespace

std::size_t screen_rows(const PickScreen& screen, std::size_t begin, std::size_t count,
                        std::uint16_t* survivors) {
    static const bool avx2 = simd_allows_avx2();
    return (avx2 ? screen_rows_avx2 : screen_rows_generic)(screen, begin, count, survivors);
}

std::size_t screen_listed_rows(const PickScreen& screen, std::size_t begin,
                               const std::uint16_t* listed, std::size_t count,
                               std::uint16_t* survivors) {
    static const bool avx2 = simd_allows_avx2();
    return (avx2 ? screen_listed_avx2 : screen_listed_generic)(screen, begin, listed, count,
                                                               survivors);
}

}  // namespace vk
