#include "similarity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "blas.hpp"
#include "failure.hpp"
#include "float_lanes.hpp"
#include "summation.hpp"

namespace vk {
namespace {

RowList non_empty(RowList key_embeddings) {
    if (key_embeddings.empty()) fail("Empty list of key_embeddings is not supported");
    return key_embeddings;
}

// The smallest of one query's half squared distances to the keys. With two or more keys a NaN
// leaves no order to take the minimum in, a missing value; a single key is taken as it is.
// The scan runs in independent lanes (the minimum does not depend on the order of comparisons).
float nearest_half_squared_distance(std::span<const float> distances) {
    if (distances.size() == 1) return distances[0];
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    constexpr std::size_t kStride = 4 * sizeof(Lanes) / sizeof(float);
    Lanes lowest[4];
    LaneMask unordered[4] = {};
    for (auto& lanes : lowest) lanes = Lanes{} + kInfinity;
    const std::size_t n = distances.size();
    std::size_t i = 0;
    for (; i + kStride <= n; i += kStride) {
        for (std::size_t k = 0; k < 4; ++k) {
            const Lanes value = load_lanes(distances.data() + i + k * kStride / 4);
            unordered[k] |= value != value;
            lowest[k] = value < lowest[k] ? value : lowest[k];
        }
    }
    bool any_unordered = false;
    float result = kInfinity;
    for (; i < n; ++i) {
        any_unordered |= distances[i] != distances[i];
        result = distances[i] < result ? distances[i] : result;
    }
    for (std::size_t k = 0; k < 4; ++k) {
        for (std::size_t lane = 0; lane < kStride / 4; ++lane) {
            any_unordered |= unordered[k][lane] != 0;
            result = lowest[k][lane] < result ? lowest[k][lane] : result;
        }
    }
    if (any_unordered) fail_missing_value();
    return result;
}

// Euclidean distance from a half squared one. Clamped at 0 first: the expansion can leave a
// query that lies on a key slightly below zero, whose root would be NaN and spoil the batch.
float euclidean(float half_squared) {
    const float clamped = std::max(half_squared, 0.0f);  // keeps a NaN (single key) as it is
    return std::sqrt(clamped + clamped);
}

// Nearest-key distances of the queries [0, count), which all have the keys' width.
void nearest_distances(const DistanceCalculator& keys, const RowList& queries, std::size_t count,
                       const DistanceTiling& tiling, std::span<float> nearest) {
    if (!tiling.tiled(count)) {
        for (std::size_t j = 0; j < count; ++j) {
            nearest[j] =
                euclidean(nearest_half_squared_distance(keys.distances_to_query(queries.row(j))));
        }
        return;
    }
    const std::size_t n = keys.size();
    const std::size_t d = keys.dimensions();
    const std::size_t tile_rows = std::min(tiling.rows_per_tile(n), count);
    std::vector<float> tile(tile_rows * n);
    std::vector<float> half_norms(tile_rows);
    for (std::size_t first = 0; first < count; first += tile_rows) {
        const std::size_t rows = std::min(tile_rows, count - first);
        // Rows of the same width lie back to back in a RowList: the block is a matrix as it is.
        const MatrixView block{queries.row(first).data(), rows, d};
        for (std::size_t r = 0; r < rows; ++r) {
            half_norms[r] = dot(block.row(r), block.row(r)) * 0.5f;
        }
        keys.distances_to_block(block, std::span(half_norms).first(rows), tile,
                                [&](std::size_t r, std::span<float> distances) {
                                    nearest[first + r] =
                                        euclidean(nearest_half_squared_distance(distances));
                                });
    }
}

}  // namespace

Similarity::Similarity(RowList key_embeddings) : keys_(non_empty(std::move(key_embeddings))) {}

std::vector<float> Similarity::calculate_similarity(const RowList& queries) const {
    return calculate_similarity(queries, DistanceTiling{});
}

std::vector<float> Similarity::calculate_similarity(const RowList& queries,
                                                    const DistanceTiling& tiling) const {
    const std::size_t m = queries.size();
    if (m == 0) return {};
    std::size_t valid = 0;
    while (valid < m && queries.row_length(valid) == keys_.dimensions()) ++valid;

    std::vector<float> scores(m);
    nearest_distances(keys_, queries, valid, tiling, scores);
    if (valid < m) keys_.check_query_width(queries.row_length(valid));

    const float mean = pairwise_sum(scores) / static_cast<float>(m);
    for (float& score : scores) {
        // exp(−d) when the mean is zero: every d is then 0 and every score 1, no 0 / 0.
        score = std::exp(mean == 0.0f ? -score : -score / mean);
    }
    return scores;
}

}  // namespace vk
