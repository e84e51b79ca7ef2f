#include "similarity.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "distance_kernels.hpp"
#include "failure.hpp"
#include "matrix.hpp"
#include "summation.hpp"

namespace vk {
namespace {

RowList non_empty(RowList key_embeddings) {
    if (key_embeddings.empty()) fail("Empty list of key_embeddings is not supported");
    return key_embeddings;
}

constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::size_t kQueryBlock = 256;  // queries coded at once
constexpr std::size_t kKeyBlock = 768;    // keys packed at once: in the second-level cache

// One query's nearest key so far: the smallest measured squared distance, and whether a measure
// was NaN. Every measure goes through the one fixed-order kernel, so the smallest is the same
// whichever keys were measured, as long as none that could be smaller was left out.
struct Nearest {
    float squared = kInfinity;
    bool saw_nan = false;

    void measure(std::span<const float> query, const float* key) {
        const float squared_distance_to_key = squared_distance(query.data(), key, query.size());
        if (squared_distance_to_key != squared_distance_to_key) saw_nan = true;
        if (squared_distance_to_key < squared) squared = squared_distance_to_key;
    }
    // Keys whose measured half squared distance exceeds this cannot be nearer.
    float limit() const noexcept { return 0.5f * squared; }
};

void measure_all(const Matrix& keys, std::span<const float> query, std::size_t begin,
                 std::size_t end, Nearest& nearest) {
    for (std::size_t key = begin; key < end; ++key) nearest.measure(query, keys.row(key).data());
}

// Screened search of the queries of one block against every key, key block by key block: the
// kernel gives the code products of four queries with a key block, the codes' lower estimates
// rule out the keys that cannot be nearer than the nearest measured so far (code_screen.hpp),
// and the others are measured. The key of the smallest estimate is measured first.
class ScreenedSearch {
  public:
    ScreenedSearch(const Matrix& keys, const RowCodes& codes)
        : keys_(keys), codes_(codes), numbers_(stored_numbers(codes)), bounds_(keys.cols()) {}

    void search(const Matrix& queries, std::span<Nearest> nearest) {
        code_probes(queries.view(), codes_.stride(), kCoarseProbes, probes_);
        fine_.resize(queries.rows());
        for (std::size_t q = 0; q < queries.rows(); ++q)
            codes_.code_vector(queries.row(q), fine_[q]);
        const std::size_t n = keys_.rows();
        for (std::size_t begin = 0; begin < n; begin += kKeyBlock) {
            const std::size_t end = std::min(n, begin + kKeyBlock);
            pack_codes(codes_, begin, end, packed_);
            unscreened_in_block_ =
                std::any_of(numbers_.error.begin() + static_cast<std::ptrdiff_t>(begin),
                            numbers_.error.begin() + static_cast<std::ptrdiff_t>(end),
                            [](float error) { return !(error < kInfinity); });
            const std::size_t stride = packed_.padded_rows();
            products_.resize(kProbeGroup * stride);
            lower_.resize(stride);
            for (std::size_t first = 0; first < probes_.rows; first += kProbeGroup) {
                probe_products(probes_, first, packed_, products_.data(), stride);
                const std::size_t group_end = std::min(probes_.rows, first + kProbeGroup);
                for (std::size_t q = first; q < group_end; ++q) {
                    search_block(queries.row(q), q, products_.data() + (q - first) * stride, begin,
                                 end, nearest[q]);
                }
            }
        }
    }

  private:
    void search_block(std::span<const float> query, std::size_t q, const std::int32_t* products,
                      std::size_t begin, std::size_t end, Nearest& nearest) {
        // Nothing is nearer than 0; keys that are not screened are measured all the same, for
        // the NaN they may give.
        if (nearest.squared == 0.0f && !unscreened_in_block_) return;
        const std::size_t count = end - begin;
        const float probe_error = probes_.numbers.error[q];
        if (!(probe_error < kInfinity)) {  // a query that is not screened meets every key
            measure_all(keys_, query, begin, end, nearest);
            return;
        }
        coded_squared_lower(probes_.numbers.double_scale[q], probes_.numbers.coded_norm[q],
                            products, numbers_.scale.data() + begin,
                            numbers_.coded_norm.data() + begin, count, lower_.data());
        if (nearest.squared == kInfinity) {
            nearest.measure(
                query, keys_.row(begin + position_of_smallest(lower_.data(), 0, count)).data());
        }
        float reach = probe_reach(bounds_, nearest.limit(), probe_error);
        hits_.clear();
        pairs_not_ruled_out(lower_.data(), numbers_.error.data() + begin, reach, 0, count, hits_);
        const float* errors = numbers_.error.data() + begin;
        const CodedVector& fine = fine_[q];
        for (const std::uint32_t c : hits_) {
            // The reach shrinks as nearer keys are measured: test again before measuring.
            if (lower_[c] > ruled_out_above(reach, errors[c])) continue;
            // Then the bound from the query's 8-bit codes, four times finer than its probe's.
            std::int32_t product;
            codes_.products(fine, begin + c, begin + c + 1, &product);
            if (bounds_.lower(codes_.summary(begin + c), fine.summary, product) > nearest.limit()) {
                continue;
            }
            const float before = nearest.squared;
            nearest.measure(query, keys_.row(begin + c).data());
            if (nearest.squared < before)
                reach = probe_reach(bounds_, nearest.limit(), probe_error);
        }
    }

    const Matrix& keys_;
    const RowCodes& codes_;
    ScreenNumbers numbers_;
    DistanceBounds bounds_;
    CodedProbes probes_;
    PackedCodes packed_;
    std::vector<std::int32_t> products_;
    std::vector<float> lower_;
    std::vector<std::uint32_t> hits_;
    std::vector<CodedVector> fine_;  // the queries' 8-bit codes
    bool unscreened_in_block_ = false;
};

// Euclidean distances from the queries [0, count), all of the keys' width, to their nearest key.
// With two or more keys a NaN distance leaves no nearest (a missing value); a single key's
// distance is taken as it is.
void nearest_distances(const DistanceCalculator& keys, const RowCodes& codes,
                       std::span<const float> centre, const RowList& queries, std::size_t count,
                       Screening screening, std::span<float> distances) {
    const std::size_t d = keys.dimensions();
    const bool screened = screening == Screening::codes && codes.rows() == keys.size() && d > 0;
    std::optional<ScreenedSearch> search;
    if (screened) search.emplace(keys.embeddings(), codes);
    std::vector<Nearest> nearest;
    for (std::size_t first = 0; first < count; first += kQueryBlock) {
        const std::size_t rows = std::min(kQueryBlock, count - first);
        Matrix block(rows, d);
        for (std::size_t r = 0; r < rows; ++r)
            subtract(queries.row(first + r), centre, block.row(r));
        nearest.assign(rows, Nearest{});
        if (screened) {
            search->search(block, nearest);
        } else {
            for (std::size_t r = 0; r < rows; ++r) {
                measure_all(keys.embeddings(), block.row(r), 0, keys.size(), nearest[r]);
            }
        }
        for (std::size_t r = 0; r < rows; ++r) {
            if (nearest[r].saw_nan) {
                if (keys.size() > 1) fail_missing_value();
                nearest[r].squared = std::numeric_limits<float>::quiet_NaN();
            }
            distances[first + r] = std::sqrt(nearest[r].squared);
        }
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
    : centre_(std::move(centred_keys.first)), keys_(std::move(centred_keys.second)) {
    if (RowCodes::codable(keys_.dimensions())) codes_ = RowCodes(keys_.embeddings().view());
}

std::vector<float> Similarity::calculate_similarity(const RowList& queries,
                                                    Screening screening) const {
    const std::size_t m = queries.size();
    if (m == 0) return {};
    std::size_t valid = 0;
    while (valid < m && queries.row_length(valid) == keys_.dimensions()) ++valid;

    std::vector<float> scores(m);
    nearest_distances(keys_, codes_, centre_, queries, valid, screening, scores);
    if (valid < m) keys_.check_query_width(queries.row_length(valid));

    const float mean = pairwise_sum(scores) / static_cast<float>(m);
    for (float& score : scores) {
        // exp(−d) when the mean is zero: every d is then 0 and every score 1, no 0 / 0.
        score = std::exp(mean == 0.0f ? -score : -score / mean);
    }
    return scores;
}

}  // namespace vk
