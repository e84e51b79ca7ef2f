#include "balancing_selection.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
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

using LinearBound = BalancingStrategy::UtilityBlocks::LinearBound;

// Upper bounds of the utilities of `count` consecutive rows, eight at a time: for each row
// B = c0 + Σ_k p_k · h_k + beta · S², S = Σ_k p_k (both sums in single precision, in any order:
// the bound's margins cover their rounding), and the utility's last step applied to B,
// u = −1 / min(B + 1e-10, −1e-10). A row with an entry below 0, an infinity or NaN gets B = +∞,
// hence the largest utility. Inlined into one copy per instruction set; the copies may differ in
// the last bits of B, and each is a bound (see linear_bound).
template <class Kernel>
__attribute__((always_inline)) inline void bounds_of_rows_body(const float* rows, std::size_t count,
                                                               std::size_t classes,
                                                               const LinearBound& bound,
                                                               float* out) {
    if (count == 0) return;
    std::vector<float> columns(classes * kLanes);
    const std::vector<float> zeros(classes, 0.0f);
    std::vector<float> padded;
    const float infinity = std::numeric_limits<float>::infinity();
    for (std::size_t first = 0; first < count; first += kLanes) {
        const std::size_t here = std::min(kLanes, count - first);
        const float* at = rows + first * classes;
        if (here < kLanes) {
            padded.assign(kLanes * classes, 0.0f);
            std::copy(at, at + here * classes, padded.begin());
            at = padded.data();
        }
        Lanes total;
        Kernel::add_columns(at, classes, zeros.data(), columns.data(), total);
        Lanes linear = {};
        LaneMask valid = total == total;
        for (std::size_t k = 0; k < classes; ++k) {
            Lanes p;
            load(p, columns.data() + k * kLanes);
            linear = linear + p * bound.h[k];
            valid = valid & (p >= 0.0f) & (p <= FLT_MAX);
        }
        Lanes b = (bound.c0 + linear) + bound.beta * (total * total);
        valid = valid & (b == b);
        b = valid ? b : Lanes{} + infinity;
        const Lanes shifted = b + kFloor;
        const LaneMask above = shifted > -kFloor;
        const Lanes capped = above ? Lanes{} - kFloor : shifted;
        const Lanes utility = -1.0f / capped;
        if (here == kLanes) {
            store(out + first, utility);
        } else {
            for (std::size_t j = 0; j < here; ++j) out[first + j] = utility[j];
        }
    }
}

__attribute__((flatten)) void bounds_of_rows_generic(const float* rows, std::size_t count,
                                                     std::size_t classes, const LinearBound& bound,
                                                     float* out) {
    bounds_of_rows_body<GenericKernel>(rows, count, classes, bound, out);
}

__attribute__((target("avx2,fma"), flatten)) void bounds_of_rows_avx2(const float* rows,
                                                                      std::size_t count,
                                                                      std::size_t classes,
                                                                      const LinearBound& bound,
                                                                      float* out) {
    bounds_of_rows_body<Avx2Kernel>(rows, count, classes, bound, out);
}

void bounds_of_rows(const float* rows, std::size_t count, std::size_t classes,
                    const LinearBound& bound, float* out) {
    static const bool avx2 = simd_allows_avx2();
    (avx2 ? bounds_of_rows_avx2 : bounds_of_rows_generic)(rows, count, classes, bound, out);
}

// The smallest float at or above x (x finite and within the float range).
float rounded_up(double x) {
    const float f = static_cast<float>(x);
    return static_cast<double>(f) < x ? std::nextafter(f, std::numeric_limits<float>::infinity())
                                      : f;
}

// Constants of an upper bound of L_i, the target-weighted sum of logarithms that fill computes
// for row p_i, that is linear in the row but for a term in its sum: L_i ≤ B_i = c0 + Σ_k p_ik h_k
// + beta · S_i², S_i = Σ_k p_ik, for every row whose entries are finite and ≥ 0, evaluated in
// single precision. It needs every t_k finite and ≥ 0 with τ = Σ_k t_k > 0, and every m_k finite
// and > 0; otherwise there is no bound (h empty).
//
// Proof. Write a_k = p_k + m_k ≥ m_k > 0, M = Σ m_k, T = S + M, K classes, u = 2^-24, and let
// ~x be the computed value of x. The computation is ~a_k = fl(p_k + m_k), ~T = the sum of the
// ~a_k from 0 in order (positive terms, so ~T ≥ T (1 − u)^K), den = fl(~T + 1e-10) ≥ ~T (1 − u),
// r_k = fl(~a_k / den), q_k = fl(r_k + 1e-10); so q_k ≤ (a_k / T) F + f with F = (1 + u)^3 /
// (1 − u)^(K + 1), ln F ≤ (K + 4) u (1 + 2u), and f = 1.0000002e-10, which exceeds (1 + u) times
// single-precision 1e-10 by more than an underflow of r_k can lose; and (as ln(1 + x) ≤ x)
// ln q_k ≤ ln(a_k / T) + ln F + f T / a_k ≤ ln(a_k / T) + ln F + f T / m_k. q_k lies in
// [1e-10, 1.0001],
// so |logf(q_k)| ≤ 23.1, and logf is within 2^-23 |logf(x)| of ln x (checked on all 2^32
// inputs by vk_bench_selection --check-logarithm). The weighted sum of the K rounded products
// from 0 errs by at most γ_K Σ_k t_k |logf(q_k)| ≤ 23.1 γ_K τ, γ_K = K u / (1 − K u). Hence
//   L ≤ Σ_k t_k ln(a_k / T) + τ ε + f G T,   ε = (K + 4) u (1 + 2u) + 23.1 · 2^-23 + 23.1 γ_K,
// G = Σ_k t_k / m_k. With ln a_k = ln m_k + ln(1 + p_k / m_k) ≤ ln m_k + p_k / m_k and
// ln T = ln M + ln(1 + S / M) ≥ ln M + S / M − S² / (2M²) (S ≥ 0):
//   L ≤ C + Σ_k p_k (t_k / m_k − τ / M + f G) + τ S² / (2M²),
//   C = Σ_k t_k ln m_k − τ ln M + τ ε + f G M.
// These constants are computed in double precision (errors near 1e-16 relative). Evaluating the
// bound in single precision errs by at most (K + 3) u (|c0| + S max_k |h_k| + beta ~S²) (1 + 1e-6)
// plus what underflow loses (below 1e-30 in all); and ~S² ≥ S² (1 − 2Ku). So the constants are
// widened by µ = 8 (K + 4) u: c0 = C + µ |C| + 1e-30, h_k = (the coefficient) + µ max_k |coeff|,
// beta = τ / (2M²) (1 + µ), each rounded up to single precision. Then the computed B is at least
// the right-hand side above, so B ≥ L; overflow only gives +∞ (or NaN, which the kernel turns into
// +∞), which bounds anything. The utility −1 / min(L + 1e-10, −1e-10) does not decrease as L
// grows (rounded additions, the cap and rounded division by a negative number each keep the
// order), so the same steps applied to B bound the utility.
LinearBound linear_bound(const std::vector<float>& mass, const std::vector<float>& target) {
    LinearBound bound;
    const std::size_t classes = target.size();
    if (classes == 0) return bound;
    double tau = 0.0, total_mass = 0.0;
    for (std::size_t k = 0; k < classes; ++k) {
        if (!(target[k] >= 0.0f && target[k] <= FLT_MAX)) return bound;
        if (!(mass[k] > 0.0f && mass[k] <= FLT_MAX)) return bound;
        tau += target[k];
        total_mass += mass[k];
    }
    if (!(tau > 0.0)) return bound;
    const double u = 0x1p-24;
    const double k_classes = static_cast<double>(classes);
    const double gamma = k_classes * u / (1.0 - k_classes * u);
    const double epsilon = (k_classes + 4.0) * u * (1.0 + 2.0 * u) + 23.1 * 0x1p-23 + 23.1 * gamma;
    const double f = 1.0000002e-10;
    double g = 0.0, logs = 0.0;
    for (std::size_t k = 0; k < classes; ++k) {
        g += target[k] / static_cast<double>(mass[k]);
        logs += target[k] * std::log(static_cast<double>(mass[k]));
    }
    const double c = logs - tau * std::log(total_mass) + tau * epsilon + f * g * total_mass;
    std::vector<double> coefficients(classes);
    double largest = 0.0;
    for (std::size_t k = 0; k < classes; ++k) {
        coefficients[k] = target[k] / static_cast<double>(mass[k]) - tau / total_mass + f * g;
        largest = std::max(largest, std::fabs(coefficients[k]));
    }
    const double mu = 8.0 * (k_classes + 4.0) * u;
    const double c0 = c + mu * std::fabs(c) + 1e-30;
    const double beta = tau / (2.0 * total_mass * total_mass) * (1.0 + mu);
    if (!(std::fabs(c0) < FLT_MAX && largest * (1.0 + mu) < FLT_MAX && beta < FLT_MAX)) {
        return bound;
    }
    bound.c0 = rounded_up(c0);
    bound.beta = rounded_up(beta);
    bound.h.resize(classes);
    for (std::size_t k = 0; k < classes; ++k) {
        bound.h[k] = rounded_up(coefficients[k] + mu * largest);
    }
    return bound;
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
    if (!strategy.grouped()) {
        bound_ = linear_bound(strategy.mass_, strategy.target_);
        return;
    }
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

void BalancingStrategy::UtilityBlocks::fill_bounds(std::size_t begin, std::size_t end,
                                                   float* out) const {
    const Matrix& rows = strategy_->class_distributions_;
    bounds_of_rows(rows.data() + begin * rows.cols(), end - begin, rows.cols(), bound_, out);
}

void BalancingStrategy::UtilityBlocks::fill_at(const std::size_t* indices, std::size_t count,
                                               float* out) const {
    const BalancingStrategy& s = *strategy_;
    if (s.grouped()) {
        for (std::size_t j = 0; j < count; ++j) out[j] = group_utilities_[s.group_of_[indices[j]]];
        return;
    }
    // Each row's utility is computed by itself (lanes never mix), so rows side by side in a
    // buffer give the bits they give in place.
    const std::size_t classes = s.class_distributions_.cols();
    gathered_.resize(count * classes);
    for (std::size_t j = 0; j < count; ++j) {
        const auto row = s.class_distributions_.row(indices[j]);
        std::copy(row.begin(), row.end(), gathered_.begin() + j * classes);
    }
    utilities_of_rows(gathered_.data(), count, classes, s.mass_.data(), s.target_.data(), out);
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
