#include "inner_products.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "simd.hpp"

namespace vk {
namespace {

// Elements of a row taken per pass over the panels: a member panel's share (16 KiB) stays in the
// first-level cache while every query panel runs against it, and the queries' share (at most
// 384 rows, 384 KiB) in the second level.
constexpr std::size_t kDepthBlock = 256;

void pack_panels(std::size_t count, std::size_t d, std::size_t panel_width, PackedRows& out,
                 auto&& row_at) {
    out.rows = count;
    out.d = d;
    out.panel_width = panel_width;
    out.values.assign(out.panels() * d * panel_width, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
        const float* row = row_at(i);
        float* panel = out.values.data() + (i / panel_width) * d * panel_width + i % panel_width;
        for (std::size_t k = 0; k < d; ++k) panel[k * panel_width] = row[k];
    }
}

// c[r · ldc + m] (+)= Σ_k a[k · 6 + r] · b[k · 16 + m] for a 6 × 16 block.
__attribute__((target("avx2,fma"))) void panel_product_avx2(const float* a, const float* b,
                                                            std::size_t depth, float* c,
                                                            std::size_t ldc, bool accumulate) {
    // Written out row by row: twelve named accumulators that the compiler keeps in registers
    // (an array indexed in a loop may be spilled to memory).
    __m256 c00 = _mm256_setzero_ps(), c01 = _mm256_setzero_ps();
    __m256 c10 = _mm256_setzero_ps(), c11 = _mm256_setzero_ps();
    __m256 c20 = _mm256_setzero_ps(), c21 = _mm256_setzero_ps();
    __m256 c30 = _mm256_setzero_ps(), c31 = _mm256_setzero_ps();
    __m256 c40 = _mm256_setzero_ps(), c41 = _mm256_setzero_ps();
    __m256 c50 = _mm256_setzero_ps(), c51 = _mm256_setzero_ps();
    for (std::size_t k = 0; k < depth; ++k, a += kQueryPanel, b += kMemberPanel) {
        const __m256 b0 = _mm256_loadu_ps(b);
        const __m256 b1 = _mm256_loadu_ps(b + 8);
        __m256 x = _mm256_broadcast_ss(a);
        c00 = _mm256_fmadd_ps(x, b0, c00);
        c01 = _mm256_fmadd_ps(x, b1, c01);
        x = _mm256_broadcast_ss(a + 1);
        c10 = _mm256_fmadd_ps(x, b0, c10);
        c11 = _mm256_fmadd_ps(x, b1, c11);
        x = _mm256_broadcast_ss(a + 2);
        c20 = _mm256_fmadd_ps(x, b0, c20);
        c21 = _mm256_fmadd_ps(x, b1, c21);
        x = _mm256_broadcast_ss(a + 3);
        c30 = _mm256_fmadd_ps(x, b0, c30);
        c31 = _mm256_fmadd_ps(x, b1, c31);
        x = _mm256_broadcast_ss(a + 4);
        c40 = _mm256_fmadd_ps(x, b0, c40);
        c41 = _mm256_fmadd_ps(x, b1, c41);
        x = _mm256_broadcast_ss(a + 5);
        c50 = _mm256_fmadd_ps(x, b0, c50);
        c51 = _mm256_fmadd_ps(x, b1, c51);
    }
    const __m256 rows[kQueryPanel][2] = {{c00, c01}, {c10, c11}, {c20, c21},
                                         {c30, c31}, {c40, c41}, {c50, c51}};
    for (std::size_t r = 0; r < kQueryPanel; ++r, c += ldc) {
        __m256 low = rows[r][0];
        __m256 high = rows[r][1];
        if (accumulate) {
            low = _mm256_add_ps(low, _mm256_loadu_ps(c));
            high = _mm256_add_ps(high, _mm256_loadu_ps(c + 8));
        }
        _mm256_storeu_ps(c, low);
        _mm256_storeu_ps(c + 8, high);
    }
}

// The same block on the x86-64 baseline, eight members at a time (twelve four-lane sums fit
// its sixteen registers): separate products and sums, each element summed in the same order.
typedef float Lanes4 __attribute__((vector_size(16)));

void panel_product_generic(const float* a, const float* b, std::size_t depth, float* c,
                           std::size_t ldc, bool accumulate) {
    for (std::size_t half = 0; half < kMemberPanel; half += 8) {
        Lanes4 sums[kQueryPanel][2] = {};
        const float* ak = a;
        const float* bk = b + half;
        for (std::size_t k = 0; k < depth; ++k, ak += kQueryPanel, bk += kMemberPanel) {
            Lanes4 low, high;
            std::memcpy(&low, bk, sizeof low);
            std::memcpy(&high, bk + 4, sizeof high);
            for (std::size_t r = 0; r < kQueryPanel; ++r) {
                sums[r][0] += ak[r] * low;
                sums[r][1] += ak[r] * high;
            }
        }
        float* row = c + half;
        for (std::size_t r = 0; r < kQueryPanel; ++r, row += ldc) {
            for (std::size_t m = 0; m < 4; ++m) {
                row[m] = accumulate ? sums[r][0][m] + row[m] : sums[r][0][m];
                row[m + 4] = accumulate ? sums[r][1][m] + row[m + 4] : sums[r][1][m];
            }
        }
    }
}

// panel[k · 16 + r] = rows[r][k] − origins[r][k] for first ≤ k < depth and r < 16, one element
// at a time.
void pack_share_from(const float* const* rows, const float* const* origins, std::size_t first,
                     std::size_t depth, float* panel) {
    for (std::size_t k = first; k < depth; ++k) {
        for (std::size_t r = 0; r < kMemberPanel; ++r) {
            panel[k * kMemberPanel + r] = rows[r][k] - origins[r][k];
        }
    }
}

void pack_share_generic(const float* const* rows, const float* const* origins, std::size_t depth,
                        float* panel) {
    pack_share_from(rows, origins, 0, depth, panel);
}

// Eight vectors of eight, r[i] row i, become eight runs of eight at out + j · 16 for element j.
__attribute__((target("avx2"), always_inline)) inline void store_transposed(const __m256 (&r)[8],
                                                                            float* out) {
    __m256 t[8];
    for (std::size_t i = 0; i < 8; i += 2) {
        t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
        t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
    }
    __m256 u[8];
    for (std::size_t i = 0; i < 8; i += 4) {
        u[i] = _mm256_shuffle_ps(t[i], t[i + 2], 0x44);
        u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], 0xEE);
        u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0x44);
        u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], 0xEE);
    }
    for (std::size_t j = 0; j < 4; ++j) {
        _mm256_storeu_ps(out + j * kMemberPanel, _mm256_permute2f128_ps(u[j], u[j + 4], 0x20));
        _mm256_storeu_ps(out + (j + 4) * kMemberPanel,
                         _mm256_permute2f128_ps(u[j], u[j + 4], 0x31));
    }
}

// Elements [k, k + 8) of the eight rows rows[0, 8), each less its origin, become eight runs of
// eight, at out + j · 16 for element k + j.
__attribute__((target("avx2"))) inline void transpose_eight(const float* const* rows,
                                                            const float* const* origins,
                                                            std::size_t k, float* out) {
    __m256 r[8];
    for (std::size_t i = 0; i < 8; ++i) {
        r[i] = _mm256_sub_ps(_mm256_loadu_ps(rows[i] + k), _mm256_loadu_ps(origins[i] + k));
    }
    store_transposed(r, out);
}

// panel[k · 16 + r] = rows[r][k] − origins[r][k] for k < depth and r < 16: one member panel's
// share of a depth block, laid out as pack_rows lays it out.
__attribute__((target("avx2"))) void pack_share_avx2(const float* const* rows,
                                                     const float* const* origins, std::size_t depth,
                                                     float* panel) {
    std::size_t k = 0;
    for (; k + 8 <= depth; k += 8) {
        transpose_eight(rows, origins, k, panel + k * kMemberPanel);
        transpose_eight(rows + 8, origins + 8, k, panel + k * kMemberPanel + 8);
    }
    pack_share_from(rows, origins, k, depth, panel);
}

}  // namespace

void pack_rows(const float* rows, std::size_t count, std::size_t d, std::size_t panel_width,
               PackedRows& out) {
    pack_panels(count, d, panel_width, out, [&](std::size_t i) { return rows + i * d; });
}

void pack_rows_at(const float* base, std::span<const std::uint32_t> positions, std::size_t d,
                  std::size_t panel_width, PackedRows& out) {
    pack_panels(positions.size(), d, panel_width, out,
                [&](std::size_t i) { return base + std::size_t{positions[i]} * d; });
}

namespace {

// out (queries × member_panels · kMemberPanel, row-major) = the products of every query panel
// with every member panel, depth block by depth block: equal blocks of at most kDepthBlock (no
// short last block whose sums are stored and loaded again for a few elements' work).
// member_panel(mp, k0, depth) answers member panel mp's share of the block of `depth` elements
// from k0, packed as pack_rows packs it; it is read before the next call.
template <class MemberPanel>
void blocked_products(const PackedRows& queries, std::size_t member_panels, std::vector<float>& out,
                      MemberPanel&& member_panel) {
    static const bool avx2 = simd_allows_avx2();
    const auto panel_product = avx2 ? panel_product_avx2 : panel_product_generic;
    const std::size_t d = queries.d;
    const std::size_t ldc = member_panels * kMemberPanel;
    out.resize(queries.padded_rows() * ldc);
    if (d == 0) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    const std::size_t blocks = (d + kDepthBlock - 1) / kDepthBlock;
    const std::size_t block_depth = (d + blocks - 1) / blocks;
    for (std::size_t k0 = 0; k0 < d; k0 += block_depth) {
        const std::size_t depth = std::min(block_depth, d - k0);
        for (std::size_t mp = 0; mp < member_panels; ++mp) {
            const float* b = member_panel(mp, k0, depth);
            for (std::size_t qp = 0; qp < queries.panels(); ++qp) {
                const float* a = queries.values.data() + (qp * d + k0) * kQueryPanel;
                panel_product(a, b, depth, out.data() + qp * kQueryPanel * ldc + mp * kMemberPanel,
                              ldc, k0 > 0);
            }
        }
    }
}

}  // namespace

void inner_products(const PackedRows& queries, std::span<const float* const> member_panels,
                    std::vector<float>& out) {
    blocked_products(queries, member_panels.size(), out,
                     [&](std::size_t mp, std::size_t k0, std::size_t) {
                         return member_panels[mp] + k0 * kMemberPanel;
                     });
}

void inner_products_with_rows(const PackedRows& queries, std::span<const float* const> member_rows,
                              std::vector<float>& out, const float* member_origin) {
    static const auto pack_share = simd_allows_avx2() ? pack_share_avx2 : pack_share_generic;
    static constexpr float kZeros[kDepthBlock] = {};
    alignas(64) float panel[kMemberPanel * kDepthBlock];
    const float* rows[kMemberPanel];
    const float* origins[kMemberPanel];
    blocked_products(queries, member_rows.size() / kMemberPanel, out,
                     [&](std::size_t mp, std::size_t k0, std::size_t depth) {
                         const float* const* members = member_rows.data() + mp * kMemberPanel;
                         for (std::size_t r = 0; r < kMemberPanel; ++r) {
                             const bool row = members[r] != nullptr;
                             rows[r] = row ? members[r] + k0 : kZeros;
                             origins[r] = row && member_origin ? member_origin + k0 : kZeros;
                         }
                         pack_share(rows, origins, depth, panel);
                         return static_cast<const float*>(panel);
                     });
}

void inner_products(const PackedRows& queries, const PackedRows& members, std::vector<float>& out) {
    std::vector<const float*> panels(members.panels());
    for (std::size_t p = 0; p < panels.size(); ++p) {
        panels[p] = members.values.data() + p * members.d * kMemberPanel;
    }
    inner_products(queries, panels, out);
}

namespace {

// Units (element pairs) of a row taken per pass over the panels: a member panel's share (16 KiB)
// stays in the first-level cache while every query panel runs against it, and the queries' share
// (at most 384 rows, 384 KiB) in the second level.
constexpr std::size_t kDepthUnits = 256;
constexpr float kLargestStep = kQuantizedNorm;

// How a row of squared norm `squared_norm` is quantized: elements are multiplied by `scale`, and
// a product of two rows' integers is worth the product of their `unit`s. A row of norm 0 (or one
// whose norm is not finite) quantizes to zeros.
struct RowScale {
    float scale;
    float unit;
};
RowScale row_scale(float squared_norm) {
    const float norm = std::sqrt(squared_norm);
    if (!(norm > 0.0f) || !std::isfinite(norm)) return {0.0f, 0.0f};
    return {kQuantizedNorm / norm, norm / kQuantizedNorm};
}

// One element: x · scale limited to ±kLargestStep (a NaN to −kLargestStep), rounded to the nearest
// integer, ties to even, as the vector path computes it. Adding and taking away 1.5 · 2^23 rounds
// so for every |v| < 2^22 (the sum's last bit is worth 1).
std::int32_t quantize(float x, float scale) {
    constexpr float kRounder = 12582912.0f;
    float v = x * scale;
    v = !(v >= -kLargestStep) ? -kLargestStep : v;
    v = v > kLargestStep ? kLargestStep : v;
    return static_cast<std::int32_t>((v + kRounder) - kRounder);
}

std::uint32_t pair_unit(std::int32_t low, std::int32_t high) {
    return (static_cast<std::uint32_t>(high) << 16) | (static_cast<std::uint32_t>(low) & 0xffffu);
}

// Unit p of `row` (elements 2p and 2p + 1, the latter 0 past d).
std::uint32_t row_unit(const float* row, std::size_t d, std::size_t p, float scale) {
    const std::size_t k = 2 * p;
    return pair_unit(quantize(row[k], scale), k + 1 < d ? quantize(row[k + 1], scale) : 0);
}

// The same for the offset row − origin.
std::uint32_t offset_unit(const float* row, const float* origin, std::size_t d, std::size_t p,
                          float scale) {
    const std::size_t k = 2 * p;
    return pair_unit(quantize(row[k] - origin[k], scale),
                     k + 1 < d ? quantize(row[k + 1] - origin[k + 1], scale) : 0);
}

// panel[p · 16 + r] = unit p0 + p of rows[r] − origin (d elements, all zero when null)
// quantized with scales[r], for p < count and r < 16 (a null row: zeros): one member panel's
// share of a depth block.
void pack_quantized_share_generic(const float* const* rows, const float* origin,
                                  const float* scales, std::size_t d, std::size_t p0,
                                  std::size_t count, std::uint32_t* panel) {
    for (std::size_t r = 0; r < kMemberPanel; ++r) {
        for (std::size_t p = 0; p < count; ++p) {
            panel[p * kMemberPanel + r] = rows[r] == nullptr ? 0u
                                          : origin == nullptr
                                              ? row_unit(rows[r], d, p0 + p, scales[r])
                                              : offset_unit(rows[r], origin, d, p0 + p, scales[r]);
        }
    }
}

// Sixteen values, eight in each of a and b, quantized as quantize() does (max(v, low) answers
// low for a NaN), as eight units.
__attribute__((target("avx2"), always_inline)) inline __m256 quantize_sixteen_values(
    __m256 a, __m256 b, __m256 factor) {
    const __m256 low = _mm256_set1_ps(-kLargestStep);
    const __m256 high = _mm256_set1_ps(kLargestStep);
    const __m256 v0 = _mm256_mul_ps(a, factor);
    const __m256 v1 = _mm256_mul_ps(b, factor);
    const __m256i q0 = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v0, low), high));
    const __m256i q1 = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(v1, low), high));
    const __m256i packed = _mm256_packs_epi32(q0, q1);  // lanes 0–3, 8–11 | 4–7, 12–15
    return _mm256_castsi256_ps(_mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
}

// Sixteen elements from `at`, as eight units.
__attribute__((target("avx2"), always_inline)) inline __m256 quantize_sixteen(const float* at,
                                                                              __m256 factor) {
    return quantize_sixteen_values(_mm256_loadu_ps(at), _mm256_loadu_ps(at + 8), factor);
}

// Sixteen elements from `at` less those from `origin`, as eight units.
__attribute__((target("avx2"), always_inline)) inline __m256 quantize_sixteen_offsets(
    const float* at, const float* origin, __m256 factor) {
    return quantize_sixteen_values(
        _mm256_sub_ps(_mm256_loadu_ps(at), _mm256_loadu_ps(origin)),
        _mm256_sub_ps(_mm256_loadu_ps(at + 8), _mm256_loadu_ps(origin + 8)), factor);
}

// The same, eight units of eight rows at a time, quantized and transposed in registers: the
// sixteen rows, which lie anywhere in the data, are read side by side, so that their cache
// misses overlap. With kOffsets each row less `origin`, else the rows themselves.
template <bool kOffsets>
__attribute__((target("avx2"))) void pack_quantized_share_avx2_of(
    const float* const* rows, const float* origin, const float* scales, std::size_t d,
    std::size_t p0, std::size_t count, std::uint32_t* panel) {
    static constexpr float kZeros[16] = {};
    const float* starts[kMemberPanel];
    __m256 factors[kMemberPanel];
    for (std::size_t r = 0; r < kMemberPanel; ++r) {
        starts[r] = rows[r] != nullptr ? rows[r] + 2 * p0 : kZeros;
        factors[r] = _mm256_set1_ps(rows[r] != nullptr ? scales[r] : 0.0f);
    }
    float* out = reinterpret_cast<float*>(panel);
    std::size_t p = 0;
    for (; p + 8 <= count && 2 * (p0 + p + 8) <= d; p += 8) {
        for (std::size_t half = 0; half < kMemberPanel; half += 8) {
            __m256 units[8];
            for (std::size_t i = 0; i < 8; ++i) {
                const std::size_t r = half + i;
                if (rows[r] == nullptr) {
                    units[i] = quantize_sixteen(kZeros, factors[r]);
                } else if constexpr (kOffsets) {
                    units[i] = quantize_sixteen_offsets(starts[r] + 2 * p, origin + 2 * (p0 + p),
                                                        factors[r]);
                } else {
                    units[i] = quantize_sixteen(starts[r] + 2 * p, factors[r]);
                }
            }
            store_transposed(units, out + p * kMemberPanel + half);
        }
    }
    if (p < count) {
        pack_quantized_share_generic(rows, origin, scales, d, p0 + p, count - p,
                                     panel + p * kMemberPanel);
    }
}

void pack_quantized_share_avx2(const float* const* rows, const float* origin, const float* scales,
                               std::size_t d, std::size_t p0, std::size_t count,
                               std::uint32_t* panel) {
    if (origin == nullptr) {
        pack_quantized_share_avx2_of<false>(rows, origin, scales, d, p0, count, panel);
    } else {
        pack_quantized_share_avx2_of<true>(rows, origin, scales, d, p0, count, panel);
    }
}

// What a product block does with the sums it holds: start from zero or from the 32-bit sums in
// c, and leave 32-bit sums in c or, after the last depth block, the scaled products.
struct BlockStep {
    bool accumulate;
    const float* query_units;   // the panel's kQueryPanel units when this is the last block
    const float* member_units;  // the panel's kMemberPanel units
};

// One query unit against sixteen member units: the sums of the halves' products added to the
// row's two accumulators (inlined, so that they stay in registers).
__attribute__((target("avx2"), always_inline)) inline void add_unit_products(
    std::uint32_t unit, __m256i low_members, __m256i high_members, __m256i& low, __m256i& high) {
    const __m256i x = _mm256_set1_epi32(static_cast<int>(unit));
    low = _mm256_add_epi32(low, _mm256_madd_epi16(x, low_members));
    high = _mm256_add_epi32(high, _mm256_madd_epi16(x, high_members));
}

// c[r · ldc + m] (+)= Σ_p a[p · 6 + r] ⊙ b[p · 16 + m] for a 6 × 16 block, where ⊙ is the sum of
// the products of the two units' halves; the sums wrap as 32-bit integers (they never need to).
__attribute__((target("avx2"))) void quantized_product_avx2(const std::uint32_t* a,
                                                            const std::uint32_t* b,
                                                            std::size_t pairs, float* c,
                                                            std::size_t ldc, BlockStep step) {
    __m256i c00 = _mm256_setzero_si256(), c01 = _mm256_setzero_si256();
    __m256i c10 = _mm256_setzero_si256(), c11 = _mm256_setzero_si256();
    __m256i c20 = _mm256_setzero_si256(), c21 = _mm256_setzero_si256();
    __m256i c30 = _mm256_setzero_si256(), c31 = _mm256_setzero_si256();
    __m256i c40 = _mm256_setzero_si256(), c41 = _mm256_setzero_si256();
    __m256i c50 = _mm256_setzero_si256(), c51 = _mm256_setzero_si256();
    for (std::size_t p = 0; p < pairs; ++p, a += kQueryPanel, b += kMemberPanel) {
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 8));
        add_unit_products(a[0], b0, b1, c00, c01);
        add_unit_products(a[1], b0, b1, c10, c11);
        add_unit_products(a[2], b0, b1, c20, c21);
        add_unit_products(a[3], b0, b1, c30, c31);
        add_unit_products(a[4], b0, b1, c40, c41);
        add_unit_products(a[5], b0, b1, c50, c51);
    }
    const __m256i rows[kQueryPanel][2] = {{c00, c01}, {c10, c11}, {c20, c21},
                                          {c30, c31}, {c40, c41}, {c50, c51}};
    for (std::size_t r = 0; r < kQueryPanel; ++r, c += ldc) {
        __m256i low = rows[r][0];
        __m256i high = rows[r][1];
        if (step.accumulate) {
            low = _mm256_add_epi32(low, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c)));
            high =
                _mm256_add_epi32(high, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + 8)));
        }
        if (step.query_units == nullptr) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(c), low);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(c + 8), high);
            continue;
        }
        const __m256 unit = _mm256_set1_ps(step.query_units[r]);
        const __m256 scale_low = _mm256_mul_ps(unit, _mm256_loadu_ps(step.member_units));
        const __m256 scale_high = _mm256_mul_ps(unit, _mm256_loadu_ps(step.member_units + 8));
        _mm256_storeu_ps(c, _mm256_mul_ps(_mm256_cvtepi32_ps(low), scale_low));
        _mm256_storeu_ps(c + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(high), scale_high));
    }
}

// The same block on the x86-64 baseline: the same integers (wrapping sums, which never wrap), the
// same conversion and scaling.
void quantized_product_generic(const std::uint32_t* a, const std::uint32_t* b, std::size_t pairs,
                               float* c, std::size_t ldc, BlockStep step) {
    auto half = [](std::uint32_t unit, int h) {
        return static_cast<std::int32_t>(static_cast<std::int16_t>(unit >> (16 * h)));
    };
    for (std::size_t r = 0; r < kQueryPanel; ++r, c += ldc) {
        std::uint32_t sums[kMemberPanel] = {};
        for (std::size_t p = 0; p < pairs; ++p) {
            const std::uint32_t x = a[p * kQueryPanel + r];
            const std::int32_t x0 = half(x, 0), x1 = half(x, 1);
            const std::uint32_t* row = b + p * kMemberPanel;
            for (std::size_t m = 0; m < kMemberPanel; ++m) {
                // Each product is below 2^30 in magnitude and their sum below 2^31.
                sums[m] += static_cast<std::uint32_t>(x0 * half(row[m], 0) + x1 * half(row[m], 1));
            }
        }
        for (std::size_t m = 0; m < kMemberPanel; ++m) {
            if (step.accumulate) {
                std::uint32_t before;
                std::memcpy(&before, c + m, sizeof before);
                sums[m] += before;
            }
            if (step.query_units == nullptr) {
                std::memcpy(c + m, &sums[m], sizeof sums[m]);
            } else {
                const float scale = step.query_units[r] * step.member_units[m];
                c[m] = static_cast<float>(static_cast<std::int32_t>(sums[m])) * scale;
            }
        }
    }
}

// Units [0, pairs) of `row` into panel[p · kQueryPanel].
void quantize_query_generic(const float* row, std::size_t d, std::size_t pairs, float scale,
                            std::uint32_t* panel) {
    for (std::size_t p = 0; p < pairs; ++p) panel[p * kQueryPanel] = row_unit(row, d, p, scale);
}

__attribute__((target("avx2"))) void quantize_query_avx2(const float* row, std::size_t d,
                                                         std::size_t pairs, float scale,
                                                         std::uint32_t* panel) {
    const __m256 factor = _mm256_set1_ps(scale);
    alignas(32) std::uint32_t units[8];
    std::size_t p = 0;
    for (; 2 * (p + 8) <= d; p += 8) {
        _mm256_store_ps(reinterpret_cast<float*>(units), quantize_sixteen(row + 2 * p, factor));
        for (std::size_t u = 0; u < 8; ++u) panel[(p + u) * kQueryPanel] = units[u];
    }
    for (; p < pairs; ++p) panel[p * kQueryPanel] = row_unit(row, d, p, scale);
}

}  // namespace

void quantize_rows_at(const float* base, std::span<const std::uint32_t> positions,
                      std::span<const float> squared_norms, std::size_t d, QuantizedRows& out) {
    static const auto quantize_query =
        simd_allows_avx2() ? quantize_query_avx2 : quantize_query_generic;
    out.rows = positions.size();
    out.d = d;
    out.pairs = (d + 1) / 2;
    out.values.assign(out.panels() * out.pairs * kQueryPanel, 0u);
    out.units.assign(out.padded_rows(), 0.0f);
    for (std::size_t i = 0; i < positions.size(); ++i) {
        const float* row = base + std::size_t{positions[i]} * d;
        const RowScale scale = row_scale(squared_norms[i]);
        out.units[i] = scale.unit;
        std::uint32_t* panel =
            out.values.data() + (i / kQueryPanel) * out.pairs * kQueryPanel + i % kQueryPanel;
        quantize_query(row, d, out.pairs, scale.scale, panel);
    }
}

void quantized_products_with_rows(const QuantizedRows& queries,
                                  std::span<const float* const> member_rows,
                                  std::span<const float> member_squared_norms,
                                  std::vector<float>& out, const float* member_origin) {
    static const bool avx2 = simd_allows_avx2();
    const auto product = avx2 ? quantized_product_avx2 : quantized_product_generic;
    const auto pack_share = avx2 ? pack_quantized_share_avx2 : pack_quantized_share_generic;
    const std::size_t ldc = member_rows.size();
    const std::size_t member_panels = ldc / kMemberPanel;
    out.resize(queries.padded_rows() * ldc);
    if (queries.pairs == 0) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    std::vector<float> scales(ldc), units(ldc);
    for (std::size_t m = 0; m < ldc; ++m) {
        const RowScale scale =
            member_rows[m] != nullptr ? row_scale(member_squared_norms[m]) : RowScale{0.0f, 0.0f};
        scales[m] = scale.scale;
        units[m] = scale.unit;
    }
    alignas(64) std::uint32_t panel[kMemberPanel * kDepthUnits];
    const std::size_t d = queries.d;
    const std::size_t blocks = (queries.pairs + kDepthUnits - 1) / kDepthUnits;
    const std::size_t block_units = (queries.pairs + blocks - 1) / blocks;
    for (std::size_t p0 = 0; p0 < queries.pairs; p0 += block_units) {
        const std::size_t count = std::min(block_units, queries.pairs - p0);
        const bool last = p0 + count == queries.pairs;
        for (std::size_t mp = 0; mp < member_panels; ++mp) {
            const std::size_t m0 = mp * kMemberPanel;
            pack_share(member_rows.data() + m0, member_origin, scales.data() + m0, d, p0, count,
                       panel);
            for (std::size_t qp = 0; qp < queries.panels(); ++qp) {
                const std::uint32_t* a =
                    queries.values.data() + (qp * queries.pairs + p0) * kQueryPanel;
                const BlockStep step{p0 > 0,
                                     last ? queries.units.data() + qp * kQueryPanel : nullptr,
                                     units.data() + mp * kMemberPanel};
                product(a, panel, count, out.data() + qp * kQueryPanel * ldc + mp * kMemberPanel,
                        ldc, step);
            }
        }
    }
}

namespace {

// Four rows against one query: each 16-element piece of a row is widened to 16 bits and
// multiplied pairwise into 32-bit sums (vpmaddwd, exact: |127 · 32767| · 2 < 2³¹).
__attribute__((target("avx2"))) inline __m256i widened_product(const std::int8_t* codes,
                                                               __m256i query) {
    const __m256i wide =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes)));
    return _mm256_madd_epi16(wide, query);
}

__attribute__((target("avx2"))) void code_products_avx2(const std::int8_t* codes, std::size_t count,
                                                        std::size_t stride,
                                                        const std::int16_t* query,
                                                        std::int32_t* out) {
    // Four rows read side by side are four interleaved streams, which the hardware prefetchers
    // follow poorly: from memory the kernel read 21 GB/s against 41 GB/s for a plain read of the
    // same bytes (AMD Zen 5). So each step asks for one line of the four rows sixteen rows
    // ahead: a group's stride / 16 steps cover its 4 · stride bytes, one 64-byte line each.
    // (A prefetch never faults: the addresses past the end of the codes, taken as integers, cost
    // nothing but the ask.)
    constexpr std::size_t kAheadRows = 16;
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const std::int8_t* row = codes + r * stride;
        const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(row) + kAheadRows * stride;
        __m256i s0 = _mm256_setzero_si256(), s1 = _mm256_setzero_si256();
        __m256i s2 = _mm256_setzero_si256(), s3 = _mm256_setzero_si256();
        for (std::size_t k = 0; k < stride; k += 16) {
            _mm_prefetch(reinterpret_cast<const char*>(ahead + 4 * k), _MM_HINT_T0);
            const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + k));
            s0 = _mm256_add_epi32(s0, widened_product(row + k, q));
            s1 = _mm256_add_epi32(s1, widened_product(row + stride + k, q));
            s2 = _mm256_add_epi32(s2, widened_product(row + 2 * stride + k, q));
            s3 = _mm256_add_epi32(s3, widened_product(row + 3 * stride + k, q));
        }
        // Pairwise sums of the four rows' lanes, then the two halves: out[r, r + 4).
        const __m256i pairs =
            _mm256_hadd_epi32(_mm256_hadd_epi32(s0, s1), _mm256_hadd_epi32(s2, s3));
        const __m128i sums =
            _mm_add_epi32(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r), sums);
    }
    for (; r < count; ++r) {
        const std::int8_t* row = codes + r * stride;
        __m256i s = _mm256_setzero_si256();
        for (std::size_t k = 0; k < stride; k += 16) {
            s = _mm256_add_epi32(
                s, widened_product(
                       row + k, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(query + k))));
        }
        const __m128i half =
            _mm_add_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
        const __m128i quarter = _mm_add_epi32(half, _mm_shuffle_epi32(half, 0x4E));
        out[r] = _mm_cvtsi128_si32(_mm_add_epi32(quarter, _mm_shuffle_epi32(quarter, 0xB1)));
    }
}

void code_products_generic(const std::int8_t* codes, std::size_t count, std::size_t stride,
                           const std::int16_t* query, std::int32_t* out) {
    for (std::size_t r = 0; r < count; ++r) {
        const std::int8_t* row = codes + r * stride;
        std::int32_t sum = 0;
        for (std::size_t k = 0; k < stride; ++k)
            sum += std::int32_t{row[k]} * std::int32_t{query[k]};
        out[r] = sum;
    }
}

}  // namespace

void code_products(const std::int8_t* codes, std::size_t count, std::size_t stride,
                   const std::int16_t* query, std::int32_t* out) noexcept {
    static const bool avx2 = simd_allows_avx2();
    if (avx2) {
        code_products_avx2(codes, count, stride, query, out);
    } else {
        code_products_generic(codes, count, stride, query, out);
    }
}

}  // namespace vk
