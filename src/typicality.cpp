#include "typicality.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <utility>

#include "failure.hpp"
#include "float_lanes.hpp"
#include "summation.hpp"

namespace vk {
namespace {

// For every embedding, the k smallest half squared distances offered to it so far (k ≥ 1),
// offered in any order and in any number of pieces.
//
// Each embedding gathers values below its threshold in a buffer of 2k (n at most); when the
// buffer fills, it is cut back to its k smallest and the threshold drops to the largest of them
// (faiss's ReservoirTopN). Blocks of values with none below the threshold, most of them once the
// thresholds have settled, cost a few vector comparisons. NaN has no rank: it is never kept,
// only noted (saw_nan).
class SmallestPerEmbedding {
public:
    // An embedding is offered n values at most, so a buffer never needs room for more.
    SmallestPerEmbedding(std::size_t n, std::size_t k)
        : k_(k),
          capacity_(std::min(2 * k, n)),
          buffers_(n * capacity_),
          sizes_(n, 0),
          thresholds_(n, std::numeric_limits<float>::infinity()),
          saw_nan_(n, 0) {}

    // Offers every value to embedding i.
    void offer_all(std::size_t i, std::span<const float> values) {
        const std::size_t n = values.size();
        std::size_t c = 0;
        for (; c + kStride <= n; c += kStride) {
            if (!any_hit(values.data() + c, Lanes{} + thresholds_[i])) continue;
            for (std::size_t l = 0; l < kStride; ++l) offer(i, values[c + l]);
        }
        for (; c < n; ++c) offer(i, values[c]);
    }

    // Offers values[c] to embedding first + c, for every c.
    void offer_each(std::size_t first, std::span<const float> values) {
        const std::size_t n = values.size();
        std::size_t c = 0;
        for (; c + kStride <= n; c += kStride) {
            if (!any_hit(values.data() + c, thresholds_.data() + first + c)) continue;
            for (std::size_t l = 0; l < kStride; ++l) offer(first + c + l, values[c + l]);
        }
        for (; c < n; ++c) offer(first + c, values[c]);
    }

    // Embedding i's k smallest values, in no particular order, padded with +∞ when fewer than
    // k values below +∞ were offered.
    std::span<const float> smallest(std::size_t i) {
        if (sizes_[i] > k_) cut_back(i);
        const auto buffer = std::span(buffers_).subspan(i * capacity_, k_);
        std::fill(buffer.begin() + sizes_[i], buffer.end(), std::numeric_limits<float>::infinity());
        return buffer;
    }

    bool saw_nan(std::size_t i) const noexcept { return saw_nan_[i] != 0; }

private:
    static constexpr std::size_t kStride = 4 * sizeof(Lanes) / sizeof(float);

    // Whether any of kStride values is below its threshold, or NaN.
    static bool any_hit(const float* values, Lanes threshold) {
        LaneMask hits = {};
        for (std::size_t v = 0; v < 4; ++v) {
            const Lanes value = load_lanes(values + v * kStride / 4);
            hits |= (value < threshold) | (value != value);
        }
        return (hits[0] | hits[1] | hits[2] | hits[3]) != 0;
    }
    static bool any_hit(const float* values, const float* thresholds) {
        LaneMask hits = {};
        for (std::size_t v = 0; v < 4; ++v) {
            const Lanes value = load_lanes(values + v * kStride / 4);
            hits |= (value < load_lanes(thresholds + v * kStride / 4)) | (value != value);
        }
        return (hits[0] | hits[1] | hits[2] | hits[3]) != 0;
    }

    void offer(std::size_t i, float value) {
        if (value != value) saw_nan_[i] = 1;
        if (!(value < thresholds_[i])) return;
        buffers_[i * capacity_ + sizes_[i]++] = value;
        if (sizes_[i] == capacity_) cut_back(i);
    }

    void cut_back(std::size_t i) {
        const auto buffer = buffers_.begin() + static_cast<std::ptrdiff_t>(i * capacity_);
        std::nth_element(buffer, buffer + static_cast<std::ptrdiff_t>(k_ - 1),
                         buffer + static_cast<std::ptrdiff_t>(sizes_[i]));
        thresholds_[i] = buffer[static_cast<std::ptrdiff_t>(k_ - 1)];
        sizes_[i] = k_;
    }

    std::size_t k_;
    std::size_t capacity_;            // of each embedding's buffer
    std::vector<float> buffers_;      // capacity_ per embedding
    std::vector<std::size_t> sizes_;  // values held in each buffer
    std::vector<float> thresholds_;   // values not below it are not kept
    std::vector<char> saw_nan_;
};

// Offers every embedding's half squared distances to all embeddings to its selection, one
// distance row at a time or, with each pair's product computed once, in tiles. An embedding's
// own entry is offered as the largest finite float, so it is never its own neighbour.
void offer_all_distances(const DistanceCalculator& embeddings, const DistanceTiling& tiling,
                         SmallestPerEmbedding& smallest) {
    constexpr float kSelf = std::numeric_limits<float>::max();
    const std::size_t n = embeddings.size();
    if (!tiling.tiled(n)) {
        std::vector<float> distances(n);
        for (std::size_t i = 0; i < n; ++i) {
            embeddings.distances_from_sample(i, distances);
            distances[i] = kSelf;
            smallest.offer_all(i, distances);
        }
        return;
    }
    // A tile of rows against the rows from its first one on: the tiles narrow as `first` grows,
    // so they grow taller within the same budget.
    std::vector<float> tile(std::min(n * n, std::max(tiling.max_tile_bytes / sizeof(float), n)));
    std::vector<float> mirror(n);
    for (std::size_t first = 0; first < n;) {
        const std::size_t rows = std::min(tiling.rows_per_tile(n - first), n - first);
        embeddings.distances_among_rows(
            first, rows, tile, mirror,
            [&](std::size_t r, std::span<float> from_row, std::span<float> to_row) {
                from_row[r] = kSelf;
                smallest.offer_all(first + r, from_row);
                // The rows of this tile get their entries for one another from their own rows.
                smallest.offer_each(first + rows, to_row.subspan(rows));
            });
        first += rows;
    }
}

// Row i of the neighbour matrix: the Euclidean distances (÷ √2) to embedding i's k nearest
// others. Clamped at 0 before the root: coinciding embeddings can come out slightly below zero,
// whose root would be NaN. A NaN distance (from NaN coordinates, or ∞ − ∞) has no rank: it is
// kept first, so it reaches the neighbour matrix and every score of the call becomes NaN,
// whatever its place among the distances.
void fill_neighbor_matrix(const DistanceCalculator& embeddings, const DistanceTiling& tiling,
                          Matrix& neighbors) {
    SmallestPerEmbedding smallest(embeddings.size(), neighbors.cols());
    offer_all_distances(embeddings, tiling, smallest);
    for (std::size_t i = 0; i < neighbors.rows(); ++i) {
        const auto kept = smallest.smallest(i);
        const auto row = neighbors.row(i);
        for (std::size_t c = 0; c < kept.size(); ++c) row[c] = std::sqrt(std::max(kept[c], 0.0f));
        if (smallest.saw_nan(i)) row[0] = std::numeric_limits<float>::quiet_NaN();
    }
}

}  // namespace

Typicality::Typicality(RowList embeddings) : embeddings_(std::move(embeddings)) {}

std::vector<float> Typicality::calculate_typicality(std::uint64_t num_nearest_neighbors) const {
    return calculate_typicality(num_nearest_neighbors, DistanceTiling{});
}

std::vector<float> Typicality::calculate_typicality(std::uint64_t num_nearest_neighbors,
                                                    const DistanceTiling& tiling) const {
    if (num_nearest_neighbors == 0) {
        fail_assertion("num_nearest_neighbors (K) has to be positive", 0, 0);
    }
    const std::size_t n = size();
    if (n < 2) fail_missing_value();  // no neighbours at all: their mean does not exist
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::uint64_t>(num_nearest_neighbors, static_cast<std::uint64_t>(n - 1)));

    Matrix neighbors(n, k);
    fill_neighbor_matrix(embeddings_, tiling, neighbors);

    std::vector<float> row_sums(n);
    for (std::size_t i = 0; i < n; ++i) row_sums[i] = pairwise_sum(neighbors.row(i));
    const float mean = pairwise_sum(row_sums) / static_cast<float>(n * k);

    std::vector<float> scores(n);
    if (mean == 0.0f) {  // every kept distance is 0: all alike, all fully typical
        std::fill(scores.begin(), scores.end(), 1.0f);
        return scores;
    }
    std::vector<float> terms(k);
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = neighbors.row(i);
        for (std::size_t c = 0; c < k; ++c) terms[c] = std::exp(-(row[c] / mean));
        scores[i] = pairwise_sum(terms) / static_cast<float>(k);
    }
    return scores;
}

}  // namespace vk
