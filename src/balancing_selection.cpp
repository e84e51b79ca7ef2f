#include "balancing_selection.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "failure.hpp"
#include "logarithm.hpp"
#include "simd.hpp"
#include "vector_logarithm.hpp"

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

// What differs between the instruction sets, for eight rows at a time:
//   add_columns(rows, classes, mass, out, total): out[8k + j] = rows[j · classes + k] + mass[k],
//     the rows plus the class mass turned into one vector of eight lanes per class, and
//     total[j] = Σ_k out[8k + j], summed from 0 in the order of k;
//   log(values, logs): logs[j] = logf(values[j]) for the eight floats, bit for bit.
struct GenericKernel {
    static void add_columns(const float* rows, std::size_t classes, const float* mass, float* out,
                            Lanes& total) {
        for (std::size_t j = 0; j < kLanes; ++j) {
            for (std::size_t k = 0; k < classes; ++k) out[k * kLanes + j] = rows[j * classes + k];
        }
        total = Lanes{};
        for (std::size_t k = 0; k < classes; ++k) {
            Lanes added;
            load(added, out + k * kLanes);
            added = added + mass[k];
            total = total + added;
            store(out + k * kLanes, added);
        }
    }
    static void log(const float* values, Lanes& logs) {
        for (std::size_t j = 0; j < kLanes; ++j) logs[j] = std::log(values[j]);
    }
};

struct Avx2Kernel {
    // Four classes at a time: each row's four values in one half of a register beside those of
    // the row four further on, then a 4 × 4 transposition within each half. The last classes
    // short of four come through masked loads, which read nothing past the row.
    __attribute__((target("avx2,fma"))) static void add_columns(const float* rows,
                                                                std::size_t classes,
                                                                const float* mass, float* out,
                                                                Lanes& total) {
        const std::size_t whole = classes - classes % 4;
        const std::size_t step = 4 * classes;  // from row j to row j + 4
        __m256 sum = _mm256_setzero_ps();
        for (std::size_t c = 0; c < whole; c += 4) {
            const float* at = rows + c;
            transpose_add(pair(at, step), pair(at + classes, step), pair(at + 2 * classes, step),
                          pair(at + 3 * classes, step), 4, mass + c, out + c * kLanes, sum);
        }
        if (whole != classes) {
            const std::size_t rest = classes - whole;
            const __m128i mask =
                _mm_cmpgt_epi32(_mm_set1_epi32(static_cast<int>(rest)), _mm_setr_epi32(0, 1, 2, 3));
            const float* at = rows + whole;
            transpose_add(masked_pair(at, step, mask), masked_pair(at + classes, step, mask),
                          masked_pair(at + 2 * classes, step, mask),
                          masked_pair(at + 3 * classes, step, mask), rest, mass + whole,
                          out + whole * kLanes, sum);
        }
        std::memcpy(&total, &sum, sizeof total);
    }

    __attribute__((target("avx2,fma"), always_inline)) static __m256 pair(const float* at,
                                                                          std::size_t step) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(at)),
                                    _mm_loadu_ps(at + step), 1);
    }
    __attribute__((target("avx2,fma"), always_inline)) static __m256 masked_pair(const float* at,
                                                                                 std::size_t step,
                                                                                 __m128i mask) {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_maskload_ps(at, mask)),
                                    _mm_maskload_ps(at + step, mask), 1);
    }

    // Register j holds rows j and j + 4 of four classes; for the first `count` of them, stores
    // the class plus its mass as eight lanes and adds it to the sum.
    __attribute__((target("avx2,fma"), always_inline)) static void transpose_add(
        __m256 r0, __m256 r1, __m256 r2, __m256 r3, std::size_t count, const float* mass,
        float* out, __m256& sum) {
        const __m256 low01 = _mm256_unpacklo_ps(r0, r1);
        const __m256 high01 = _mm256_unpackhi_ps(r0, r1);
        const __m256 low23 = _mm256_unpacklo_ps(r2, r3);
        const __m256 high23 = _mm256_unpackhi_ps(r2, r3);
        const __m256 columns[4] = {
            _mm256_shuffle_ps(low01, low23, 0x44), _mm256_shuffle_ps(low01, low23, 0xee),
            _mm256_shuffle_ps(high01, high23, 0x44), _mm256_shuffle_ps(high01, high23, 0xee)};
        for (std::size_t k = 0; k < count; ++k) {
            const __m256 added = _mm256_add_ps(columns[k], _mm256_broadcast_ss(mass + k));
            sum = _mm256_add_ps(sum, added);
            _mm256_storeu_ps(out + k * kLanes, added);
        }
    }

    __attribute__((target("avx2,fma"))) static void log(const float* values, Lanes& logs) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values));
        const vector_logarithm::Split s = vector_logarithm::split(bits);
        const __m256 vector_logs = vector_logarithm::log_eight_avx2(s, values);
        std::memcpy(&logs, &vector_logs, sizeof logs);
        if (s.special != 0) patch(values, s.special, logs);
    }

    // logs[j] = logf(values[j]) in the lanes of `special`.
    static void patch(const float* values, int special, Lanes& logs) {
        for (std::size_t j = 0; j < kLanes; ++j) {
            if (special & (1 << j)) logs[j] = std::log(values[j]);
        }
    }
};

struct Avx512Kernel {
    __attribute__((target("avx512f,avx2,fma"))) static void add_columns(const float* rows,
                                                                        std::size_t classes,
                                                                        const float* mass,
                                                                        float* out, Lanes& total) {
        Avx2Kernel::add_columns(rows, classes, mass, out, total);
    }
    __attribute__((target("avx512f,avx2,fma"))) static void log(const float* values, Lanes& logs) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values));
        const vector_logarithm::Split s = vector_logarithm::split(bits);
        const __m256 vector_logs = vector_logarithm::log_eight_avx512(s, values);
        std::memcpy(&logs, &vector_logs, sizeof logs);
        if (s.special != 0) Avx2Kernel::patch(values, s.special, logs);
    }
};

// q_k = (p_k + m_k) / (Σ_j (p_j + m_j) + 1e-10) + 1e-10 of eight rows (`here` of them, the
// others zeros), class k in the eight floats from 8k of `q`.
template <class Kernel>
__attribute__((always_inline)) inline void distributions(const float* rows, std::size_t here,
                                                         std::size_t classes, const float* mass,
                                                         std::vector<float>& padded, float* q) {
    if (here < kLanes) {
        padded.assign(kLanes * classes, 0.0f);
        std::copy(rows, rows + here * classes, padded.begin());
        rows = padded.data();
    }
    Lanes total;
    Kernel::add_columns(rows, classes, mass, q, total);
    const Lanes denominator = total + kFloor;
    for (std::size_t k = 0; k < classes; ++k) {
        Lanes v;
        load(v, q + k * kLanes);
        v = v / denominator + kFloor;
        store(q + k * kLanes, v);
    }
}

// u = −1 / min(Σ_k ln(q_k) · t_k + 1e-10, −1e-10) of the eight rows of `q`, written for the
// first `here`.
template <class Kernel>
__attribute__((always_inline)) inline void utilities_of_distributions(
    const float* q, std::size_t here, std::size_t classes, const float* target, float* out) {
    Lanes weighted = {};
    for (std::size_t k = 0; k < classes; ++k) {
        Lanes log_q;
        Kernel::log(q + k * kLanes, log_q);
        weighted = weighted + log_q * target[k];
    }
    const Lanes shifted = weighted + kFloor;
    const LaneMask above = shifted > -kFloor;
    const Lanes capped = above ? Lanes{} - kFloor : shifted;
    const Lanes utility = -1.0f / capped;
    if (here == kLanes) {
        store(out, utility);
    } else {
        for (std::size_t j = 0; j < here; ++j) out[j] = utility[j];
    }
}

// u_i of `count` consecutive rows of `classes` values:
//   a_k = p_k + m_k,  T = Σ_k a_k,  q_k = a_k / (T + 1e-10) + 1e-10,
//   L = Σ_k ln(q_k) · t_k,  u = −1 / min(L + 1e-10, −1e-10) (NaN stays NaN),
// both sums from 0 in the order of k, eight rows at a time, one lane each. The logarithms are
// the C library's logf. Inlined into one copy per instruction set (with that set's Kernel); every
// copy computes the same bits. The distributions of the next eight rows are computed before the
// logarithms of these: the sums over the classes are chains of dependent additions, which the
// processor then overlaps with the logarithms instead of waiting at each.
template <class Kernel>
__attribute__((always_inline)) inline void utilities_of_rows_body(const float* rows,
                                                                  std::size_t count,
                                                                  std::size_t classes,
                                                                  const float* mass,
                                                                  const float* target, float* out) {
    if (count == 0) return;
    std::vector<float> buffers(2 * classes * kLanes);
    float* current = buffers.data();
    float* next = current + classes * kLanes;
    std::vector<float> padded;
    distributions<Kernel>(rows, std::min(kLanes, count), classes, mass, padded, current);
    for (std::size_t first = 0; first < count; first += kLanes) {
        const std::size_t following = first + kLanes;
        if (following < count) {
            distributions<Kernel>(rows + following * classes, std::min(kLanes, count - following),
                                  classes, mass, padded, next);
        }
        utilities_of_distributions<Kernel>(current, std::min(kLanes, count - first), classes,
                                           target, out + first);
        std::swap(current, next);
    }
}

__attribute__((flatten)) void utilities_of_rows_generic(const float* rows, std::size_t count,
                                                        std::size_t classes, const float* mass,
                                                        const float* target, float* out) {
    utilities_of_rows_body<GenericKernel>(rows, count, classes, mass, target, out);
}

__attribute__((target("avx2,fma"), flatten)) void utilities_of_rows_avx2(
    const float* rows, std::size_t count, std::size_t classes, const float* mass,
    const float* target, float* out) {
    utilities_of_rows_body<Avx2Kernel>(rows, count, classes, mass, target, out);
}

__attribute__((target("avx512f,avx2,fma"), flatten)) void utilities_of_rows_avx512(
    const float* rows, std::size_t count, std::size_t classes, const float* mass,
    const float* target, float* out) {
    utilities_of_rows_body<Avx512Kernel>(rows, count, classes, mass, target, out);
}

// The vector logarithm's form decides the copy: it is the C library's logf only where its check
// passed, and logf itself is called otherwise.
void utilities_of_rows(const float* rows, std::size_t count, std::size_t classes, const float* mass,
                       const float* target, float* out) {
    switch (vector_logarithm_form()) {
        case VectorLogarithm::avx512:
            utilities_of_rows_avx512(rows, count, classes, mass, target, out);
            return;
        case VectorLogarithm::avx2:
            utilities_of_rows_avx2(rows, count, classes, mass, target, out);
            return;
        case VectorLogarithm::none:
            break;
    }
    utilities_of_rows_generic(rows, count, classes, mass, target, out);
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

void BalancingStrategy::UtilityBlocks::fill(std::size_t begin, std::size_t end, float* out) const {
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
