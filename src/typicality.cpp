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
#include "matrix.hpp"
#include "summation.hpp"

namespace vk {
namespace {

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::size_t kKeyBlock = 768;  // rows packed at once: in the second-level cache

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

// For every embedding, the other embeddings that may be among its k nearest, from the bounds of
// their measured half squared distances (distance_bounds.hpp): its limit is the k-th smallest
// upper bound offered to it (+∞ before k), and every offer whose lower bound is at most the limit
// is kept. The limit only falls; the k pairs that set it are always kept, so at least k are.
class CandidatesPerEmbedding {
  public:
    struct Candidate {
        double lower;
        std::uint32_t other;
    };

    CandidatesPerEmbedding(std::size_t n, std::size_t k)
        : k_(k),
          uppers_(n * k),
          upper_counts_(n, 0),
          limits_(n, kInfinity),
          lists_(n),
          next_drop_(n, 4 * k + 16) {}

    // Offers the pair (i, other) with bounds [lower, upper]; true when i's limit fell.
    bool offer(std::size_t i, std::uint32_t other, double lower, double upper) {
        if (!(lower <= limits_[i])) return false;
        auto& list = lists_[i];
        list.push_back({lower, other});
        const bool fell = add_upper(i, upper);
        if (list.size() >= next_drop_[i]) {
            drop_above_limit(i);
            next_drop_[i] = std::max(4 * k_ + 16, 2 * list.size());  // amortised: O(1) per offer
        }
        return fell;
    }

    // No pair with a lower bound above it can be among i's k nearest.
    float limit(std::size_t i) const noexcept { return limits_[i]; }

    // The candidates of i that remain under its final limit.
    std::span<const Candidate> candidates(std::size_t i) {
        drop_above_limit(i);
        return lists_[i];
    }

  private:
    // The k smallest upper bounds, a max-heap per embedding; the limit is its top once full,
    // rounded up to single precision.
    bool add_upper(std::size_t i, double upper) {
        float* heap = uppers_.data() + i * k_;
        std::size_t& count = upper_counts_[i];
        const float rounded = float_at_or_above(upper);
        if (count < k_) {
            heap[count++] = rounded;
            std::push_heap(heap, heap + count);
            if (count < k_) return false;
        } else {
            if (!(rounded < heap[0])) return false;
            std::pop_heap(heap, heap + k_);
            heap[k_ - 1] = rounded;
            std::push_heap(heap, heap + k_);
        }
        limits_[i] = heap[0];
        return true;
    }

    void drop_above_limit(std::size_t i) {
        auto& list = lists_[i];
        const double limit = limits_[i];
        std::erase_if(list, [&](const Candidate& c) { return !(c.lower <= limit); });
    }

    static float float_at_or_above(double value) {
        float rounded = static_cast<float>(value);
        if (static_cast<double>(rounded) < value) rounded = std::nextafter(rounded, kInfinity);
        return rounded;
    }

    std::size_t k_;
    std::vector<float> uppers_;              // k per embedding
    std::vector<std::size_t> upper_counts_;  // upper bounds held per embedding
    std::vector<float> limits_;
    std::vector<std::vector<Candidate>> lists_;
    std::vector<std::size_t> next_drop_;  // list length at which to drop again
};

// The pairs measured only where their codes cannot rule them out (code_screen.hpp): block by
// block of stored rows, each row coded as a probe meets the rows after it, and the pair's bounds
// are offered to both ends unless the quick test rules it out for both. Then each embedding's
// remaining candidates are measured. A pair ruled out against an earlier limit stays out, as
// limits only fall.
class ScreenedPairs {
  public:
    ScreenedPairs(const Matrix& rows, const RowCodes& codes, std::size_t k)
        : rows_(rows),
          codes_(codes),
          numbers_(stored_numbers(codes)),
          bounds_(rows.cols()),
          column_reach_(rows.rows(), kInfinity),
          candidates_(rows.rows(), k) {}

    void offer(SmallestPerEmbedding& smallest) {
        const std::size_t n = rows_.rows();
        code_probes(rows_.view(), codes_.stride(), kFineProbes, probes_);
        for (std::size_t begin = 0; begin < n; begin += kKeyBlock) {
            const std::size_t end = std::min(n, begin + kKeyBlock);
            pack_codes(codes_, begin, end, packed_);
            const std::size_t stride = packed_.padded_rows();
            products_.resize(kProbeGroup * stride);
            lower_.resize(stride);
            for (std::size_t first = 0; first + 1 < end; first += kProbeGroup) {
                probe_products(probes_, first, packed_, products_.data(), stride);
                for (std::size_t i = first; i < std::min(first + kProbeGroup, end - 1); ++i) {
                    offer_row(i, products_.data() + (i - first) * stride, begin, end);
                }
            }
        }
        for (std::size_t i = 0; i < n; ++i) measure_candidates(i, smallest);
    }

  private:
    // Measures embedding i's candidates in increasing order of their lower bounds, until the
    // next lower bound exceeds the k-th smallest measured value: that candidate and all after it
    // cannot be among the k smallest.
    void measure_candidates(std::size_t i, SmallestPerEmbedding& smallest) {
        const auto found = candidates_.candidates(i);
        by_lower_.assign(found.begin(), found.end());
        std::sort(by_lower_.begin(), by_lower_.end(),
                  [](const auto& a, const auto& b) { return a.lower < b.lower; });
        const std::size_t k = smallest.k();
        kth_.clear();  // max-heap of the k smallest measured values
        for (const auto& candidate : by_lower_) {
            if (kth_.size() == k && candidate.lower > kth_.front()) break;
            const float value = measure(rows_, i, candidate.other);
            smallest.offer(i, value);
            if (!(value == value)) continue;
            if (kth_.size() < k) {
                kth_.push_back(value);
                std::push_heap(kth_.begin(), kth_.end());
            } else if (value < kth_.front()) {
                std::pop_heap(kth_.begin(), kth_.end());
                kth_.back() = value;
                std::push_heap(kth_.begin(), kth_.end());
            }
        }
    }

    // Row i against the rows j in [max(begin, i + 1), end).
    void offer_row(std::size_t i, const std::int32_t* products, std::size_t begin,
                   std::size_t end) {
        const std::size_t from = std::max(begin, i + 1) - begin;
        const std::size_t count = end - begin;
        const float probe_error = probes_.numbers.error[i];
        coded_squared_lower(probes_.numbers.double_scale[i], probes_.numbers.coded_norm[i],
                            products, numbers_.scale.data() + begin,
                            numbers_.coded_norm.data() + begin, count, lower_.data());
        const float* errors = numbers_.error.data() + begin;
        float* column_reach = column_reach_.data() + begin;
        float reach = probe_reach(bounds_, candidates_.limit(i), probe_error);
        hits_.clear();
        pairs_not_ruled_out_either(lower_.data(), errors, reach, column_reach, probe_error, from,
                                   count, hits_);
        if (hits_.empty()) return;
        // The pairs that pass are bounded again from both rows' 8-bit codes, four times finer
        // than the probe's: their bounds are tighter, and so are the limits they set.
        codes_.code_row(i, row_codes_);
        const CodeSummary& probe = row_codes_.summary;
        for (const std::uint32_t c : hits_) {
            const std::size_t j = begin + c;
            const CodeSummary& stored = codes_.summary(j);
            std::int32_t product;
            codes_.products(row_codes_, j, j + 1, &product);
            const double lower = bounds_.lower(stored, probe, product);
            // Most pairs that pass the quick test fail here, before their upper bound is needed.
            if (!(lower <= candidates_.limit(i)) && !(lower <= candidates_.limit(j))) continue;
            const double upper = bounds_.upper(stored, probe, product);
            if (candidates_.offer(i, static_cast<std::uint32_t>(j), lower, upper)) {
                reach = probe_reach(bounds_, candidates_.limit(i), probe_error);
            }
            if (candidates_.offer(j, static_cast<std::uint32_t>(i), lower, upper)) {
                column_reach[c] = probe_reach(bounds_, candidates_.limit(j), errors[c]);
            }
        }
    }

    const Matrix& rows_;
    const RowCodes& codes_;
    ScreenNumbers numbers_;
    DistanceBounds bounds_;
    std::vector<float> column_reach_;  // per row as a stored row: its reach for its own limit
    CandidatesPerEmbedding candidates_;
    CodedProbes probes_;
    PackedCodes packed_;
    std::vector<std::int32_t> products_;
    std::vector<float> lower_;
    std::vector<std::uint32_t> hits_;
    CodedVector row_codes_;
    std::vector<CandidatesPerEmbedding::Candidate> by_lower_;
    std::vector<float> kth_;
};

// Row i of the neighbour matrix: the Euclidean distances (÷ √2) to embedding i's k nearest
// others in ascending order, each measured directly (identical embeddings are at distance 0
// exactly). A NaN distance (from NaN coordinates, or ∞ − ∞) has no rank: it is put first, so it
// reaches the neighbour matrix and every score of the call becomes NaN.
void fill_neighbor_matrix(const DistanceCalculator& embeddings, const RowCodes& codes,
                          Screening screening, Matrix& neighbors) {
    const Matrix& rows = embeddings.embeddings();
    SmallestPerEmbedding smallest(rows.rows(), neighbors.cols());
    if (screening == Screening::codes && codes.rows() == rows.rows() && rows.cols() > 0) {
        ScreenedPairs(rows, codes, neighbors.cols()).offer(smallest);
    } else {
        offer_every_pair(rows, smallest);
    }
    for (std::size_t i = 0; i < neighbors.rows(); ++i) {
        const auto row = neighbors.row(i);
        smallest.ascending(i, row);
        for (float& value : row) value = std::sqrt(value);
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

Typicality::Typicality(RowList embeddings) : embeddings_(centred(std::move(embeddings))) {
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
    fill_neighbor_matrix(embeddings_, codes_, screening, neighbors);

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
