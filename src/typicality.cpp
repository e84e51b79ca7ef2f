#include "typicality.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <utility>

#include "failure.hpp"
#include "summation.hpp"

namespace vk {
namespace {

using Lanes = float __attribute__((vector_size(16)));
using LaneMask = std::int32_t __attribute__((vector_size(16)));

Lanes load_lanes(const float* values) {
    Lanes lanes;
    std::memcpy(&lanes, values, sizeof lanes);
    return lanes;
}

// The k smallest values of a row of half squared distances (k ≥ 1), in no particular order.
//
// Values below a threshold are gathered in a buffer of 2k; when it fills, it is cut back to its
// k smallest and the threshold drops to the largest of them (faiss's ReservoirTopN). Blocks of
// values with none below the threshold, most of a long row, cost a few vector comparisons.
// NaN has no rank: it is never kept, only noted (saw_nan).
class SmallestValues {
public:
    explicit SmallestValues(std::size_t k) : k_(k), buffer_(2 * k) {}

    // The k smallest of `values`, padded with +∞ when fewer than k are below +∞. The span is
    // valid until the next call.
    std::span<const float> select(std::span<const float> values) {
        size_ = 0;
        threshold_ = std::numeric_limits<float>::infinity();
        saw_nan_ = false;
        constexpr std::size_t kStride = 4 * sizeof(Lanes) / sizeof(float);
        const std::size_t n = values.size();
        std::size_t i = 0;
        for (; i + kStride <= n; i += kStride) {
            const Lanes threshold = Lanes{} + threshold_;
            LaneMask hits = {};
            for (std::size_t k = 0; k < 4; ++k) {
                const Lanes value = load_lanes(values.data() + i + k * kStride / 4);
                hits |= (value < threshold) | (value != value);
            }
            if ((hits[0] | hits[1] | hits[2] | hits[3]) == 0) continue;
            for (std::size_t l = 0; l < kStride; ++l) consider(values[i + l]);
        }
        for (; i < n; ++i) consider(values[i]);
        if (size_ > k_) cut_back();
        std::fill(buffer_.begin() + size_, buffer_.begin() + k_,
                  std::numeric_limits<float>::infinity());
        return std::span(buffer_).first(k_);
    }

    bool saw_nan() const noexcept { return saw_nan_; }

private:
    void consider(float value) {
        if (value != value) saw_nan_ = true;
        if (!(value < threshold_)) return;
        buffer_[size_++] = value;
        if (size_ == buffer_.size()) cut_back();
    }

    void cut_back() {
        std::nth_element(buffer_.begin(), buffer_.begin() + (k_ - 1), buffer_.begin() + size_);
        threshold_ = buffer_[k_ - 1];
        size_ = k_;
    }

    std::size_t k_;
    std::vector<float> buffer_;
    std::size_t size_ = 0;
    float threshold_ = 0.0f;
    bool saw_nan_ = false;
};

// Row `self` of the neighbour matrix from that embedding's half squared distances to all
// embeddings: the Euclidean distances (÷ √2) to its k nearest others.
//
// The embedding's own entry becomes the largest finite float, so it is never its own neighbour.
// A NaN (from NaN coordinates, or ∞ − ∞) has no rank: it is kept first, so it reaches the
// neighbour matrix and every score of the call becomes NaN, whatever its place in the row.
// Kept values are clamped at 0 before the root: coinciding embeddings can come out slightly
// below zero, whose root would be NaN.
void nearest_neighbors(std::span<float> distances, std::size_t self, SmallestValues& smallest,
                       std::span<float> neighbor_row) {
    distances[self] = std::numeric_limits<float>::max();
    const auto kept = smallest.select(distances);
    for (std::size_t c = 0; c < kept.size(); ++c) {
        neighbor_row[c] = std::sqrt(std::max(kept[c], 0.0f));
    }
    if (smallest.saw_nan()) neighbor_row[0] = std::numeric_limits<float>::quiet_NaN();
}

// Fills the n × k neighbour matrix, with distance rows taken one at a time or in tiles.
void fill_neighbor_matrix(const DistanceCalculator& embeddings, const DistanceTiling& tiling,
                          Matrix& neighbors) {
    const std::size_t n = embeddings.size();
    SmallestValues smallest(neighbors.cols());
    if (!tiling.tiled(n)) {
        std::vector<float> distances(n);
        for (std::size_t i = 0; i < n; ++i) {
            embeddings.distances_from_sample(i, distances);
            nearest_neighbors(distances, i, smallest, neighbors.row(i));
        }
        return;
    }
    const std::size_t d = embeddings.dimensions();
    const std::size_t tile_rows = std::min(tiling.rows_per_tile(n), n);
    std::vector<float> tile(tile_rows * n);
    for (std::size_t first = 0; first < n; first += tile_rows) {
        const std::size_t rows = std::min(tile_rows, n - first);
        const MatrixView block{embeddings.embeddings().data() + first * d, rows, d};
        embeddings.distances_to_block(block, embeddings.half_squared_norms().subspan(first, rows),
                                      tile, [&](std::size_t r, std::span<float> distances) {
                                          nearest_neighbors(distances, first + r, smallest,
                                                            neighbors.row(first + r));
                                      });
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
