#include "reducer/optimization.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <span>
#include <unordered_map>
#include <utility>

#include "failure.hpp"
#include "reducer/memory.hpp"
#include "reducer/parallel.hpp"
#include "reducer/random.hpp"
#include "simd.hpp"

namespace vk::reducer {
namespace {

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

// Building the tiles of a kind: at most this many parts of its list counted side by side, and
// at most this many counters of ends per bucket and part in all.
constexpr std::size_t kMaxParts = 16;
constexpr std::size_t kMaxBucketCounters = std::size_t{1} << 22;
// The ends as second end are sorted into their tiles a group of owner blocks at a time, each
// group about 1/kEndGroups of them (at least kMinGroupEnds): each group costs one more pass over
// the list, and the buffer 4 bytes per end of a group (a quarter of the list's size so).
constexpr std::size_t kEndGroups = 4;
constexpr std::size_t kMinGroupEnds = std::size_t{1} << 18;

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

// The terms of `count` chunks, whose columns start at `columns`, into `sums` (two per owner
// point): each lane's point takes its terms one by one, in column order.
void add_chunks_generic(const OwnerChunk* chunks, std::size_t count, const std::uint16_t* columns,
                        const float* owners, const float* partners, float* sums, KindForce force) {
    for (std::size_t c = 0; c < count; ++c) {
        const OwnerChunk& chunk = chunks[c];
        for (std::size_t l = 0; l < 8 && chunk.counts[l] > 0; ++l) {
            const std::size_t i = chunk.owners[l];
            const std::uint16_t* slot = columns + l;
            for (std::uint32_t r = 0; r < chunk.counts[l]; ++r, slot += 8) {
                add_term(owners + 2 * i, partners + 2 * std::size_t{*slot}, sums + 2 * i,
                         force.numerator, force.offset);
            }
        }
        columns += 8 * std::size_t{chunk.counts[0]};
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

// The eight sums of a chunk written back, lane 7 first: a filler lane holds the sum its point
// (lane 0's) had before the chunk, so lane 0 must be the last to write it.
__attribute__((target("avx2"), always_inline)) inline void store_sums(__m256 sx, __m256 sy,
                                                                      const std::uint16_t* at,
                                                                      float* sums) {
    // x0 y0 x1 y1 | x4 y4 x5 y5 and x2 y2 x3 y3 | x6 y6 x7 y7
    const __m256 low = _mm256_unpacklo_ps(sx, sy);
    const __m256 high = _mm256_unpackhi_ps(sx, sy);
    const __m128 p01 = _mm256_castps256_ps128(low);
    const __m128 p45 = _mm256_extractf128_ps(low, 1);
    const __m128 p23 = _mm256_castps256_ps128(high);
    const __m128 p67 = _mm256_extractf128_ps(high, 1);
    auto point = [sums, at](int l) {
        return reinterpret_cast<__m64*>(sums + 2 * std::size_t{at[l]});
    };
    _mm_storeh_pi(point(7), p67);
    _mm_storel_pi(point(6), p67);
    _mm_storeh_pi(point(5), p45);
    _mm_storel_pi(point(4), p45);
    _mm_storeh_pi(point(3), p23);
    _mm_storel_pi(point(2), p23);
    _mm_storeh_pi(point(1), p01);
    _mm_storel_pi(point(0), p01);
}

// The same terms eight lanes at a time: the lanes' sums stay in registers over the chunk's
// columns, so each point adds up its terms as the generic kernel adds them. A lane past its count
// adds a zero term instead of none (its δ masked to zero, whatever the filler slot points to);
// that changes no bit, because a sum that starts at +0 can never be −0 (x + y is −0 only when
// both are), and x ± 0 = x for every other x. The partners of a chunk's next row are loaded
// while the current one is summed, which keeps the loads out of the chain each row waits on. Past
// a tile's last row lie the next tile's columns (offsets within a partner block, and only the
// last block is short) or the zeros that end the columns: the read stays in the layout.
__attribute__((target("avx2"))) void add_chunks_avx2(const OwnerChunk* chunks, std::size_t count,
                                                     const std::uint16_t* columns,
                                                     const float* owners, const float* partners,
                                                     float* sums, KindForce force) {
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 shift = _mm256_set1_ps(force.offset);
    const __m256 scale = _mm256_set1_ps(force.numerator);
    const __m256i zero = _mm256_setzero_si256();
    const __m256i step = _mm256_set1_epi32(1);
    // The partners of the next row, which for a chunk's last row is the next chunk's first (every
    // chunk has one row at least).
    __m256 next_x, next_y;
    load_points(partners, columns, next_x, next_y);
    for (std::size_t c = 0; c < count; ++c) {
        const OwnerChunk& chunk = chunks[c];
        // Per lane, the terms it has left.
        __m256i left = _mm256_cvtepu16_epi32(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(chunk.counts.data())));
        __m256 ox, oy, sx, sy;
        load_points(owners, chunk.owners.data(), ox, oy);
        load_points(sums, chunk.owners.data(), sx, sy);
        const std::uint16_t* slot = columns;
        for (std::uint32_t r = 0; r < chunk.counts[0]; ++r, slot += 8) {
            const __m256 px = next_x;
            const __m256 py = next_y;
            load_points(partners, slot + 8, next_x, next_y);
            const __m256 live = _mm256_castsi256_ps(_mm256_cmpgt_epi32(left, zero));
            left = _mm256_sub_epi32(left, step);
            const __m256 dx = _mm256_and_ps(_mm256_sub_ps(ox, px), live);
            const __m256 dy = _mm256_and_ps(_mm256_sub_ps(oy, py), live);
            const __m256 squared = _mm256_add_ps(_mm256_mul_ps(dx, dx), _mm256_mul_ps(dy, dy));
            const __m256 base = _mm256_add_ps(shift, _mm256_add_ps(one, squared));
            const __m256 a = _mm256_div_ps(scale, _mm256_mul_ps(base, base));
            sx = _mm256_add_ps(sx, _mm256_mul_ps(a, dx));
            sy = _mm256_add_ps(sy, _mm256_mul_ps(a, dy));
        }
        store_sums(sx, sy, chunk.owners.data(), sums);
        columns = slot;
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
            const std::uint16_t* columns = tiles.columns[o][k].data() + tiles.tile_columns[o][k][b];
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

// Where the ends of one kind go while its tiles are built: bucket (o · partner_blocks + b) holds
// the ends owned by a point of owner block o whose other end lies in partner block b. An end
// packs the owner's offset in its block (high half) and the other end's offset in its block
// (low half); both blocks are at most 2^16 rows.
class TileBuckets {
  public:
    explicit TileBuckets(const PairTiles& tiles)
        : owner_shift_(std::countr_zero(tiles.shape.owner_block)),
          partner_shift_(std::countr_zero(tiles.shape.partner_block)),
          owner_mask_(static_cast<std::uint32_t>(tiles.shape.owner_block - 1)),
          partner_mask_(static_cast<std::uint32_t>(tiles.shape.partner_block - 1)),
          partner_blocks_(tiles.partner_blocks) {}

    std::size_t owner_block(std::uint32_t row) const noexcept { return row >> owner_shift_; }
    std::size_t partner_block(std::uint32_t row) const noexcept { return row >> partner_shift_; }
    // The bucket of the end owned by `owner` whose other end is `other`.
    std::size_t bucket(std::uint32_t owner, std::uint32_t other) const noexcept {
        return owner_block(owner) * partner_blocks_ + partner_block(other);
    }
    std::uint32_t end(std::uint32_t owner, std::uint32_t other) const noexcept {
        return ((owner & owner_mask_) << 16) | (other & partner_mask_);
    }
    // The buckets of owner block o: [first_bucket(o), first_bucket(o + 1)).
    std::size_t first_bucket(std::size_t o) const noexcept { return o * partner_blocks_; }

  private:
    int owner_shift_;
    int partner_shift_;
    std::uint32_t owner_mask_;
    std::uint32_t partner_mask_;
    std::size_t partner_blocks_;
};

// One tile's ends: those whose owner is the first end, then the second end, in list order
// (packed as TileBuckets packs them).
struct TileEnds {
    std::span<const std::uint32_t> first;
    std::span<const std::uint32_t> second;
};

// One point's pairs in one tile, or a piece of them: the point (its offset in the owner block,
// with kPiece set for a piece) and how many; a count of 0 is a filler lane.
struct PointRun {
    std::uint32_t point;
    std::uint32_t count;
};
constexpr std::uint32_t kPiece = std::uint32_t{1} << 31;

// A piece of a point's pairs in a tile: its first column and how many it holds.
struct Piece {
    std::size_t slot;
    std::uint32_t count;
};

// One worker's scratch for arranging the tiles of an owner block.
struct TileScratch {
    std::vector<std::uint32_t> count;  // per point of the block, zero between tiles
    std::vector<std::size_t> slot;     // per point: where its next column goes
    std::vector<PointRun> runs;        // every tile's runs in chunk order, tile after tile
    std::vector<std::size_t> at;       // the cursors of a counting sort
    // The block's ends as first end, by partner block: those of block b from first_starts[b].
    std::vector<std::uint32_t> first_ends;
    std::vector<std::size_t> first_starts;
    std::vector<PointRun> big;  // the points of a tile with more than kMaxChunkCount pairs
};

// Calls visit(i, j) for every pair (i, j) of the points [begin, end) of `pairs` whose ends
// differ, in list order.
template <class Visit>
void for_pairs(const PairList& pairs, std::size_t begin, std::size_t end, Visit&& visit) {
    const std::size_t k = pairs.per_point;
    const std::uint32_t* partners = pairs.partners.data();
    for (std::size_t i = begin; i < end; ++i) {
        const auto self = static_cast<std::uint32_t>(i);
        for (std::size_t r = 0; r < k; ++r) {
            const std::uint32_t j = partners[i * k + r];
            if (j != self) visit(self, j);
        }
    }
}

// The ends of the points [first, last) as first ends, into scratch.first_ends by partner block
// (stable: in list order within a block).
void sort_first_ends(const PairList& pairs, std::size_t first, std::size_t last,
                     const TileBuckets& where, std::size_t partner_blocks, TileScratch& scratch) {
    std::vector<std::size_t>& starts = scratch.first_starts;
    starts.assign(partner_blocks + 1, 0);
    const std::size_t end = std::min(last, pairs.points());
    const std::size_t begin = std::min(first, end);
    for_pairs(pairs, begin, end,
              [&](std::uint32_t, std::uint32_t j) { ++starts[where.partner_block(j) + 1]; });
    std::partial_sum(starts.begin(), starts.end(), starts.begin());
    scratch.first_ends.resize(starts.back());
    std::vector<std::size_t>& next = scratch.at;
    next.assign(starts.begin(), starts.end() - 1);
    for_pairs(pairs, begin, end, [&](std::uint32_t i, std::uint32_t j) {
        scratch.first_ends[next[where.partner_block(j)]++] = where.end(i, j);
    });
}

// Appends to scratch.runs the rounds of pieces of the points with more than kMaxChunkCount
// pairs (scratch.count; set to 0 here), the tile's runs beginning at `begin`.
void add_piece_rounds(std::size_t points, std::size_t begin, TileScratch& scratch) {
    std::vector<PointRun>& big = scratch.big;
    big.clear();
    for (std::size_t p = 0; p < points; ++p) {
        if (scratch.count[p] <= kMaxChunkCount) continue;
        big.push_back({static_cast<std::uint32_t>(p), scratch.count[p]});
        scratch.count[p] = 0;
    }
    std::stable_sort(big.begin(), big.end(),
                     [](const PointRun& a, const PointRun& b) { return a.count > b.count; });
    for (std::size_t taken = 0; taken < big.front().count; taken += kMaxChunkCount) {
        for (const PointRun& run : big) {
            if (run.count <= taken) break;
            const auto piece = static_cast<std::uint32_t>(
                std::min<std::size_t>(kMaxChunkCount, run.count - taken));
            scratch.runs.push_back({run.point | kPiece, piece});
        }
        while ((scratch.runs.size() - begin) % 8 != 0) scratch.runs.push_back({0, 0});
    }
}

// Appends the runs of one tile to scratch.runs in chunk order: by falling count, then by point
// (after the rounds of pieces of the points with more than kMaxChunkCount pairs).
void add_tile_runs(const TileEnds& ends, std::size_t points, TileScratch& scratch) {
    std::uint32_t* count = scratch.count.data();
    std::uint32_t most = 0;
    for (const auto* side : {&ends.first, &ends.second}) {
        for (const std::uint32_t end : *side) most = std::max(most, ++count[end >> 16]);
    }
    const std::size_t begin = scratch.runs.size();
    if (most > kMaxChunkCount) {
        add_piece_rounds(points, begin, scratch);
        most = 0;
        for (std::size_t p = 0; p < points; ++p) most = std::max(most, count[p]);
    }
    // A counting sort over the points in order, the largest counts first.
    std::vector<std::size_t>& at = scratch.at;
    at.assign(std::size_t{most} + 1, 0);
    for (std::size_t p = 0; p < points; ++p) ++at[most - count[p]];
    std::exclusive_scan(at.begin(), at.end(), at.begin(), scratch.runs.size());
    scratch.runs.resize(at[most]);
    for (std::size_t p = 0; p < points; ++p) {
        if (count[p] == 0) continue;
        scratch.runs[at[most - count[p]]++] = {static_cast<std::uint32_t>(p), count[p]};
        count[p] = 0;
    }
}

// The columns the chunks of `runs` (one tile's) take.
std::size_t tile_column_count(std::span<const PointRun> runs) {
    std::size_t columns = 0;
    for (std::size_t at = 0; at < runs.size(); at += 8) columns += 8 * std::size_t{runs[at].count};
    return columns;
}

// Writes the other ends of one tile into the columns of its pieces, where some points have more
// than kMaxChunkCount pairs; `pieces` in chunk order, and so each point's in order.
void fill_pieces(const TileEnds& ends, std::span<const std::pair<std::uint32_t, Piece>> pieces,
                 std::vector<std::size_t>& slot, std::uint16_t* columns) {
    // Per point in pieces: its current piece's index and the columns it has left.
    std::unordered_map<std::uint32_t, std::pair<std::size_t, std::uint32_t>> current;
    for (std::size_t at = 0; at < pieces.size(); ++at) {
        const auto [point, piece] = pieces[at];
        if (current.try_emplace(point, at, piece.count).second) slot[point] = piece.slot;
    }
    for (const auto* side : {&ends.first, &ends.second}) {
        for (const std::uint32_t end : *side) {
            const std::uint32_t p = end >> 16;
            columns[slot[p]] = static_cast<std::uint16_t>(end & 0xFFFFu);
            slot[p] += 8;
            const auto found = current.find(p);
            if (found == current.end() || --found->second.second > 0) continue;
            // The piece is full: on to the point's next one.
            std::size_t next = found->second.first + 1;
            while (next < pieces.size() && pieces[next].first != p) ++next;
            if (next == pieces.size()) continue;
            found->second = {next, pieces[next].second.count};
            slot[p] = pieces[next].second.slot;
        }
    }
}

// Writes one tile, its runs given, as chunks from chunks[0] and columns from columns[0].
void fill_tile(const TileEnds& ends, std::span<const PointRun> runs, std::vector<std::size_t>& slot,
               OwnerChunk* chunks, std::uint16_t* columns) {
    std::vector<std::pair<std::uint32_t, Piece>> pieces;
    std::size_t column = 0;
    for (std::size_t at = 0; at < runs.size(); at += 8, ++chunks) {
        OwnerChunk& chunk = *chunks;
        for (std::size_t l = 0; l < 8; ++l) {
            if (at + l >= runs.size() || runs[at + l].count == 0) {
                chunk.owners[l] = chunk.owners[0];
                chunk.counts[l] = 0;
                continue;
            }
            const PointRun& run = runs[at + l];
            const std::uint32_t point = run.point & ~kPiece;
            chunk.owners[l] = static_cast<std::uint16_t>(point);
            chunk.counts[l] = static_cast<std::uint16_t>(run.count);
            if (run.point & kPiece) {
                pieces.push_back({point, Piece{column + l, run.count}});
            } else {
                slot[point] = column + l;
            }
        }
        column += 8 * std::size_t{chunk.counts[0]};
    }
    if (!pieces.empty()) {
        fill_pieces(ends, pieces, slot, columns);
        return;
    }
    for (const auto* side : {&ends.first, &ends.second}) {
        for (const std::uint32_t end : *side) {
            std::size_t& next = slot[end >> 16];
            columns[next] = static_cast<std::uint16_t>(end & 0xFFFFu);
            next += 8;
        }
    }
}

// Owner block o's chunks, columns and segments of one kind: its ends as first end from the
// list, as second end from its buckets (`second` holds the bucketed ends, bucket b of the block
// from starts[b]). The runs of all its tiles are found first, so that each array is allocated
// once, to size.
void fill_owner_block(const PairList& pairs, std::span<const std::uint32_t> second,
                      std::span<const std::size_t> starts, const PairTiles& tiles, std::size_t o,
                      TileScratch& scratch, std::vector<OwnerChunk>& chunks,
                      std::vector<std::uint16_t>& columns, std::vector<std::size_t>& segments,
                      std::vector<std::size_t>& tile_columns) {
    const auto [first, last] = owner_rows(tiles, o);
    const std::size_t points = last - first;
    const std::size_t partner_blocks = tiles.partner_blocks;
    sort_first_ends(pairs, first, last, TileBuckets(tiles), partner_blocks, scratch);
    scratch.count.assign(points, 0);
    scratch.slot.resize(points);
    scratch.runs.clear();
    auto tile = [&](std::size_t b) {
        const std::span<const std::uint32_t> first_ends(scratch.first_ends);
        const std::vector<std::size_t>& first_starts = scratch.first_starts;
        return TileEnds{first_ends.subspan(first_starts[b], first_starts[b + 1] - first_starts[b]),
                        second.subspan(starts[b], starts[b + 1] - starts[b])};
    };
    // Tile b's runs are runs[tile_runs[b] .. tile_runs[b + 1]).
    std::vector<std::size_t> tile_runs(partner_blocks + 1, 0);
    for (std::size_t b = 0; b < partner_blocks; ++b) {
        add_tile_runs(tile(b), points, scratch);
        tile_runs[b + 1] = scratch.runs.size();
    }
    const std::span<const PointRun> runs(scratch.runs);
    auto runs_of = [&](std::size_t b) {
        return runs.subspan(tile_runs[b], tile_runs[b + 1] - tile_runs[b]);
    };
    segments.assign(partner_blocks + 1, 0);
    tile_columns.assign(partner_blocks + 1, 0);
    for (std::size_t b = 0; b < partner_blocks; ++b) {
        segments[b + 1] = segments[b] + (runs_of(b).size() + 7) / 8;
        tile_columns[b + 1] = tile_columns[b] + tile_column_count(runs_of(b));
    }
    chunks.resize(segments.back());
    columns.assign(tile_columns.back() + kColumnPadding, 0);
    for (std::size_t b = 0; b < partner_blocks; ++b) {
        fill_tile(tile(b), runs_of(b), scratch.slot, chunks.data() + segments[b],
                  columns.data() + tile_columns[b]);
    }
}

// The tiles of one kind from its pair list. A point's ends as first end are its own slots of
// the list; its ends as second end lie anywhere in it. One pass counts the latter by bucket in
// each part of the list; then, a group of owner blocks at a time (to bound the buffer), a pass
// over the list writes the group's second ends to their buckets (each part to its own stretch
// of each bucket, so that every bucket is in list order), and each block of the group arranges
// its tiles.
void add_kind_tiles(const PairList& pairs, std::size_t k, PairTiles& tiles) {
    const TileBuckets where(tiles);
    const std::size_t blocks = tiles.owner_blocks;
    const std::size_t buckets = where.first_bucket(blocks);
    // Parts of the list counted and copied side by side: the buckets stay in list order for any
    // number, so it only bounds the counters. Part p is the pairs of the points
    // [part_first(p), part_first(p + 1)).
    const std::size_t parts = std::clamp<std::size_t>(
        std::min(pairs.size() >> 16, kMaxBucketCounters / buckets), 1, kMaxParts);
    auto part_first = [&](std::size_t p) { return part_begin(pairs.points(), parts, p); };
    // counts[p · buckets + q]: the second ends of part p in bucket q.
    std::vector<std::size_t> counts(parts * buckets, 0);
    parallel_for(0, parts, 1, [&](std::size_t p) {
        std::size_t* own = counts.data() + p * buckets;
        for_pairs(pairs, part_first(p), part_first(p + 1),
                  [&](std::uint32_t i, std::uint32_t j) { ++own[where.bucket(j, i)]; });
    });
    std::vector<std::size_t> block_ends(blocks, 0);
    for (std::size_t p = 0; p < parts; ++p) {
        for (std::size_t q = 0; q < buckets; ++q) {
            block_ends[q / tiles.partner_blocks] += counts[p * buckets + q];
        }
    }
    const std::size_t second_ends =
        std::accumulate(block_ends.begin(), block_ends.end(), std::size_t{0});
    tiles.ends += 2 * second_ends;
    const std::size_t budget = std::max(second_ends / kEndGroups, kMinGroupEnds);
    std::vector<std::uint32_t> ends;
    PerWorker<TileScratch> scratch;
    for (std::size_t group = 0; group < blocks;) {
        // Blocks [group, end) take at most the budget, at least one block.
        std::size_t end = group, size = 0;
        while (end < blocks && (end == group || size + block_ends[end] <= budget)) {
            size += block_ends[end++];
        }
        // Where each part writes each bucket's ends: buckets in order, parts in order within.
        const std::size_t first = where.first_bucket(group);
        const std::size_t width = where.first_bucket(end) - first;
        std::vector<std::size_t> cursor(parts * width);
        std::vector<std::size_t> starts(width + 1);
        std::size_t position = 0;
        for (std::size_t q = 0; q < width; ++q) {
            starts[q] = position;
            for (std::size_t p = 0; p < parts; ++p) {
                cursor[p * width + q] = position;
                position += counts[p * buckets + first + q];
            }
        }
        starts[width] = position;
        ends.resize(position);
        parallel_for(0, parts, 1, [&](std::size_t p) {
            std::size_t* at = cursor.data() + p * width;
            std::uint32_t* out = ends.data();
            const TileBuckets local = where;
            const std::size_t first_block = group, group_blocks = end - group;
            for_pairs(pairs, part_first(p), part_first(p + 1),
                      [&](std::uint32_t i, std::uint32_t j) {
                          if (local.owner_block(j) - first_block < group_blocks) {
                              out[at[local.bucket(j, i) - first]++] = local.end(j, i);
                          }
                      });
        });
        parallel_for(group, end, 1, [&](std::size_t o) {
            const std::span<const std::size_t> block_starts(
                starts.data() + where.first_bucket(o) - first, tiles.partner_blocks + 1);
            fill_owner_block(pairs, ends, block_starts, tiles, o, scratch.local(),
                             tiles.chunks[o][k], tiles.columns[o][k], tiles.segments[o][k],
                             tiles.tile_columns[o][k]);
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

PairTiles pair_tiles(std::size_t rows, PairList neighbors, PairList mid_near, PairList far,
                     const TileShape& shape) {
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
    tiles.tile_columns.resize(tiles.owner_blocks);
    // The largest list first, while no tiles are held yet: the peak is then the three lists,
    // the far pairs' tiles and one group's buffer, not two kinds' tiles beside the far list.
    PairList* lists[kPairKinds] = {&neighbors, &mid_near, &far};
    for (const std::size_t k : {kFarPairs, kNeighborPairs, kMidNearPairs}) {
        add_kind_tiles(*lists[k], k, tiles);
        *lists[k] = PairList{};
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

void optimize_layout(Matrix& layout, PairList neighbors, PairList mid_near, PairList far,
                     const std::array<std::size_t, 3>& phases, float learning_rate,
                     std::size_t owner_block) {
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
