#include "similarity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "blas.hpp"
#include "distance_kernels.hpp"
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

// Whether any of kStride values is at most `threshold`.
bool any_at_most(const float* values, float threshold) {
    LaneMask hits = {};
    for (std::size_t v = 0; v < 4; ++v) hits |= load_lanes(values + v * 4) <= threshold;
    return (hits[0] | hits[1] | hits[2] | hits[3]) != 0;
}

// Distances from centred queries to their nearest centred key.
class NearestKey {
  public:
    explicit NearestKey(const DistanceCalculator& keys) : keys_(keys) {
        const auto norms = keys.half_squared_norms();
        for (const float norm : norms) largest_half_norm_ = std::max(largest_half_norm_, norm);
    }

    // The Euclidean distance from `query` to its nearest key, given the expanded half squared
    // distances from it to every key. The expansion only narrows the search: every key within
    // its error bound of the lowest value may be the nearest, and those are measured directly.
    float distance(std::span<const float> expanded, std::span<const float> query,
                   float query_half_norm) const {
        const float lowest = nearest_half_squared_distance(expanded);
        if (lowest != lowest) return lowest;  // a single key's NaN passes on
        float threshold = lowest + 2.0f * expansion_error_bound(query.size(), largest_half_norm_,
                                                                query_half_norm);
        if (!(threshold >= lowest)) threshold = lowest;
        float best = std::numeric_limits<float>::infinity();
        const std::size_t n = expanded.size();
        std::size_t i = 0;
        const auto measure = [&](std::size_t key) {
            if (!(expanded[key] <= threshold)) return false;
            best = std::min(best, squared_distance(query.data(), keys_.embeddings().row(key).data(),
                                                   query.size()));
            return best == 0.0f;  // nothing is nearer
        };
        for (; i + kStride <= n; i += kStride) {
            if (!any_at_most(expanded.data() + i, threshold)) continue;
            for (std::size_t l = 0; l < kStride; ++l) {
                if (measure(i + l)) return 0.0f;
            }
        }
        for (; i < n; ++i) {
            if (measure(i)) return 0.0f;
        }
        return std::sqrt(best);
    }

  private:
    static constexpr std::size_t kStride = 16;
    const DistanceCalculator& keys_;
    float largest_half_norm_ = 0.0f;
};

// Nearest-key distances of the queries [0, count), which all have the keys' width.
void nearest_distances(const DistanceCalculator& keys, std::span<const float> centre,
                       const RowList& queries, std::size_t count, const DistanceTiling& tiling,
                       std::span<float> nearest) {
    const NearestKey nearest_key(keys);
    const std::size_t d = keys.dimensions();
    if (!tiling.tiled(count)) {
        std::vector<float> query(d);
        for (std::size_t j = 0; j < count; ++j) {
            subtract(queries.row(j), centre, query);
            nearest[j] = nearest_key.distance(keys.distances_to_query(query), query,
                                              dot(query, query) * 0.5f);
        }
        return;
    }
    const std::size_t n = keys.size();
    const std::size_t tile_rows = std::min(tiling.rows_per_tile(n), count);
    std::vector<float> tile(tile_rows * n);
    Matrix block(tile_rows, d);
    std::vector<float> half_norms(tile_rows);
    for (std::size_t first = 0; first < count; first += tile_rows) {
        const std::size_t rows = std::min(tile_rows, count - first);
        for (std::size_t r = 0; r < rows; ++r) {
            subtract(queries.row(first + r), centre, block.row(r));
            half_norms[r] = dot(block.row(r), block.row(r)) * 0.5f;
        }
        keys.distances_to_block({block.data(), rows, d}, std::span(half_norms).first(rows), tile,
                                [&](std::size_t r, std::span<float> distances) {
                                    nearest[first + r] = nearest_key.distance(
                                        distances, block.row(r), half_norms[r]);
                                });
    }
}

// The keys as a matrix, and their mean.
std::pair<std::vector<float>, Matrix> centred(RowList key_embeddings) {
    Matrix keys = matrix_of_rows(non_empty(std::move(key_embeddings)));
    std::vector<float> centre = finite_column_means(keys);
    subtract_from_rows(keys, centre);
    return {std::move(centre), std::move(keys)};
}

}  // namespace

Similarity::Similarity(RowList key_embeddings) : Similarity(centred(std::move(key_embeddings))) {}

Similarity::Similarity(std::pair<std::vector<float>, Matrix> centred_keys)
    : centre_(std::move(centred_keys.first)), keys_(std::move(centred_keys.second)) {}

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
    nearest_distances(keys_, centre_, queries, valid, tiling, scores);
    if (valid < m) keys_.check_query_width(queries.row_length(valid));

    const float mean = pairwise_sum(scores) / static_cast<float>(m);
    for (float& score : scores) {
        // exp(−d) when the mean is zero: every d is then 0 and every score 1, no 0 / 0.
        score = std::exp(mean == 0.0f ? -score : -score / mean);
    }
    return scores;
}

}  // namespace vk
