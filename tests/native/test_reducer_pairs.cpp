// The pair lists against a plain re-implementation of their definition, point by
// point and draw by draw, on many shapes (few rows, duplicate rows, widths with and without a
// tail, every kind of far draw) and on any number of workers.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <vector>

#include "distance_kernels.hpp"
#include "reducer/neighbors.hpp"
#include "reducer/pairs.hpp"
#include "reducer/random.hpp"
#include "reducer/settings.hpp"
#include "support.hpp"

namespace vk::reducer {
namespace {

using vk::testing::with_threads;

// Rows near `clusters` random centres; with `copies` > 1 each row is repeated that many times
// in a row, so that equal distances are common.
Matrix rows_with_copies(std::size_t rows, std::size_t cols, std::size_t copies,
                        std::uint64_t seed) {
    Random random(seed);
    Matrix x(rows, cols);
    // A row whose index is a multiple of `copies` draws fresh values and the others repeat the row
    // above, so rows must be filled in ascending order. 14 rows with `copies` 7 give rows 0 to 6
    // equal and rows 7 to 13 equal. Row 0 is drawn, so i - 1 cannot wrap.
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t c = 0; c < cols; ++c) {
            x.data()[i * cols + c] =
                i % copies == 0 ? random.standard_normal() : x.data()[(i - 1) * cols + c];
        }
    }
    return x;
}

// Rank of a distance: by its key, then by the order given (draw or candidate position).
bool nearer(float a, std::size_t a_order, float b, std::size_t b_order) {
    // Integer keys keep this a strict ordering even for NaN, which std::sort requires. Since the
    // positions differ, no two elements tie and the unstable sort has just one possible result.
    const std::int32_t ka = distance_key(a);
    const std::int32_t kb = distance_key(b);
    return ka != kb ? ka < kb : a_order < b_order;
}

// Averages the distances at positions 3 to 5 of each point's nearest-first list, or as many of
// them as the list has. The terms are added in list order because the result is compared with
// `point_scales` bit for bit.
std::vector<float> plain_scales(const CandidateTable& table) {
    const std::size_t s = table.per_point;
    const std::size_t n = table.distances.size() / s;
    std::vector<float> scales(n);
    // With s = 5 the range is [3, 5), with s = 1 it is [0, 1): at least one distance is averaged
    // as long as s is not 0.
    const std::size_t first = std::min<std::size_t>(s - 1, 3);
    const std::size_t last = std::min<std::size_t>(s, 6);
    for (std::size_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (std::size_t c = first; c < last; ++c) sum += table.distances[i * s + c];
        const float mean = sum / static_cast<float>(last - first);
        // The floor keeps the division by scales in `plain_neighbor_pairs` away from zero when a
        // point's nearest rows coincide with it.
        scales[i] = mean > 1e-10f ? mean : 1e-10f;
    }
    return scales;
}

// Ranks each point's candidates by squared distance over the product of both ends' scales and
// keeps the first `per_point`, which must not exceed the table's width.
std::vector<Pair> plain_neighbor_pairs(const CandidateTable& table,
                                       const std::vector<float>& scales, std::size_t per_point) {
    const std::size_t s = table.per_point;
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < scales.size(); ++i) {
        std::vector<std::size_t> order(s);
        std::vector<float> scaled(s);
        for (std::size_t c = 0; c < s; ++c) {
            const float distance = table.distances[i * s + c];
            // A farther candidate can win: distance 2 with scales 1 and 16 gives 4/16 = 0.25,
            // ahead of distance 1 with scales 1 and 1.
            scaled[c] = (distance * distance) / (scales[i] * scales[table.indices[i * s + c]]);
            order[c] = c;
        }
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return nearer(scaled[a], a, scaled[b], b); });
        for (std::size_t r = 0; r < per_point; ++r) {
            pairs.push_back({std::uint32_t(i), table.indices[i * s + order[r]]});
        }
    }
    return pairs;
}

// For each slot, draws up to six distinct rows that are neither the point nor already its
// partners, and takes the second nearest. Seeding by seed + i makes a point's draws independent of
// the other points, and so of how points are shared among workers.
std::vector<Pair> plain_mid_near_pairs(const Matrix& x, std::size_t per_point, std::uint64_t seed) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < n; ++i) {
        Random random(seed + i);
        std::set<std::uint32_t> partners;
        for (std::size_t p = 0; p < per_point; ++p) {
            // Capping by the rows still free lets the rejection loop end. With n = 3 the
            // successive slots draw 2, 1 and then 0 rows.
            const std::size_t count = std::min<std::size_t>(6, n - 1 - partners.size());
            std::vector<std::uint32_t> drawn;
            while (drawn.size() < count) {
                const auto j = static_cast<std::uint32_t>(random.uniform_index(n));
                // A rejected draw still advances the generator, so what is rejected here affects
                // every later draw of this point.
                if (j == i || partners.count(j) ||
                    std::find(drawn.begin(), drawn.end(), j) != drawn.end()) {
                    continue;
                }
                drawn.push_back(j);
            }
            if (drawn.empty()) {
                // A pair of the point with itself marks an empty slot, so each point keeps exactly
                // `per_point` entries.
                pairs.push_back({std::uint32_t(i), std::uint32_t(i)});
                continue;
            }
            std::vector<float> distance(drawn.size());
            std::vector<std::size_t> order(drawn.size());
            for (std::size_t c = 0; c < drawn.size(); ++c) {
                // Ranking uses the rounded root: unequal squares whose roots round to the same
                // float tie, and draw order decides.
                distance[c] = std::sqrt(
                    squared_distance(x.data() + i * d, x.data() + std::size_t{drawn[c]} * d, d));
                order[c] = c;
            }
            std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                return nearer(distance[a], a, distance[b], b);
            });
            const std::uint32_t partner = drawn[order[drawn.size() > 1 ? 1 : 0]];
            partners.insert(partner);
            pairs.push_back({std::uint32_t(i), partner});
        }
    }
    return pairs;
}

// Draws distinct far partners outside each point's neighbours, then pads to `per_point` slots. The
// neighbour list must hold `neighbors_per_point` entries for each point, in point order.
std::vector<Pair> plain_far_pairs(std::size_t n, const std::vector<Pair>& neighbors,
                                  std::size_t neighbors_per_point, std::size_t per_point,
                                  std::uint64_t seed) {
    std::vector<Pair> pairs;
    for (std::size_t i = 0; i < n; ++i) {
        Random random(seed + i);
        std::set<std::uint32_t> excluded;
        for (std::size_t r = 0; r < neighbors_per_point; ++r) {
            const std::uint32_t j = neighbors[i * neighbors_per_point + r].j;
            // Empty slots are skipped because n - 1 below already leaves out the point itself;
            // counting it again would make `available` one too small.
            if (j != i) excluded.insert(j);
        }
        const std::size_t available = n - 1 - excluded.size();
        const std::size_t wanted = std::min(per_point, available);
        // With 30 rows, 10 neighbours and 20 slots, 19 rows are available and wanted, so the pool
        // is used. With 500 rows, 20 * 4 is below 489 and rejection is used, where repeats stay
        // rare.
        if (wanted * 4 >= available) {
            // The rows left, in order, shuffled in part.
            std::vector<std::uint32_t> pool;
            for (std::uint32_t j = 0; j < n; ++j) {
                if (j != i && !excluded.count(j)) pool.push_back(j);
            }
            for (std::size_t r = 0; r < wanted; ++r) {
                std::swap(pool[r], pool[r + random.uniform_index(pool.size() - r)]);
                pairs.push_back({std::uint32_t(i), pool[r]});
            }
        } else {
            // Earlier points were padded to `per_point` entries each, so i * per_point is where
            // this point's pairs begin.
            while (pairs.size() < i * per_point + wanted) {
                const auto j = static_cast<std::uint32_t>(random.uniform_index(n));
                // The insertion rejects neighbours and rows already drawn in one step.
                if (j == i || !excluded.insert(j).second) continue;
                pairs.push_back({std::uint32_t(i), j});
            }
        }
        // 14 rows with 10 neighbours and 20 slots leave 3 drawn pairs and 17 self pairs.
        pairs.resize((i + 1) * per_point, Pair{std::uint32_t(i), std::uint32_t(i)});
    }
    return pairs;
}

struct Shape {
    std::size_t rows;
    std::size_t cols;
    std::size_t copies;  // each row repeated this many times
};

TEST(ReducerPairLists, MatchThePlainDefinitionOnAnyNumberOfWorkers) {
    // The shape {33, 2, 33} makes all rows identical: every distance is 0 and only candidate or
    // draw order ranks.
    const Shape shapes[] = {
        {2, 1, 1},    {3, 2, 1},    {4, 3, 2},     {7, 5, 1},     {8, 16, 1},    {13, 17, 1},
        {14, 3, 7},   {17, 33, 1},  {31, 8, 3},    {33, 2, 33},   {64, 50, 2},   {100, 7, 1},
        {257, 15, 4}, {600, 31, 1}, {1000, 64, 5}, {2500, 20, 1}, {300, 784, 1},
    };
    for (const Shape& shape : shapes) {
        const Matrix x = rows_with_copies(shape.rows, shape.cols, shape.copies, shape.rows);
        const PairCounts counts = pair_counts(shape.rows, embedding_settings(shape.rows));
        // Both sides read this one table, so a mismatch below comes from the pair lists and not
        // from the search.
        const CandidateTable table = exact_candidates(x, counts.candidates);
        const std::vector<float> scales = plain_scales(table);
        const auto neighbors = plain_neighbor_pairs(table, scales, counts.neighbor_pairs);
        // The embedding's counts, and on few rows counts around and above what the rows allow.
        std::vector<std::size_t> mid_counts{counts.mid_near, 1};
        std::vector<std::size_t> far_counts{counts.far, 1};
        if (shape.rows <= 100) {
            // rows - 1 slots use up every other row; rows + 3 leave four empty slots per point.
            mid_counts.insert(mid_counts.end(), {shape.rows - 1, shape.rows + 3});
            far_counts.insert(far_counts.end(), {shape.rows, 3 * shape.rows});
        }
        for (const std::uint64_t seed : {42u, 7u}) {
            for (const int threads : {1, 2, 3}) {
                const std::string where =
                    std::to_string(shape.rows) + " x " + std::to_string(shape.cols) + ", copies " +
                    std::to_string(shape.copies) + ", seed " + std::to_string(seed) + ", " +
                    std::to_string(threads) + " workers";
                with_threads(threads, [&] {
                    EXPECT_EQ(point_scales(table), scales) << where;
                    // The plain scales are passed in, so an error in `point_scales` does not
                    // spread to this check.
                    const PairList found = neighbor_pairs(table, scales, counts.neighbor_pairs);
                    EXPECT_EQ(found.per_point, counts.neighbor_pairs);
                    EXPECT_EQ(found.pairs(), neighbors) << where;
                    for (const std::size_t m : mid_counts) {
                        const PairList mid_near = mid_near_pairs(x, m, seed);
                        EXPECT_EQ(mid_near.per_point, m);
                        EXPECT_EQ(mid_near.pairs(), plain_mid_near_pairs(x, m, seed))
                            << where << ", " << m << " mid-near pairs";
                    }
                    for (const std::size_t f : far_counts) {
                        const PairList far = far_pairs(shape.rows, found, f, seed);
                        EXPECT_EQ(far.per_point, f);
                        EXPECT_EQ(far.pairs(), plain_far_pairs(shape.rows, neighbors,
                                                               counts.neighbor_pairs, f, seed))
                            << where << ", " << f << " far slots";
                    }
                    return 0;
                });
            }
        }
    }
}

TEST(ReducerPairLists, NeighbourPairsMatchThePlainDefinitionWithEqualScaledDistances) {
    // Every candidate at the same distance and every scale equal: candidate order decides.
    const std::size_t n = 40;
    const std::size_t s = 12;
    CandidateTable table{s, {}, {}};
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t c = 0; c < s; ++c) {
            // The offset from i runs from 1 to n - 1, so no row is its own candidate, and as 7 and
            // 39 share no factor the 12 candidates are distinct.
            table.indices.push_back(std::uint32_t((i + 1 + (c * 7) % (n - 1)) % n));
            table.distances.push_back(c % 3 == 0 ? 1.0f : 2.0f);
        }
    }
    // Positions 3 to 5 hold 1, 2 and 2, so every scale is 5/3. Candidates 0, 3, 6 and 9 tie for
    // first place and the other eight tie behind them.
    const std::vector<float> scales = point_scales(table);
    // 1 and 5 cut inside a group of ties, where only candidate order tells who stays; 12 takes the
    // whole list.
    for (const std::size_t per_point : {1u, 5u, 11u, 12u}) {
        EXPECT_EQ(neighbor_pairs(table, scales, per_point).pairs(),
                  plain_neighbor_pairs(table, scales, per_point))
            << per_point;
    }
}

}  // namespace
}  // namespace vk::reducer
