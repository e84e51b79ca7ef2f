#include "typicality.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "distance_kernels.hpp"
#include "failure.hpp"
#include "float_lanes.hpp"
#include "summation.hpp"

namespace vk {
namespace {

// One embedding's candidate neighbour: its expanded half squared distance and its row.
struct Candidate {
    float value;
    std::uint32_t index;
};

// For every embedding, the candidates for its k nearest others among the values offered to it
// so far (k ≥ 1), offered in any order and in any number of pieces.
//
// Each embedding gathers values below its threshold in a buffer; when the buffer fills, it is
// cut back to its k smallest and the threshold drops to the largest of them plus the
// embedding's margin (faiss's ReservoirTopN, widened): the expanded values err by up to half
// the margin, so a value within it of the k-th smallest may belong to a nearer row, and is kept
// for the direct measurement. Blocks of values with none below the threshold, most of them
// once the thresholds have settled, cost a few vector comparisons. NaN has no rank: it is never
// kept, only noted (saw_nan).
class SmallestPerEmbedding {
  public:
    // An embedding is offered n values at most, so a buffer never needs room for more.
    SmallestPerEmbedding(std::size_t n, std::size_t k, std::vector<float> margins)
        : k_(k),
          capacity_(std::min(2 * k + 16, n)),
          buffers_(n * capacity_),
          sizes_(n, 0),
          thresholds_(n, std::numeric_limits<float>::infinity()),
          margins_(std::move(margins)),
          saw_nan_(n, 0) {}

    // Offers values[c] to embedding i, as its distance to row first_index + c.
    void offer_all(std::size_t i, std::span<const float> values, std::size_t first_index) {
        const std::size_t n = values.size();
        std::size_t c = 0;
        for (; c + kStride <= n; c += kStride) {
            if (!any_hit(values.data() + c, Lanes{} + thresholds_[i])) continue;
            for (std::size_t l = 0; l < kStride; ++l) offer(i, values[c + l], first_index + c + l);
        }
        for (; c < n; ++c) offer(i, values[c], first_index + c);
    }

    // Offers values[c] to embedding first + c, as its distance to row `index`, for every c.
    void offer_each(std::size_t first, std::span<const float> values, std::size_t index) {
        const std::size_t n = values.size();
        std::size_t c = 0;
        for (; c + kStride <= n; c += kStride) {
            if (!any_hit(values.data() + c, thresholds_.data() + first + c)) continue;
            for (std::size_t l = 0; l < kStride; ++l) offer(first + c + l, values[c + l], index);
        }
        for (; c < n; ++c) offer(first + c, values[c], index);
    }

    // Embedding i's candidates, at least its k smallest values (fewer only when fewer values
    // below +∞ were offered), in no particular order.
    std::span<const Candidate> candidates(std::size_t i) const {
        return std::span(buffers_).subspan(i * capacity_, sizes_[i]);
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

    void offer(std::size_t i, float value, std::size_t index) {
        if (value != value) saw_nan_[i] = 1;
        if (!(value < thresholds_[i])) return;
        buffers_[i * capacity_ + sizes_[i]++] = {value, static_cast<std::uint32_t>(index)};
        if (sizes_[i] == capacity_) cut_back(i);
    }

    // Keeps the k smallest and those within the margin of the k-th. When near-ties fill most
    // of the buffer, keeps only the k smallest: ties that close are at the rounding level.
    void cut_back(std::size_t i) {
        const auto buffer = buffers_.begin() + static_cast<std::ptrdiff_t>(i * capacity_);
        const auto kth = buffer + static_cast<std::ptrdiff_t>(k_ - 1);
        const auto end = buffer + static_cast<std::ptrdiff_t>(sizes_[i]);
        const auto by_value = [](const Candidate& a, const Candidate& b) {
            return a.value < b.value;
        };
        std::nth_element(buffer, kth, end, by_value);
        const float widened = kth->value + margins_[i];
        const auto kept = std::partition(
            kth + 1, end, [&](const Candidate& candidate) { return candidate.value < widened; });
        const auto count = static_cast<std::size_t>(kept - buffer);
        if (count <= (capacity_ + k_) / 2) {
            thresholds_[i] = widened;
            sizes_[i] = count;
        } else {
            thresholds_[i] = kth->value;
            sizes_[i] = k_;
        }
    }

    std::size_t k_;
    std::size_t capacity_;            // of each embedding's buffer
    std::vector<Candidate> buffers_;  // capacity_ per embedding
    std::vector<std::size_t> sizes_;  // candidates held in each buffer
    std::vector<float> thresholds_;   // values not below it are not kept
    std::vector<float> margins_;      // twice each embedding's bound on the expansion's error
    std::vector<char> saw_nan_;
};

// Twice the bound on the error of each embedding's expanded distances to the others.
std::vector<float> expansion_margins(const DistanceCalculator& embeddings) {
    const auto norms = embeddings.half_squared_norms();
    float largest = 0.0f;
    for (const float norm : norms) largest = std::max(largest, norm);
    std::vector<float> margins(norms.size());
    for (std::size_t i = 0; i < norms.size(); ++i) {
        margins[i] = 2.0f * expansion_error_bound(embeddings.dimensions(), norms[i], largest);
    }
    return margins;
}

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
            smallest.offer_all(i, distances, 0);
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
                smallest.offer_all(first + r, from_row, first);
                // The rows of this tile get their entries for one another from their own rows.
                smallest.offer_each(first + rows, to_row.subspan(rows), first + r);
            });
        first += rows;
    }
}

// Row i of the neighbour matrix: the Euclidean distances (÷ √2) to embedding i's k nearest
// others, measured directly between the candidates the expansion found (identical embeddings
// are at distance 0 exactly). A NaN distance (from NaN coordinates, or ∞ − ∞) has no rank: it
// is kept first, so it reaches the neighbour matrix and every score of the call becomes NaN,
// whatever its place among the distances. Rows with fewer than k candidates below +∞ are
// padded with +∞.
void fill_neighbor_matrix(const DistanceCalculator& embeddings, const DistanceTiling& tiling,
                          Matrix& neighbors) {
    SmallestPerEmbedding smallest(embeddings.size(), neighbors.cols(),
                                  expansion_margins(embeddings));
    offer_all_distances(embeddings, tiling, smallest);
    const Matrix& rows = embeddings.embeddings();
    std::vector<float> measured;
    for (std::size_t i = 0; i < neighbors.rows(); ++i) {
        measured.clear();
        for (const Candidate& candidate : smallest.candidates(i)) {
            measured.push_back(candidate.index == i
                                   ? std::numeric_limits<float>::max()
                                   : 0.5f * squared_distance(rows.row(i).data(),
                                                             rows.row(candidate.index).data(),
                                                             rows.cols()));
        }
        const std::size_t k = neighbors.cols();
        measured.resize(std::max(measured.size(), k), std::numeric_limits<float>::infinity());
        const auto kth = measured.begin() + static_cast<std::ptrdiff_t>(k - 1);
        std::nth_element(measured.begin(), kth, measured.end());
        const auto row = neighbors.row(i);
        for (std::size_t c = 0; c < k; ++c) row[c] = std::sqrt(measured[c]);
        if (smallest.saw_nan(i)) row[0] = std::numeric_limits<float>::quiet_NaN();
    }
}

// The embeddings less their mean.
Matrix centred(RowList embeddings) {
    Matrix rows = matrix_of_rows(std::move(embeddings));
    subtract_from_rows(rows, finite_column_means(rows));
    return rows;
}

}  // namespace

Typicality::Typicality(RowList embeddings) : embeddings_(centred(std::move(embeddings))) {}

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
