#include "reducer/optimization.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <span>
#include <utility>

#include "failure.hpp"
#include "reducer/memory.hpp"
#include "reducer/parallel.hpp"
#include "reducer/random.hpp"
#include "simd.hpp"

namespace vk::reducer {
namespace {

// The pairs touching each point of a block, as the other ends: point p's are
// others[offsets[p] .. offsets[p + 1]), first those where p is the first end, in list order,
// then those where p is the second end, in list order. Pairs whose ends coincide are left out.
struct Incidence {
    std::vector<std::size_t> offsets;
    std::vector<std::uint32_t> others;
};

constexpr std::size_t kPartnerBlock = std::size_t{1} << 14;
constexpr std::size_t kMaxOwnerBlock = std::size_t{1} << 14;
constexpr std::size_t kMinOwnerBlock = 1024;
constexpr std::size_t kOwnerBlocksWanted = 16;
constexpr std::size_t kMaxBlock = std::size_t{1} << 16;

// Below this many pair ends per iteration (about a millisecond of work) the iterations run on
// the calling thread: each needs all workers to meet at its end, and on a busy machine a
// worker waiting for a processor delays every one of the 450 meetings by far more than the
// work it would share.
constexpr std::size_t kParallelEnds = std::size_t{1} << 20;

// The signed numerator and the offset of each kind's force a = numerator / (offset + D)².
// A far pair's numerator is negated, which gives exactly the bits of subtracting its force.
struct KindForce {
    float numerator;
    float offset;
};
using Forces = std::array<KindForce, kPairKinds>;

Forces kind_forces(const PhaseWeights& w) {
    return {KindForce{w.neighbor * 20.0f, 10.0f}, KindForce{w.mid_near * 20000.0f, 10000.0f},
            KindForce{-(w.far * 2.0f), 1.0f}};
}

constexpr std::uint32_t owner_offset(std::uint32_t entry) {
    return entry & 0xFFFFu;
}
constexpr std::uint32_t partner_offset(std::uint32_t entry) {
    return entry >> 16;
}

// One term: the force between owner point `own` and partner point `other` added to the owner's
// sum `g`. The vector kernel computes each lane with the same operations in the same order.
[[gnu::always_inline]] inline void add_term(const float* own, const float* other, float* g,
                                            float numerator, float offset) {
    const float dx = own[0] - other[0];
    const float dy = own[1] - other[1];
    const float distance = 1.0f + (dx * dx + dy * dy);
    const float base = offset + distance;
    const float a = numerator / (base * base);
    g[0] += a * dx;
    g[1] += a * dy;
}

// The terms of `count` entries, in order, into `sums` (two per owner point).
void add_segment_generic(const std::uint32_t* entries, std::size_t count, const float* owners,
                         const float* partners, float* sums, KindForce force) {
    for (std::size_t e = 0; e < count; ++e) {
        const std::uint32_t i = owner_offset(entries[e]);
        add_term(owners + 2 * i, partners + 2 * partner_offset(entries[e]), sums + 2 * i,
                 force.numerator, force.offset);
    }
}

// An entry's two halves, read in place: the owner offset is the first 16-bit half of each
// 32-bit entry, the partner offset the second (the processor is little-endian).
typedef std::uint16_t EntryHalf __attribute__((may_alias));
static_assert(std::endian::native == std::endian::little);

// (x, y) of eight points as x lanes and y lanes, point l at base + 2·at[2·l], from one 64-bit
// load each: cheaper than two gathers on processors whose gathers are microcoded.
__attribute__((target("avx2"), always_inline)) inline void load_points(const float* base,
                                                                       const EntryHalf* at,
                                                                       __m256& x, __m256& y) {
    auto point = [base, at](int l) {
        return _mm_castsi128_ps(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + 2 * std::size_t{at[2 * l]})));
    };
    const __m128 p01 = _mm_movelh_ps(point(0), point(1));
    const __m128 p23 = _mm_movelh_ps(point(2), point(3));
    const __m128 p45 = _mm_movelh_ps(point(4), point(5));
    const __m128 p67 = _mm_movelh_ps(point(6), point(7));
    // low = x0 y0 x1 y1 | x4 y4 x5 y5, high = x2 y2 x3 y3 | x6 y6 x7 y7
    const __m256 low = _mm256_insertf128_ps(_mm256_castps128_ps256(p01), p45, 1);
    const __m256 high = _mm256_insertf128_ps(_mm256_castps128_ps256(p23), p67, 1);
    x = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
    y = _mm256_shuffle_ps(low, high, _MM_SHUFFLE(3, 1, 3, 1));
}

// Adds the (x, y) pair in the low half of `term` to the two sums at `g`.
__attribute__((target("avx2"), always_inline)) inline void add_pair(float* g, __m128 term) {
    const __m128 sum =
        _mm_add_ps(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(g))), term);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(g), _mm_castps_si128(sum));
}

// The same terms eight at a time; the sums take them one by one in entry order, so two
// entries of one point in the same eight add up as the generic kernel adds them.
__attribute__((target("avx2"))) void add_segment_avx2(const std::uint32_t* entries,
                                                      std::size_t count, const float* owners,
                                                      const float* partners, float* sums,
                                                      KindForce force) {
    const std::size_t full = count - count % 8;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 shift = _mm256_set1_ps(force.offset);
    const __m256 scale = _mm256_set1_ps(force.numerator);
    const auto* halves = reinterpret_cast<const EntryHalf*>(entries);
    for (std::size_t e = 0; e < full; e += 8) {
        const EntryHalf* own = halves + 2 * e;
        __m256 ox, oy, px, py;
        load_points(owners, own, ox, oy);
        load_points(partners, own + 1, px, py);
        const __m256 dx = _mm256_sub_ps(ox, px);
        const __m256 dy = _mm256_sub_ps(oy, py);
        const __m256 squared = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
        const __m256 base = _mm256_add_ps(shift, _mm256_add_ps(one, squared));
        const __m256 a = _mm256_div_ps(scale, _mm256_mul_ps(base, base));
        const __m256 fx = _mm256_mul_ps(a, dx);
        const __m256 fy = _mm256_mul_ps(a, dy);
        // low = fx0 fy0 fx1 fy1 | fx4 fy4 fx5 fy5, high = fx2 fy2 fx3 fy3 | fx6 fy6 fx7 fy7
        const __m256 low = _mm256_unpacklo_ps(fx, fy);
        const __m256 high = _mm256_unpackhi_ps(fx, fy);
        const __m128 t01 = _mm256_castps256_ps128(low);
        const __m128 t23 = _mm256_castps256_ps128(high);
        const __m128 t45 = _mm256_extractf128_ps(low, 1);
        const __m128 t67 = _mm256_extractf128_ps(high, 1);
        add_pair(sums + 2 * std::size_t{own[0]}, t01);
        add_pair(sums + 2 * std::size_t{own[2]}, _mm_movehl_ps(t01, t01));
        add_pair(sums + 2 * std::size_t{own[4]}, t23);
        add_pair(sums + 2 * std::size_t{own[6]}, _mm_movehl_ps(t23, t23));
        add_pair(sums + 2 * std::size_t{own[8]}, t45);
        add_pair(sums + 2 * std::size_t{own[10]}, _mm_movehl_ps(t45, t45));
        add_pair(sums + 2 * std::size_t{own[12]}, t67);
        add_pair(sums + 2 * std::size_t{own[14]}, _mm_movehl_ps(t67, t67));
    }
    add_segment_generic(entries + full, count - full, owners, partners, sums, force);
}

// The rows [first, last) of owner block o.
struct BlockRows {
    std::size_t first;
    std::size_t last;
};
BlockRows owner_rows(const PairTiles& tiles, std::size_t o) {
    const std::size_t first = o * tiles.shape.owner_block;
    return {first, std::min(tiles.rows, first + tiles.shape.owner_block)};
}

// The gradient of owner block o into `sums` (two per point of the block, overwritten).
void owner_gradient(const PairTiles& tiles, std::size_t o, const float* layout,
                    const Forces& forces, bool use_avx2, float* sums) {
    const auto [first, last] = owner_rows(tiles, o);
    std::fill(sums, sums + 2 * (last - first), 0.0f);
    const float* owners = layout + 2 * first;
    for (std::size_t b = 0; b < tiles.partner_blocks; ++b) {
        const float* partners = layout + 2 * b * tiles.shape.partner_block;
        for (std::size_t k = 0; k < kPairKinds; ++k) {
            if (forces[k].numerator == 0.0f) continue;
            const std::vector<std::size_t>& segment = tiles.segments[o][k];
            const std::uint32_t* entries = tiles.entries[o][k].data() + segment[b];
            const std::size_t count = segment[b + 1] - segment[b];
            if (use_avx2) {
                add_segment_avx2(entries, count, owners, partners, sums, forces[k]);
            } else {
                add_segment_generic(entries, count, owners, partners, sums, forces[k]);
            }
        }
    }
}

bool avx2_allowed(bool allow_avx2) {
    return allow_avx2 && simd_allows_avx2();
}

std::size_t block_count(std::size_t rows, std::size_t block) {
    return (rows + block - 1) / block;
}

// Owner block o's entries of one kind, from the incidence of the block's points (point
// first + p of the block is point p of `links`): each point's other ends grouped by partner
// block, the r-th entry of every point of the block before the (r+1)-th.
void fill_owner_tiles(const Incidence& links, const PairTiles& tiles, std::size_t o,
                      std::vector<std::uint32_t>& entries, std::vector<std::size_t>& segments) {
    const auto [first, last] = owner_rows(tiles, o);
    const int shift = std::countr_zero(tiles.shape.partner_block);
    // slots[b][r]: how many points of the block have an r-th entry in partner block b, then
    // where the next of them goes.
    std::vector<std::vector<std::size_t>> slots(tiles.partner_blocks);
    std::vector<std::uint32_t> seen(tiles.partner_blocks, 0);
    auto visit = [&](auto&& place) {
        for (std::size_t i = first; i < last; ++i) {
            const std::uint32_t* others = links.others.data() + links.offsets[i - first];
            const std::size_t count = links.offsets[i - first + 1] - links.offsets[i - first];
            for (std::size_t e = 0; e < count; ++e) {
                const std::size_t b = others[e] >> shift;
                place(i, others[e], b, seen[b]++);
            }
            for (std::size_t e = 0; e < count; ++e) seen[others[e] >> shift] = 0;
        }
    };
    visit([&](std::size_t, std::uint32_t, std::size_t b, std::size_t r) {
        if (r == slots[b].size()) slots[b].push_back(0);
        ++slots[b][r];
    });
    segments.assign(tiles.partner_blocks + 1, 0);
    std::size_t position = 0;
    for (std::size_t b = 0; b < tiles.partner_blocks; ++b) {
        segments[b] = position;
        for (std::size_t& slot : slots[b]) position += std::exchange(slot, position);
    }
    segments[tiles.partner_blocks] = position;
    entries.resize(position);
    visit([&](std::size_t i, std::uint32_t j, std::size_t b, std::size_t r) {
        entries[slots[b][r]++] = static_cast<std::uint32_t>(i - first) |
                                 static_cast<std::uint32_t>(j - (b << shift)) << 16;
    });
}

// One end of a pair as the block of its owner point sees it: the other end, and the owner's
// offset in the block with kSecondEnd set when the owner is the pair's second end.
struct OwnedEnd {
    std::uint32_t other;
    std::uint32_t owner;
};
constexpr std::uint32_t kSecondEnd = std::uint32_t{1} << 16;

// The incidence of the `points` points of one block from its ends in list order: each point's
// ends as first end, then as second end, each in list order.
void block_incidence(std::span<const OwnedEnd> ends, std::size_t points, Incidence& links) {
    links.offsets.assign(points + 1, 0);
    std::vector<std::size_t> own(points, 0);
    for (const OwnedEnd& end : ends) {
        if (end.owner & kSecondEnd) {
            ++links.offsets[(end.owner & 0xFFFFu) + 1];
        } else {
            ++own[end.owner];
        }
    }
    for (std::size_t p = 0; p < points; ++p) links.offsets[p + 1] += links.offsets[p] + own[p];
    std::vector<std::size_t> second(points);
    for (std::size_t p = 0; p < points; ++p) {
        second[p] = links.offsets[p] + own[p];
        own[p] = links.offsets[p];
    }
    links.others.resize(ends.size());
    for (const OwnedEnd& end : ends) {
        std::size_t& cursor = end.owner & kSecondEnd ? second[end.owner & 0xFFFFu] : own[end.owner];
        links.others[cursor++] = end.other;
    }
}

// The tiles of one kind from its pair list. The ends are first sorted by owner block (stable,
// so in list order within a block: a pass over the list that writes one stream per block
// instead of a scattered write per end), a group of blocks at a time to bound the buffer, then
// each block builds its own incidence and tiles.
void add_kind_tiles(const std::vector<Pair>& pairs, std::size_t k, PairTiles& tiles) {
    const std::size_t owner_block = tiles.shape.owner_block;
    const int shift = std::countr_zero(owner_block);
    const std::size_t blocks = tiles.owner_blocks;
    // Parts of the list that count and copy at once; how many depends on the list alone.
    const std::size_t parts = std::clamp<std::size_t>(pairs.size() >> 16, 1, 64);
    auto part_pairs = [&](std::size_t p) {
        return std::span<const Pair>(pairs).subspan(
            part_begin(pairs.size(), parts, p),
            part_begin(pairs.size(), parts, p + 1) - part_begin(pairs.size(), parts, p));
    };
    // counts[p · blocks + o]: ends of part p owned by block o.
    std::vector<std::size_t> counts(parts * blocks, 0);
    parallel_for(0, parts, 1, [&](std::size_t p) {
        std::size_t* own = counts.data() + p * blocks;
        for (const Pair& pair : part_pairs(p)) {
            if (pair.i == pair.j) continue;
            ++own[pair.i >> shift];
            ++own[pair.j >> shift];
        }
    });
    std::vector<std::size_t> block_ends(blocks, 0);
    for (std::size_t p = 0; p < parts; ++p) {
        for (std::size_t o = 0; o < blocks; ++o) block_ends[o] += counts[p * blocks + o];
    }
    const std::size_t all_ends =
        std::accumulate(block_ends.begin(), block_ends.end(), std::size_t{0});
    const std::size_t budget = std::max<std::size_t>(all_ends / 4, std::size_t{1} << 20);
    std::vector<OwnedEnd> ends;
    PerWorker<Incidence> links;
    for (std::size_t group = 0; group < blocks;) {
        // Blocks [group, end) take at most the budget, at least one block.
        std::size_t end = group, size = 0;
        while (end < blocks && (end == group || size + block_ends[end] <= budget)) {
            size += block_ends[end++];
        }
        // Where each part writes each block's ends: blocks in order, parts in order within.
        std::vector<std::size_t> cursor(parts * blocks, 0);
        std::vector<std::size_t> block_start(end - group + 1, 0);
        std::size_t position = 0;
        for (std::size_t o = group; o < end; ++o) {
            block_start[o - group] = position;
            for (std::size_t p = 0; p < parts; ++p) {
                cursor[p * blocks + o] = position;
                position += counts[p * blocks + o];
            }
        }
        block_start[end - group] = position;
        ends.resize(position);
        parallel_for(0, parts, 1, [&](std::size_t p) {
            std::size_t* at = cursor.data() + p * blocks;
            for (const Pair& pair : part_pairs(p)) {
                if (pair.i == pair.j) continue;
                const std::size_t oi = pair.i >> shift, oj = pair.j >> shift;
                if (oi >= group && oi < end) {
                    ends[at[oi]++] = {pair.j,
                                      static_cast<std::uint32_t>(pair.i - oi * owner_block)};
                }
                if (oj >= group && oj < end) {
                    ends[at[oj]++] = {
                        pair.i, static_cast<std::uint32_t>(pair.j - oj * owner_block) | kSecondEnd};
                }
            }
        });
        parallel_for(group, end, 1, [&](std::size_t o) {
            const auto [first, last] = owner_rows(tiles, o);
            Incidence& local = links.local();
            block_incidence(
                std::span<const OwnedEnd>(ends).subspan(
                    block_start[o - group], block_start[o - group + 1] - block_start[o - group]),
                last - first, local);
            fill_owner_tiles(local, tiles, o, tiles.entries[o][k], tiles.segments[o][k]);
        });
        group = end;
    }
}

}  // namespace

PhaseWeights phase_weights(std::size_t t, const std::array<std::size_t, 3>& phases) {
    if (t < phases[0]) {
        const float progress = static_cast<float>(t) / static_cast<float>(phases[0]);
        return {2.0f, 1000.0f * (1.0f - progress) + 3.0f * progress, 1.0f};
    }
    if (t < phases[0] + phases[1]) return {3.0f, 3.0f, 1.0f};
    return {1.0f, 0.0f, 1.0f};
}

Matrix initial_layout(std::size_t rows, std::uint64_t seed) {
    Matrix layout(rows, 2);
    Random random(seed);
    float* values = layout.data();
    for (std::size_t v = 0; v < rows * 2; ++v) values[v] = random.standard_normal();
    return layout;
}

TileShape tile_shape(std::size_t rows, std::size_t owner_block) {
    if (owner_block == 0) {
        owner_block = std::bit_floor(
            std::clamp(block_count(rows, kOwnerBlocksWanted), kMinOwnerBlock, kMaxOwnerBlock));
    }
    return {owner_block, kPartnerBlock};
}

std::size_t PairTiles::entry_count() const {
    std::size_t count = 0;
    for (const auto& kinds : entries) {
        for (const auto& kind : kinds) count += kind.size();
    }
    return count;
}

PairTiles pair_tiles(std::size_t rows, std::vector<Pair> neighbors, std::vector<Pair> mid_near,
                     std::vector<Pair> far, const TileShape& shape) {
    if (!std::has_single_bit(shape.owner_block) || shape.owner_block > kMaxBlock ||
        !std::has_single_bit(shape.partner_block) || shape.partner_block > kMaxBlock) {
        fail_assertion("blocks of a power of two rows, at most 2^16", shape.owner_block,
                       shape.partner_block);
    }
    PairTiles tiles;
    tiles.rows = rows;
    tiles.shape = shape;
    tiles.owner_blocks = block_count(rows, shape.owner_block);
    tiles.partner_blocks = block_count(rows, shape.partner_block);
    tiles.entries.resize(tiles.owner_blocks);
    tiles.segments.resize(tiles.owner_blocks);
    std::vector<Pair>* lists[kPairKinds] = {&neighbors, &mid_near, &far};
    for (std::size_t k = 0; k < kPairKinds; ++k) {
        add_kind_tiles(*lists[k], k, tiles);
        std::vector<Pair>().swap(*lists[k]);
    }
    return tiles;
}

std::vector<float> layout_gradient(const Matrix& layout, const PairTiles& tiles,
                                   const PhaseWeights& w, bool allow_avx2) {
    std::vector<float> gradient(tiles.rows * 2);
    const Forces forces = kind_forces(w);
    const bool use_avx2 = avx2_allowed(allow_avx2);
    parallel_for(0, tiles.owner_blocks, 1, [&](std::size_t o) {
        owner_gradient(tiles, o, layout.data(), forces, use_avx2,
                       gradient.data() + 2 * o * tiles.shape.owner_block);
    });
    return gradient;
}

void optimize_layout(Matrix& layout, std::vector<Pair> neighbors, std::vector<Pair> mid_near,
                     std::vector<Pair> far, const std::array<std::size_t, 3>& phases,
                     float learning_rate, std::size_t owner_block) {
    const std::size_t n = layout.rows();
    const PairTiles tiles = pair_tiles(n, std::move(neighbors), std::move(mid_near), std::move(far),
                                       tile_shape(n, owner_block));

    // Two layouts, read at random by every gradient: the current one and the next.
    std::unique_ptr<float[]> current = random_access_floats(n * 2, 0.0f);
    std::unique_ptr<float[]> updated = random_access_floats(n * 2, 0.0f);
    std::copy_n(layout.data(), n * 2, current.get());
    std::vector<float> first_moment(n * 2, 0.0f);
    std::vector<float> second_moment(n * 2, 0.0f);
    constexpr float kBeta1Complement = 1.0f - 0.9f;
    constexpr float kBeta2Complement = 1.0f - 0.999f;
    const std::size_t iterations = phases[0] + phases[1] + phases[2];
    const bool in_parallel = tiles.entry_count() >= kParallelEnds;
    const bool use_avx2 = avx2_allowed(true);
    PerWorker<std::vector<float>> sums;

    for (std::size_t t = 0; t < iterations; ++t) {
        const Forces forces = kind_forces(phase_weights(t, phases));
        const auto power = static_cast<float>(t + 1);
        const float step = learning_rate * std::sqrt(1.0f - std::pow(0.999f, power)) /
                           (1.0f - std::pow(0.9f, power));
        const float* y = current.get();
        float* next = updated.get();
        // Gradient and Adam step per owner block; the step writes the other layout so that
        // every gradient of an iteration sees the same positions.
        parallel_for(
            0, tiles.owner_blocks, 1,
            [&](std::size_t o) {
                std::vector<float>& g = sums.local();
                g.resize(2 * tiles.shape.owner_block);
                owner_gradient(tiles, o, y, forces, use_avx2, g.data());
                const auto [first, last] = owner_rows(tiles, o);
                for (std::size_t e = 2 * first; e < 2 * last; ++e) {
                    const float gradient = g[e - 2 * first];
                    first_moment[e] += kBeta1Complement * (gradient - first_moment[e]);
                    second_moment[e] += kBeta2Complement * (gradient * gradient - second_moment[e]);
                    next[e] = y[e] - step * first_moment[e] / (std::sqrt(second_moment[e]) + 1e-7f);
                }
            },
            in_parallel);
        std::swap(current, updated);
    }
    std::copy_n(current.get(), n * 2, layout.data());
}

}  // namespace vk::reducer
