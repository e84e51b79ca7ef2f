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

// Partner blocks of at least 2^14 rows (128 KiB of coordinates, which stay in a core's cache
// beside the owner block's coordinates and sums) and at most 2^16, about a sixteenth of the
// points beyond that: every tile then holds a few pairs of each kind per point, over which the
// eight points of a chunk keep their sums in registers.
constexpr std::size_t kMinPartnerBlock = std::size_t{1} << 14;
constexpr std::size_t kPartnerBlocksWanted = 16;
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

// The terms of `count` chunks into `sums` (two per owner point): each lane's point takes its
// terms one by one, in column order.
void add_chunks_generic(const OwnerChunk* chunks, std::size_t count, const std::uint16_t* columns,
                        const float* owners, const float* partners, float* sums, KindForce force) {
    for (std::size_t c = 0; c < count; ++c) {
        const OwnerChunk& chunk = chunks[c];
        for (std::size_t l = 0; l < 8 && chunk.counts[l] > 0; ++l) {
            const std::size_t i = chunk.owners[l];
            const std::uint16_t* slot = columns + chunk.first_column + l;
            for (std::uint32_t r = 0; r < chunk.counts[l]; ++r, slot += 8) {
                add_term(owners + 2 * i, partners + 2 * std::size_t{*slot}, sums + 2 * i,
                         force.numerator, force.offset);
            }
        }
    }
}

// (x, y) of eight points as x lanes and y lanes, point l at base + 2·at[l], from one 64-bit
// load each: cheaper than two gathers on processors whose gathers are microcoded.
__attribute__((target("avx2"), always_inline)) inline void load_points(const float* base,
                                                                       const std::uint16_t* at,
                                                                       __m256& x, __m256& y) {
    auto point = [base, at](int l) {
        return _mm_castsi128_ps(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(base + 2 * std::size_t{at[l]})));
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

// The same terms eight lanes at a time: the lanes' sums stay in registers over the chunk's
// columns, and a lane past its count keeps its sum, so each point adds up its terms as the
// generic kernel adds them.
__attribute__((target("avx2"))) void add_chunks_avx2(const OwnerChunk* chunks, std::size_t count,
                                                     const std::uint16_t* columns,
                                                     const float* owners, const float* partners,
                                                     float* sums, KindForce force) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 shift = _mm256_set1_ps(force.offset);
    const __m256 scale = _mm256_set1_ps(force.numerator);
    for (std::size_t c = 0; c < count; ++c) {
        const OwnerChunk& chunk = chunks[c];
        const __m256i counts =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk.counts.data()));
        __m256 ox, oy, sx, sy;
        load_points(owners, chunk.owners.data(), ox, oy);
        load_points(sums, chunk.owners.data(), sx, sy);
        const std::uint16_t* slot = columns + chunk.first_column;
        for (std::uint32_t r = 0; r < chunk.counts[0]; ++r, slot += 8) {
            __m256 px, py;
            load_points(partners, slot, px, py);
            const __m256 dx = _mm256_sub_ps(ox, px);
            const __m256 dy = _mm256_sub_ps(oy, py);
            const __m256 squared = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
            const __m256 base = _mm256_add_ps(shift, _mm256_add_ps(one, squared));
            const __m256 a = _mm256_div_ps(scale, _mm256_mul_ps(base, base));
            const __m256 live = _mm256_castsi256_ps(
                _mm256_cmpgt_epi32(counts, _mm256_set1_epi32(static_cast<int>(r))));
            sx = _mm256_blendv_ps(sx, _mm256_add_ps(sx, _mm256_mul_ps(a, dx)), live);
            sy = _mm256_blendv_ps(sy, _mm256_add_ps(sy, _mm256_mul_ps(a, dy)), live);
        }
        alignas(32) float xs[8];
        alignas(32) float ys[8];
        _mm256_store_ps(xs, sx);
        _mm256_store_ps(ys, sy);
        for (std::size_t l = 0; l < 8 && chunk.counts[l] > 0; ++l) {
            float* g = sums + 2 * std::size_t{chunk.owners[l]};
            g[0] = xs[l];
            g[1] = ys[l];
        }
    }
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
            const OwnerChunk* chunks = tiles.chunks[o][k].data() + segment[b];
            const std::size_t count = segment[b + 1] - segment[b];
            const std::uint16_t* columns = tiles.columns[o][k].data();
            if (use_avx2) {
                add_chunks_avx2(chunks, count, columns, owners, partners, sums, forces[k]);
            } else {
                add_chunks_generic(chunks, count, columns, owners, partners, sums, forces[k]);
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

// One point's pairs of one kind in one partner block: others[start, start + count) of the
// block's regrouped incidence.
struct PointRun {
    std::uint32_t point;
    std::uint32_t block;
    std::uint32_t start;
    std::uint32_t count;
};

// The runs of every point of a block, points in order, each point's runs by partner block, and
// `grouped`: the block's other ends regrouped so (stable, so each run keeps incidence order).
std::vector<PointRun> point_runs(const Incidence& links, std::size_t points, int shift,
                                 std::size_t partner_blocks, std::vector<std::uint32_t>& grouped) {
    std::vector<PointRun> runs;
    grouped.resize(links.others.size());
    std::vector<std::uint32_t> in_block(partner_blocks, 0);
    std::vector<std::size_t> cursor(partner_blocks, 0);
    std::vector<std::uint32_t> touched;
    for (std::size_t p = 0; p < points; ++p) {
        const std::uint32_t* others = links.others.data() + links.offsets[p];
        const std::size_t count = links.offsets[p + 1] - links.offsets[p];
        touched.clear();
        for (std::size_t e = 0; e < count; ++e) {
            const std::uint32_t b = others[e] >> shift;
            if (in_block[b]++ == 0) touched.push_back(b);
        }
        std::sort(touched.begin(), touched.end());
        std::size_t position = links.offsets[p];
        for (const std::uint32_t b : touched) {
            runs.push_back({static_cast<std::uint32_t>(p), b, static_cast<std::uint32_t>(position),
                            in_block[b]});
            cursor[b] = position;
            position += std::exchange(in_block[b], 0);
        }
        for (std::size_t e = 0; e < count; ++e) grouped[cursor[others[e] >> shift]++] = others[e];
    }
    return runs;
}

// The runs in tile order: by partner block, within a block by falling count, then by point
// (stable counting sorts, by count then by block). tile_begin[b] is where block b's start.
std::vector<PointRun> runs_by_tile(const std::vector<PointRun>& runs, std::size_t partner_blocks,
                                   std::vector<std::size_t>& tile_begin) {
    std::uint32_t most = 0;
    for (const PointRun& run : runs) most = std::max(most, run.count);
    std::vector<std::size_t> at(std::size_t{most} + 2, 0);
    for (const PointRun& run : runs) ++at[most - run.count + 1];
    std::partial_sum(at.begin(), at.end(), at.begin());
    std::vector<PointRun> by_count(runs.size());
    for (const PointRun& run : runs) by_count[at[most - run.count]++] = run;
    tile_begin.assign(partner_blocks + 1, 0);
    for (const PointRun& run : runs) ++tile_begin[run.block + 1];
    std::partial_sum(tile_begin.begin(), tile_begin.end(), tile_begin.begin());
    std::vector<std::size_t> next(tile_begin.begin(), tile_begin.end() - 1);
    std::vector<PointRun> ordered(runs.size());
    for (const PointRun& run : by_count) ordered[next[run.block]++] = run;
    return ordered;
}

// Owner block o's chunks of one kind, from the incidence of the block's points (point
// first + p of the block is point p of `links`).
void fill_owner_chunks(const Incidence& links, const PairTiles& tiles, std::size_t o,
                       std::vector<OwnerChunk>& chunks, std::vector<std::uint16_t>& columns,
                       std::vector<std::size_t>& segments) {
    const auto [first, last] = owner_rows(tiles, o);
    const int shift = std::countr_zero(tiles.shape.partner_block);
    const std::uint32_t offset_mask = static_cast<std::uint32_t>(tiles.shape.partner_block - 1);
    std::vector<std::uint32_t> grouped;
    std::vector<std::size_t> tile_begin;
    const std::vector<PointRun> runs =
        runs_by_tile(point_runs(links, last - first, shift, tiles.partner_blocks, grouped),
                     tiles.partner_blocks, tile_begin);
    // Sizes first, so that both vectors are allocated once, to size.
    std::size_t chunk_count = 0, slot_count = 0;
    for (std::size_t b = 0; b < tiles.partner_blocks; ++b) {
        for (std::size_t at = tile_begin[b]; at < tile_begin[b + 1]; at += 8) {
            ++chunk_count;
            slot_count += 8 * std::size_t{runs[at].count};
        }
    }
    chunks.assign(chunk_count, OwnerChunk{});
    columns.assign(slot_count, 0);
    segments.assign(tiles.partner_blocks + 1, 0);
    std::size_t c = 0, slot = 0;
    for (std::size_t b = 0; b < tiles.partner_blocks; ++b) {
        segments[b] = c;
        for (std::size_t at = tile_begin[b]; at < tile_begin[b + 1]; at += 8, ++c) {
            OwnerChunk& chunk = chunks[c];
            chunk.first_column = static_cast<std::uint32_t>(slot);
            for (std::size_t l = 0; l < 8; ++l) {
                if (at + l >= tile_begin[b + 1]) {
                    chunk.owners[l] = chunk.owners[0];
                    continue;
                }
                const PointRun& run = runs[at + l];
                chunk.owners[l] = static_cast<std::uint16_t>(run.point);
                chunk.counts[l] = run.count;
                for (std::uint32_t r = 0; r < run.count; ++r) {
                    columns[slot + 8 * std::size_t{r} + l] =
                        static_cast<std::uint16_t>(grouped[run.start + r] & offset_mask);
                }
            }
            slot += 8 * std::size_t{runs[at].count};
        }
    }
    segments[tiles.partner_blocks] = c;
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
    tiles.ends += all_ends;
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
            fill_owner_chunks(local, tiles, o, tiles.chunks[o][k], tiles.columns[o][k],
                              tiles.segments[o][k]);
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
    const std::size_t partner_block = std::bit_ceil(
        std::clamp(block_count(rows, kPartnerBlocksWanted), kMinPartnerBlock, kMaxBlock));
    return {owner_block, partner_block};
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
    tiles.chunks.resize(tiles.owner_blocks);
    tiles.columns.resize(tiles.owner_blocks);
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
    const bool in_parallel = tiles.ends >= kParallelEnds;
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
