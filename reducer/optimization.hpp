// The layout: its random start and the three-phase Adam optimisation over the pairs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "matrix.hpp"
#include "reducer/pairs.hpp"

namespace vk::reducer {

struct PhaseWeights {
    float neighbor = 0.0f;
    float mid_near = 0.0f;
    float far = 0.0f;

    bool operator==(const PhaseWeights&) const = default;
};

// The weights of iteration t. Phase one moves the mid-near weight linearly from 1000 to 3
// (t / phases[0] in single precision); phase two holds (3, 3, 1); phase three (1, 0, 1).
PhaseWeights phase_weights(std::size_t t, const std::array<std::size_t, 3>& phases);

// n × 2 standard normal coordinates drawn in row-major order from one generator.
Matrix initial_layout(std::size_t rows, std::uint64_t seed);

// How the gradient cuts the points into blocks of consecutive rows. The gradient of the points
// of one owner block is summed by one worker, partner block after partner block, so that the
// partner coordinates it reads at random stay in the cache: a tile is an owner block against a
// partner block. Both are a power of two rows, at most 2^16.
struct TileShape {
    std::size_t owner_block = 0;
    std::size_t partner_block = 0;
};

// The shape the optimiser uses for `rows` points: partner blocks of 2^14 rows (128 KiB of
// coordinates, which stay in a core's cache beside the owner block's coordinates and sums) up
// to 262,144 points, then about a sixteenth of the points (rounded up to a power of two, at
// most 2^16), so that a tile holds several pairs of each kind per point; owner blocks of at most
// 2^14 rows and at least 1,024, about a sixteenth of the points (rounded down to a power of two)
// so that the workers share them evenly. A non-zero `owner_block` (a power of two) takes the
// place of the latter.
TileShape tile_shape(std::size_t rows, std::size_t owner_block = 0);

enum PairKind : std::size_t {
    kNeighborPairs = 0,
    kMidNearPairs = 1,
    kFarPairs = 2,
    kPairKinds = 3
};

// Up to eight points of an owner block that have pairs of one kind in one partner block, and
// those pairs: lane l is point owners[l] (an offset in the owner block) with counts[l] pairs,
// whose other ends (offsets in the partner block) are the chunk's columns 8·r + l for
// r < counts[l], in incidence order. A chunk has counts[0] rows of eight columns, and its
// columns follow those of the chunk before it in the tile. Counts fall from lane to lane; the
// slots beyond a lane's count, and the lanes of count 0 (the last of a short chunk), are filler.
// 32 bytes, aligned so that none straddles two cache lines: at a million rows the tiles hold
// about six million chunks.
struct alignas(32) OwnerChunk {
    std::array<std::uint16_t, 8> owners;
    std::array<std::uint16_t, 8> counts;
};

// Zero slots that end every columns array, so that a kernel may read a row of eight columns past
// the last chunk's.
inline constexpr std::size_t kColumnPadding = 8;

// The most pairs of one kind a chunk holds for one point in one tile.
inline constexpr std::size_t kMaxChunkCount = 65535;

// The three pair lists arranged in tiles. For owner block o, partner block b and kind k,
// chunks[o][k][segments[o][k][b] .. segments[o][k][b + 1]) hold the pairs of that kind between a
// point of the owner block and a point of the partner block, their other ends in columns[o][k]
// from tile_columns[o][k][b] (columns[o][k] ends in kColumnPadding zeros). A point's pairs are
// those where it is the first end, in list order, then those where it is the second end, in list
// order (its incidence order; pairs whose ends coincide are left out); within a tile the points go
// by falling count (row order among equal counts), eight to a chunk, so that eight points sum their
// own terms side by side. A point with more than kMaxChunkCount pairs in a tile takes them in
// pieces of kMaxChunkCount (the last one shorter), in that order: such points come first, piece r
// of each (by falling count, then row) in chunks of their own after piece r − 1 of each, and each
// round of pieces ends in filler lanes.
struct PairTiles {
    std::size_t rows = 0;
    TileShape shape;
    std::size_t owner_blocks = 0;
    std::size_t partner_blocks = 0;
    std::vector<std::array<std::vector<OwnerChunk>, kPairKinds>> chunks;
    std::vector<std::array<std::vector<std::uint16_t>, kPairKinds>> columns;
    std::vector<std::array<std::vector<std::size_t>, kPairKinds>> segments;
    std::vector<std::array<std::vector<std::size_t>, kPairKinds>> tile_columns;
    // Pair ends held (each pair is held at both ends).
    std::size_t ends = 0;
};

// The pair lists as tiles of `shape`. Each list is released as soon as its tiles are built.
PairTiles pair_tiles(std::size_t rows, PairList neighbors, PairList mid_near, PairList far,
                     const TileShape& shape);

// The gradient of the PaCMAP loss at `layout` (n × 2, row-major like the layout) with weights
// `w`: for every pair (i, j), δ = y_i − y_j, D = 1 + ‖δ‖², and a·δ added to G_i and taken from
// G_j with a = 20·w_NB / (10 + D)² for neighbour pairs and 20000·w_MN / (10000 + D)² for
// mid-near pairs; far pairs push apart instead with a = 2·w_FP / (1 + D)².
//
// Every pair is evaluated from each of its two ends, so that each point's sum is its own and
// needs no shared accumulation. Point i's sum adds, partner block by partner block in order, its
// neighbour, then mid-near, then far pairs with the other end in that block, each kind in
// incidence order, one term at a time. The order depends on the partner block size alone, so
// the result is bit-identical for any owner blocks and any number of workers. Mid-near pairs are
// skipped when their weight is 0, which adds only zeros. Uses AVX2 when the processor has it and
// `allow_avx2`; both give the same bits.
std::vector<float> layout_gradient(const Matrix& layout, const PairTiles& tiles,
                                   const PhaseWeights& w, bool allow_avx2 = true);

// Runs phases[0] + phases[1] + phases[2] iterations of gradient and Adam step on `layout`
// (row i the point of row i), with the gradient above. The pair lists are taken over and
// released once the tiles are built. `owner_block` (0: the default; else a power of two) changes
// only how the work is cut, never the result.
void optimize_layout(Matrix& layout, PairList neighbors, PairList mid_near, PairList far,
                     const std::array<std::size_t, 3>& phases, float learning_rate,
                     std::size_t owner_block = 0);

}  // namespace vk::reducer
