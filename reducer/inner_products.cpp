#include "reducer/inner_products.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "simd.hpp"

namespace vk::reducer {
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

// panel[k · 16 + r] = rows[r][k] for first ≤ k < depth and r < 16, one element at a time.
void pack_share_from(const float* const* rows, std::size_t first, std::size_t depth, float* panel) {
    for (std::size_t k = first; k < depth; ++k) {
        for (std::size_t r = 0; r < kMemberPanel; ++r) panel[k * kMemberPanel + r] = rows[r][k];
    }
}

void pack_share_generic(const float* const* rows, std::size_t depth, float* panel) {
    pack_share_from(rows, 0, depth, panel);
}

// Elements [k, k + 8) of the eight rows rows[0, 8) become eight runs of eight, at out + j · 16
// for element k + j.
__attribute__((target("avx2"))) inline void transpose_eight(const float* const* rows, std::size_t k,
                                                            float* out) {
    __m256 r[8];
    for (std::size_t i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(rows[i] + k);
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

// panel[k · 16 + r] = rows[r][k] for k < depth and r < 16: one member panel's share of a depth
// block, laid out as pack_rows lays it out.
__attribute__((target("avx2"))) void pack_share_avx2(const float* const* rows, std::size_t depth,
                                                     float* panel) {
    std::size_t k = 0;
    for (; k + 8 <= depth; k += 8) {
        transpose_eight(rows, k, panel + k * kMemberPanel);
        transpose_eight(rows + 8, k, panel + k * kMemberPanel + 8);
    }
    pack_share_from(rows, k, depth, panel);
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
                              std::vector<float>& out) {
    static const auto pack_share = simd_allows_avx2() ? pack_share_avx2 : pack_share_generic;
    static constexpr float kZeros[kDepthBlock] = {};
    alignas(64) float panel[kMemberPanel * kDepthBlock];
    const float* rows[kMemberPanel];
    blocked_products(queries, member_rows.size() / kMemberPanel, out,
                     [&](std::size_t mp, std::size_t k0, std::size_t depth) {
                         const float* const* members = member_rows.data() + mp * kMemberPanel;
                         for (std::size_t r = 0; r < kMemberPanel; ++r) {
                             rows[r] = members[r] != nullptr ? members[r] + k0 : kZeros;
                         }
                         pack_share(rows, depth, panel);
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

}  // namespace vk::reducer
