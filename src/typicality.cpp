#include "typicality.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "distance_kernels.hpp"
#include "failure.hpp"
#include "matrix.hpp"
#include "summation.hpp"

namespace vk {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::size_t kKeyBlock = 384;  // rows packed at once: in the second-level cache
constexpr std::size_t kHubs = 32;       // rows nearest the mean, visited first (a multiple of 4)
constexpr std::size_t kLeafRows = 32;   // the visiting order's smallest groups

// For every embedding, the k smallest half squared distances to other embeddings among those
// offered to it, in ascending order, and whether a NaN was offered. Only values matter, not
// which embedding they belong to, so the outcome does not depend on the order of the offers.
class SmallestPerEmbedding {
  public:
    SmallestPerEmbedding(std::size_t n, std::size_t k) : k_(k), lists_(n), saw_nan_(n, 0) {}

    void offer(std::size_t i, float value) {
        if (value != value) {  // NaN has no rank: noted, never kept
            saw_nan_[i] = 1;
            return;
        }
        lists_[i].push_back(value);
        if (lists_[i].size() >= 2 * k_ + 16) keep_smallest(i);
    }

    // Embedding i's k smallest in ascending order, +∞ for any not offered.
    void ascending(std::size_t i, std::span<float> out) {
        keep_smallest(i);
        std::fill(out.begin(), out.end(), kInfinity);
        std::sort(lists_[i].begin(), lists_[i].end());
        std::copy(lists_[i].begin(), lists_[i].end(), out.begin());
    }

    bool saw_nan(std::size_t i) const noexcept { return saw_nan_[i] != 0; }
    std::size_t k() const noexcept { return k_; }

  private:
    void keep_smallest(std::size_t i) {
        auto& list = lists_[i];
        if (list.size() <= k_) return;
        std::nth_element(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(k_ - 1),
                         list.end());
        list.resize(k_);
    }

    std::size_t k_;
    std::vector<std::vector<float>> lists_;
    std::vector<char> saw_nan_;
};

float measure(const Matrix& rows, std::size_t i, std::size_t j) {
    return half_squared_distance(rows.row(i).data(), rows.row(j).data(), rows.cols());
}

// Every pair measured, each once, offered to both ends.
void offer_every_pair(const Matrix& rows, SmallestPerEmbedding& smallest) {
    for (std::size_t i = 0; i < rows.rows(); ++i) {
        for (std::size_t j = i + 1; j < rows.rows(); ++j) {
            const float value = measure(rows, i, j);
            smallest.offer(i, value);
            smallest.offer(j, value);
        }
    }
}

// For every embedding, the k smallest half squared distances measured to other embeddings so
// far, as a max-heap (its top is the k-th smallest once k are held), and whether a NaN was
// measured. Only values matter, not which embedding they belong to, so the outcome does not
// depend on the order of the measurements.
class NearestPerEmbedding {
  public:
    NearestPerEmbedding(std::size_t n, std::size_t k)
        : k_(k), heaps_(n * k), counts_(n, 0), limits_(n, kInfinity), saw_nan_(n, 0) {}

    // Offers a measured value to embedding i; true when i's limit fell.
    bool offer(std::size_t i, float value) {
        if (!(value < limits_[i])) {
            if (value != value) saw_nan_[i] = 1;  // NaN has no rank: noted, never kept
            return false;
        }
        float* heap = heaps_.data() + i * k_;
        std::uint32_t& count = counts_[i];
        if (count < k_) {
            heap[count++] = value;
            std::push_heap(heap, heap + count);
            if (count < k_) return false;
        } else {
            replace_top(heap, value);
        }
        limits_[i] = heap[0];
        return true;
    }

    // No pair measuring above it can be among i's k nearest: the k-th smallest value measured,
    // +∞ before k.
    float limit(std::size_t i) const noexcept { return limits_[i]; }

    // Embedding i's k smallest in ascending order, +∞ for any not measured.
    void ascending(std::size_t i, std::span<float> out) {
        float* heap = heaps_.data() + i * k_;
        std::fill(out.begin(), out.end(), kInfinity);
        std::copy(heap, heap + counts_[i], out.begin());
        std::sort(out.begin(), out.begin() + counts_[i]);
    }

    bool saw_nan(std::size_t i) const noexcept { return saw_nan_[i] != 0; }

  private:
    // The top (largest) leaves for `value`, smaller than it.
    void replace_top(float* heap, float value) const noexcept {
        std::size_t hole = 0;
        for (;;) {
            std::size_t child = 2 * hole + 1;
            if (child >= k_) break;
            if (child + 1 < k_ && heap[child] < heap[child + 1]) ++child;
            if (!(value < heap[child])) break;
            heap[hole] = heap[child];
            hole = child;
        }
        heap[hole] = value;
    }

    std::size_t k_;
    std::vector<float> heaps_;  // k per embedding
    std::vector<std::uint32_t> counts_;
    std::vector<float> limits_;
    std::vector<char> saw_nan_;
};

// The pairs measured only where their codes cannot rule them out (code_screen.hpp): block by
// block of stored rows, each row coded as a probe meets the rows after it, and the pair is
// measured unless the quick test rules it out for both ends against their limits, the k-th
// smallest value measured so far. Each pair is visited once and its value offered to both ends.
// A pair ruled out against an earlier limit stays out, as limits only fall.
class ScreenedPairs {
  public:
    ScreenedPairs(const Matrix& rows, const RowCodes& codes, std::size_t k)
        : rows_(rows),
          codes_(codes),
          numbers_(stored_numbers(codes)),
          bounds_(rows.cols()),
          column_reach_(rows.rows(), kInfinity),
          nearest_(rows.rows(), k) {}

    NearestPerEmbedding& measure() {
        const std::size_t n = rows_.rows();
        code_probes(rows_.view(), codes_.stride(), kFineProbes, probes_);
        for (std::size_t begin = 0; begin < n; begin += kKeyBlock) {
            const std::size_t end = std::min(n, begin + kKeyBlock);
            pack_codes(codes_, begin, end, packed_);
            const std::size_t stride = packed_.padded_rows();
            products_.resize(kProbeGroup * stride);
            lower_.resize(stride);
            // The hubs first, then the other probes from the block's rows backwards: in the
            // visiting order the rows just before a row are its likely neighbours, so every
            // row's limit falls early and rules out more of the pairs that follow.
            const std::size_t groups = (end - 1 + kProbeGroup - 1) / kProbeGroup;
            const std::size_t hub_groups = std::min(groups, kHubs / kProbeGroup);
            for (std::size_t g = 0; g < groups; ++g) {
                const std::size_t first =
                    (g < hub_groups ? g : groups - 1 - (g - hub_groups)) * kProbeGroup;
                // Probes meet only the rows after them: steps of the block before those are
                // skipped.
                const std::size_t from = std::max(begin, first + 1) - begin;
                probe_products_from(probes_, first, packed_, from, products_.data(), stride);
                for (std::size_t i = first; i < std::min(first + kProbeGroup, end - 1); ++i) {
                    measure_row(i, products_.data() + (i - first) * stride, begin, end);
                }
            }
        }
        return nearest_;
    }

  private:
    static constexpr std::size_t kBatch = 4;  // pairs measured at once

    // Row i against the rows j in [max(begin, i + 1), end).
    void measure_row(std::size_t i, const std::int32_t* products, std::size_t begin,
                     std::size_t end) {
        const std::size_t from = std::max(begin, i + 1) - begin;
        const std::size_t count = end - begin;
        const float probe_error = probes_.numbers.error[i];
        coded_squared_lower(probes_.numbers.double_scale[i], probes_.numbers.coded_norm[i],
                            products + from, numbers_.scale.data() + begin + from,
                            numbers_.coded_norm.data() + begin + from, count - from,
                            lower_.data() + from);
        const float* errors = numbers_.error.data() + begin;
        float* column_reach = column_reach_.data() + begin;
        float reach = probe_reach(bounds_, nearest_.limit(i), probe_error);
        hits_.clear();
        pairs_not_ruled_out_either(lower_.data(), errors, reach, column_reach, probe_error, from,
                                   count, hits_);
        const float* row = rows_.row(i).data();
        std::size_t next = 0;
        while (next < hits_.size()) {
            // The next few pairs still not ruled out by the limits as they are now.
            std::size_t batch = 0;
            for (; next < hits_.size() && batch < kBatch; ++next) {
                const std::uint32_t c = hits_[next];
                if (lower_[c] <= ruled_out_above(reach, errors[c]) ||
                    lower_[c] <= ruled_out_above(column_reach[c], probe_error)) {
                    batch_[batch] = c;
                    others_[batch++] = rows_.row(begin + c).data();
                }
            }
            squared_distances_to_rows(row, others_, batch, rows_.cols(), values_);
            for (std::size_t m = 0; m < batch; ++m) {
                const std::size_t c = batch_[m];
                const float value = 0.5f * values_[m];
                if (nearest_.offer(i, value)) {
                    reach = probe_reach(bounds_, nearest_.limit(i), probe_error);
                    // A probe of this block is also a stored row for the probes still to come.
                    if (i >= begin) {
                        column_reach[i - begin] =
                            probe_reach(bounds_, nearest_.limit(i), errors[i - begin]);
                    }
                }
                if (nearest_.offer(begin + c, value)) {
                    column_reach[c] = probe_reach(bounds_, nearest_.limit(begin + c), errors[c]);
                }
            }
        }
    }

    const Matrix& rows_;
    const RowCodes& codes_;
    ScreenNumbers numbers_;
    DistanceBounds bounds_;
    std::vector<float> column_reach_;  // per row as a stored row: its reach for its own limit
    NearestPerEmbedding nearest_;
    CodedProbes probes_;
    PackedCodes packed_;
    std::vector<std::int32_t> products_;
    std::vector<float> lower_;
    std::vector<std::uint32_t> hits_;
    std::uint32_t batch_[kBatch] = {};
    const float* others_[kBatch] = {};
    float values_[kBatch] = {};
};

// Row i of the neighbour matrix: the Euclidean distances (÷ √2) to embedding i's k nearest
// others in ascending order, each measured directly (identical embeddings are at distance 0
// exactly). A NaN distance (from NaN coordinates, or ∞ − ∞) has no rank: it is put first, so it
// reaches the neighbour matrix and every score of the call becomes NaN.
// The embeddings are stored in visiting order: position p holds embedding order[p].
void fill_neighbor_matrix(const DistanceCalculator& embeddings, const RowCodes& codes,
                          std::span<const std::uint32_t> order, Screening screening,
                          Matrix& neighbors) {
    const Matrix& rows = embeddings.embeddings();
    const auto fill = [&](auto& smallest) {
        for (std::size_t i = 0; i < neighbors.rows(); ++i) {
            const auto row = neighbors.row(order[i]);
            smallest.ascending(i, row);
            for (float& value : row) value = std::sqrt(value);
            if (smallest.saw_nan(i)) row[0] = std::numeric_limits<float>::quiet_NaN();
        }
    };
    if (screening == Screening::codes && codes.rows() == rows.rows() && rows.cols() > 0) {
        ScreenedPairs pairs(rows, codes, neighbors.cols());
        fill(pairs.measure());
    } else {
        SmallestPerEmbedding smallest(rows.rows(), neighbors.cols());
        offer_every_pair(rows, smallest);
        fill(smallest);
    }
}

// The embeddings less their mean.
Matrix centred(RowList embeddings) {
    Matrix rows = matrix_of_rows(std::move(embeddings));
    subtract_from_rows(rows, finite_column_means(rows));
    return rows;
}

// A key that orders every float, NaN as +∞.
std::int32_t order_key(float value) noexcept {
    return distance_key(value == value ? value : kInfinity);
}

// Orders positions [begin, end) of `order` so that rows near each other tend to be near each
// other in it: split at the median of the column of largest spread, each half in turn, down to
// groups of kLeafRows (a k-d tree's order). Ties go by row number, so the order is fixed.
void bisect(const Matrix& rows, std::span<std::uint32_t> order, std::vector<double>& sums,
            std::vector<double>& squares) {
    if (order.size() <= kLeafRows || rows.cols() == 0) return;
    sums.assign(rows.cols(), 0.0);
    squares.assign(rows.cols(), 0.0);
    for (const std::uint32_t r : order) {
        const auto row = rows.row(r);
        for (std::size_t c = 0; c < rows.cols(); ++c) {
            const double v = row[c];
            sums[c] += v;
            squares[c] += v * v;
        }
    }
    std::size_t widest = 0;
    double widest_spread = -1.0;
    for (std::size_t c = 0; c < rows.cols(); ++c) {
        const double spread = squares[c] - sums[c] * sums[c] / static_cast<double>(order.size());
        if (spread > widest_spread) widest = c, widest_spread = spread;
    }
    const auto half = order.begin() + static_cast<std::ptrdiff_t>(order.size() / 2);
    std::nth_element(order.begin(), half, order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::int32_t ka = order_key(rows.row(a)[widest]);
        const std::int32_t kb = order_key(rows.row(b)[widest]);
        return ka != kb ? ka < kb : a < b;
    });
    bisect(rows, order.first(order.size() / 2), sums, squares);
    bisect(rows, order.subspan(order.size() / 2), sums, squares);
}

// The order in which the screen visits the rows (it changes no result, only how soon each
// row's limit falls): first the kHubs rows nearest the mean, which are near many rows (with a
// smaller norm, a row is nearer to all others on average), then the others bisected.
std::vector<std::uint32_t> visiting_order(const Matrix& rows) {
    std::vector<std::uint32_t> order(rows.rows());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::vector<std::int32_t> norms(rows.rows());
    for (std::size_t i = 0; i < rows.rows(); ++i) {
        double norm = 0.0;
        for (const float v : rows.row(i)) norm += static_cast<double>(v) * v;
        norms[i] = order_key(static_cast<float>(norm));
    }
    const std::size_t hubs = std::min(kHubs, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(hubs), order.end(),
                      [&](std::uint32_t a, std::uint32_t b) {
                          return norms[a] != norms[b] ? norms[a] < norms[b] : a < b;
                      });
    std::vector<double> sums, squares;
    bisect(rows, std::span(order).subspan(hubs), sums, squares);
    return order;
}

// Moves row order[p] to position p for every p, in place (cycle by cycle, one row aside).
void arrange(Matrix& rows, std::span<const std::uint32_t> order) {
    std::vector<char> placed(order.size(), 0);
    std::vector<float> aside(rows.cols());
    for (std::size_t start = 0; start < order.size(); ++start) {
        if (placed[start] || order[start] == start) continue;
        std::copy_n(rows.row(start).begin(), rows.cols(), aside.begin());
        std::size_t p = start;
        while (order[p] != start) {
            std::copy_n(rows.row(order[p]).begin(), rows.cols(), rows.row(p).begin());
            placed[p] = 1;
            p = order[p];
        }
        std::copy_n(aside.begin(), rows.cols(), rows.row(p).begin());
        placed[p] = 1;
    }
}

}  // namespace

struct Typicality::Arranged {
    std::vector<std::uint32_t> order;
    Matrix rows;
};

Typicality::Typicality(RowList embeddings) : Typicality(arranged(std::move(embeddings))) {}

Typicality::Arranged Typicality::arranged(RowList embeddings) {
    Matrix rows = centred(std::move(embeddings));
    std::vector<std::uint32_t> order = visiting_order(rows);
    arrange(rows, order);
    return {std::move(order), std::move(rows)};
}

Typicality::Typicality(Arranged arranged)
    : order_(std::move(arranged.order)), embeddings_(std::move(arranged.rows)) {
    if (RowCodes::codable(embeddings_.dimensions())) {
        codes_ = RowCodes(embeddings_.embeddings().view());
    }
}

std::vector<float> Typicality::calculate_typicality(std::uint64_t num_nearest_neighbors,
                                                    Screening screening) const {
    if (num_nearest_neighbors == 0) {
        fail_assertion("num_nearest_neighbors (K) has to be positive", 0, 0);
    }
    const std::size_t n = size();
    if (n < 2) fail_missing_value();  // no neighbours at all: their mean does not exist
    const std::size_t k = static_cast<std::size_t>(
        std::min<std::uint64_t>(num_nearest_neighbors, static_cast<std::uint64_t>(n - 1)));

    Matrix neighbors(n, k);
    fill_neighbor_matrix(embeddings_, codes_, order_, screening, neighbors);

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
