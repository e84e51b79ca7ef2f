#include "balancing_selection.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "failure.hpp"
#include "logarithm.hpp"
#include "simd.hpp"

namespace vk {

std::string DimensionMismatch::printed() const {
    return "DimensionMismatch(" + std::to_string(classes) + ", " + std::to_string(target_length) +
           ")";
}

std::variant<BalancingStrategy, DimensionMismatch> BalancingStrategy::create(
    Matrix class_distributions, std::span<const std::uint64_t> selected_samples,
    std::vector<float> target, float strength) {
    if (target.size() != class_distributions.cols()) {
        return DimensionMismatch{class_distributions.cols(), target.size()};
    }
    BalancingStrategy strategy(std::move(class_distributions), std::move(target), strength);
    for (const std::uint64_t sample : selected_samples) strategy.add_selected_sample(sample);
    return strategy;
}

BalancingStrategy::BalancingStrategy(Matrix class_distributions, std::vector<float> target,
                                     float strength)
    : class_distributions_(std::move(class_distributions)),
      target_(std::move(target)),
      mass_(target_.size(), 0.0f),
      strength_(strength) {
    group_identical_rows();
}

namespace {

constexpr float kFloor = BalancingStrategy::kProbabilityFloor;

// Eight lanes through the compiler's vector extension: each lane runs exactly the scalar
// operations of one row, in the same order, at every instruction set.
typedef float Lanes __attribute__((vector_size(32)));
typedef std::int32_t LaneMask __attribute__((vector_size(32)));
constexpr std::size_t kLanes = 8;

// Vectors in and out of float buffers by reference: by value they would cross between the copies
// for different instruction sets with different calling conventions.
__attribute__((always_inline)) inline void load(Lanes& lanes, const float* from) {
    std::memcpy(&lanes, from, sizeof lanes);
}
__attribute__((always_inline)) inline void store(float* to, const Lanes& lanes) {
    std::memcpy(to, &lanes, sizeof lanes);
}

// Rows evaluated together: their values, transposed so that a lane holds one row, fill at most
// this many floats.
constexpr std::size_t kChunkValues = 4096;

// u_i of `count` consecutive rows of `classes` values:
//   a_k = p_k + m_k,  T = Σ_k a_k,  q_k = a_k / (T + 1e-10) + 1e-10,
//   L = Σ_k ln(q_k) · t_k,  u = −1 / min(L + 1e-10, −1e-10) (NaN stays NaN),
// both sums from 0 in the order of k. The logarithms are the C library's logf, in vectors.
// Inlined into one copy per instruction set; every copy computes the same bits.
__attribute__((always_inline)) inline void utilities_of_rows_body(
    const float* rows, std::size_t count, std::size_t classes, const float* mass,
    const float* target, float* out) {
    const std::size_t groups_per_chunk =
        std::max<std::size_t>(1, kChunkValues / (kLanes * std::max<std::size_t>(classes, 1)));
    const std::size_t chunk_rows = groups_per_chunk * kLanes;
    // Lane j of vector g * classes + k holds class k of row g · 8 + j of the chunk. Vectors go
    // in and out of the buffer through memcpy: a std::vector of them would not be aligned. (At
    // least one vector, so that the buffer has an address also for rows of no classes.)
    std::vector<float> values(groups_per_chunk * std::max<std::size_t>(classes, 1) * kLanes);
    for (std::size_t first = 0; first < count; first += chunk_rows) {
        const std::size_t rows_here = std::min(chunk_rows, count - first);
        const std::size_t groups = (rows_here + kLanes - 1) / kLanes;
        // Transposed in a pass of its own, so that the vector loads below find the scalar
        // stores done. Lanes past the last row are zeros, computed and dropped.
        std::fill(values.begin() + (groups - 1) * classes * kLanes,
                  values.begin() + groups * classes * kLanes, 0.0f);
        for (std::size_t r = 0; r < rows_here; ++r) {
            const float* p = rows + (first + r) * classes;
            float* lane = values.data() + (r / kLanes) * classes * kLanes + r % kLanes;
            for (std::size_t k = 0; k < classes; ++k) lane[k * kLanes] = p[k];
        }
        for (std::size_t g = 0; g < groups; ++g) {
            const std::size_t a = g * classes;
            Lanes total = {};
            for (std::size_t k = 0; k < classes; ++k) {
                Lanes added;
                load(added, values.data() + (a + k) * kLanes);
                added = added + mass[k];
                store(values.data() + (a + k) * kLanes, added);
                total = total + added;
            }
            const Lanes denominator = total + kFloor;
            for (std::size_t k = 0; k < classes; ++k) {
                Lanes q;
                load(q, values.data() + (a + k) * kLanes);
                q = q / denominator + kFloor;
                store(values.data() + (a + k) * kLanes, q);
            }
        }
        log_in_place(values.data(), groups * classes * kLanes);
        for (std::size_t g = 0; g < groups; ++g) {
            Lanes weighted = {};
            for (std::size_t k = 0; k < classes; ++k) {
                Lanes log_q;
                load(log_q, values.data() + (g * classes + k) * kLanes);
                weighted = weighted + log_q * target[k];
            }
            const Lanes shifted = weighted + kFloor;
            const LaneMask above = shifted > -kFloor;
            const Lanes capped = above ? Lanes{} - kFloor : shifted;
            const Lanes utility = -1.0f / capped;
            const std::size_t lanes = std::min(kLanes, rows_here - g * kLanes);
            for (std::size_t j = 0; j < lanes; ++j) out[first + g * kLanes + j] = utility[j];
        }
    }
}

__attribute__((target("avx2"))) void utilities_of_rows_avx2(const float* rows, std::size_t count,
                                                            std::size_t classes,
                                                            const float* mass,
                                                            const float* target, float* out) {
    utilities_of_rows_body(rows, count, classes, mass, target, out);
}

void utilities_of_rows(const float* rows, std::size_t count, std::size_t classes,
                       const float* mass, const float* target, float* out) {
    if (simd_allows_avx2()) {
        utilities_of_rows_avx2(rows, count, classes, mass, target, out);
    } else {
        utilities_of_rows_body(rows, count, classes, mass, target, out);
    }
}

std::uint64_t row_hash(std::span<const float> row) {
    std::uint64_t hash = 0x9e3779b97f4a7c15u ^ row.size();
    for (const float value : row) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        hash = (hash ^ bits) * 0xff51afd7ed558ccdu;
    }
    return hash ^ (hash >> 29);
}

}  // namespace

void BalancingStrategy::group_identical_rows() {
    // Grouping pays when a pick evaluates far fewer rows than n; with more distinct rows than
    // this, every row is evaluated.
    const std::size_t n = class_distributions_.rows();
    const std::size_t classes = class_distributions_.cols();
    constexpr std::size_t kMinRows = 64;
    if (n < kMinRows) return;
    const std::size_t limit = n / 8;
    std::size_t capacity = 16;
    while (capacity < 2 * limit) capacity *= 2;
    // Open addressing: slot value = group number + 1, 0 for an empty slot.
    std::vector<std::uint32_t> slots(capacity, 0);
    std::vector<std::size_t> first_rows;
    std::vector<std::uint32_t> group_of(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto row = class_distributions_.row(i);
        std::size_t slot = row_hash(row) & (capacity - 1);
        while (true) {
            const std::uint32_t entry = slots[slot];
            if (entry == 0) {
                if (first_rows.size() == limit) return;  // too many distinct rows
                first_rows.push_back(i);
                slots[slot] = static_cast<std::uint32_t>(first_rows.size());
                group_of[i] = static_cast<std::uint32_t>(first_rows.size() - 1);
                break;
            }
            const auto other = class_distributions_.row(first_rows[entry - 1]);
            // (Rows of no classes are all equal, and their data may be null.)
            if (classes == 0 ||
                std::memcmp(row.data(), other.data(), classes * sizeof(float)) == 0) {
                group_of[i] = entry - 1;
                break;
            }
            slot = (slot + 1) & (capacity - 1);
        }
    }
    Matrix distinct(first_rows.size(), classes);
    for (std::size_t g = 0; g < first_rows.size(); ++g) {
        const auto row = class_distributions_.row(first_rows[g]);
        std::copy(row.begin(), row.end(), distinct.row(g).begin());
    }
    distinct_rows_ = std::move(distinct);
    group_of_ = std::move(group_of);
}

BalancingStrategy::UtilityBlocks::UtilityBlocks(const BalancingStrategy& strategy)
    : strategy_(&strategy) {
    if (!strategy.grouped()) return;
    const Matrix& distinct = strategy.distinct_rows_;
    group_utilities_.resize(distinct.rows());
    utilities_of_rows(distinct.data(), distinct.rows(), distinct.cols(), strategy.mass_.data(),
                      strategy.target_.data(), group_utilities_.data());
}

void BalancingStrategy::UtilityBlocks::fill(std::size_t begin, std::size_t end,
                                            float* out) const {
    const BalancingStrategy& s = *strategy_;
    if (s.grouped()) {
        for (std::size_t i = begin; i < end; ++i) out[i - begin] = group_utilities_[s.group_of_[i]];
        return;
    }
    const std::size_t classes = s.class_distributions_.cols();
    utilities_of_rows(s.class_distributions_.data() + begin * classes, end - begin, classes,
                      s.mass_.data(), s.target_.data(), out);
}

void BalancingStrategy::utilities_into(std::vector<float>& out) const {
    out.resize(size());
    utility_blocks().fill(0, size(), out.data());
}

std::vector<float> BalancingStrategy::utilities() const {
    std::vector<float> out;
    utilities_into(out);
    return out;
}

void BalancingStrategy::add_selected_sample(std::uint64_t selected_sample) {
    if (selected_sample >= size()) fail_index_out_of_range(size(), selected_sample);
    const auto p = class_distributions_.row(selected_sample);
    for (std::size_t k = 0; k < mass_.size(); ++k) mass_[k] += p[k];
}

}  // namespace vk
