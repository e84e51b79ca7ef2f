/*
 * Finds each point's nearest other points by brute force over all rows. Blocks of queries run in
 * parallel: each fills its own buffer of squared distances tile by tile, then one selector, reset
 * per query, picks the nearest. Blocks write disjoint stretches of the table, so they need no
 * locking.
 */
#include "reducer/neighbors.hpp"

#include <algorithm>
#include <cmath>

#include "distance_kernels.hpp"
#include "reducer/nearest_keys.hpp"
#include "reducer/parallel.hpp"

namespace vk::reducer {
namespace {

// Queries per task and rows per tile: a tile of rows stays in cache while every query of the
// task is measured against it.
constexpr std::size_t kQueryBlock = 32;
constexpr std::size_t kTileBytes = 64 * 1024;

}  // namespace

CandidateTable exact_candidates(const Matrix& x, std::size_t per_point) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    CandidateTable table;
    table.per_point = per_point;
    table.indices.assign(n * per_point, 0);
    table.distances.assign(n * per_point, 0.0f);
    if (per_point == 0) return table;

    // With 100 columns a tile gets 65536 / 401 = 163 rows; very wide rows still get 16. The added
    // 1 keeps the divisor above zero when there are no columns.
    const std::size_t tile_rows = std::max<std::size_t>(16, kTileBytes / (d * sizeof(float) + 1));
    const std::size_t blocks = (n + kQueryBlock - 1) / kQueryBlock;
    parallel_for(0, blocks, 1, [&](std::size_t block) {
        const std::size_t first = block * kQueryBlock;
        const std::size_t count = std::min(kQueryBlock, n - first);
        std::vector<float> squared(count * n);
        for (std::size_t tile = 0; tile < n; tile += tile_rows) {
            const std::size_t rows = std::min(tile_rows, n - tile);
            // The output stride is n, so squared[q * n + j] becomes the squared distance from row
            // first + q to row j.
            squared_distances(x.data() + first * d, count, x.data() + tile * d, rows, d,
                              squared.data() + tile, n);
        }
        NearestKeys nearest(per_point);
        for (std::size_t q = 0; q < count; ++q) {
            const std::size_t i = first + q;
            const float* row = squared.data() + q * n;
            nearest.reset();
            for (std::size_t j = 0; j < n; ++j) {
                // Only the point itself is skipped: a duplicate in another row stays a candidate
                // at distance 0.
                if (j != i) nearest.offer(candidate_key(row[j], static_cast<std::uint32_t>(j)));
            }
            const std::vector<std::uint64_t>& keys = nearest.sorted();
            for (std::size_t c = 0; c < per_point; ++c) {
                table.indices[i * per_point + c] = static_cast<std::uint32_t>(keys[c]);
                table.distances[i * per_point + c] = key_distance(keys[c]);
            }
        }
    });
    return table;
}

}  // namespace vk::reducer
