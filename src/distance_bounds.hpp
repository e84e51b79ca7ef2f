// Rigorous bounds of a measured half squared distance from the 8-bit codes of its two vectors.
//
// What is bounded: D_c = half_squared_distance(x, q, d) (distance_kernels.hpp), the float the
// distance layer reports for a row x and a query q, with its own rounding. For vectors whose
// coding errors are finite (row_codes.hpp), lower(...) ≤ D_c ≤ upper(...); when either error is
// infinite (a NaN or ±∞ in the vector) lower = −∞ and upper = +∞, so such a pair is always
// measured. A consumer may therefore skip measuring a pair only on these bounds.
//
// Proof. Write x̂ = s_x c_x and q̂ = s_q c_q for the coded vectors, e_x ≥ ‖x − x̂‖ and
// e_q ≥ ‖q − q̂‖ for the stored error bounds, t = c_x · c_q (exact integer), N_x = ‖c_x‖²,
// N_q = ‖c_q‖². u = 2⁻⁵³ is the unit roundoff of double precision, v = 2⁻²⁴ that of single.
//
// 1. Geometry, in exact arithmetic: ‖x̂ − q̂‖² = Q = s_x² N_x − 2 s_x s_q t + s_q² N_q, and by the
//    triangle inequality ‖x̂ − q̂‖ − e_x − e_q ≤ ‖x − q‖ ≤ ‖x̂ − q̂‖ + e_x + e_q.
// 2. Q in double precision. Scales are floats, the products t have at most 31 bits and the code
//    norms at most 47 (a finely coded query's: d · 32767² < 2⁴⁷), so every input is exact in
//    double, and no term can overflow or underflow (s = 0 or 2⁻¹⁶⁴ < s < 2¹²⁸; products of two
//    scales and an integer stay within 2⁻³²⁸ … 2³⁰³). Each of the terms
//    T1 = (s_x·s_x)·N_x, T2 = ((2s_x)·s_q)·t, T3 = (s_q·s_q)·N_q takes two roundings, the sum
//    (T1 − T2) + T3 two more: |Q_c − Q| ≤ γ₄ (T1 + |T2| + T3) with γ₄ < 4.0001u, and
//    |T2| ≤ T1 + T3 (Cauchy–Schwarz, then 2ab ≤ a² + b²), so |Q_c − Q| ≤ 8.0002u (T1 + T3). The
//    computed err = 2⁻⁴⁹ · (T1_c + T3_c) ≥ 16u (T1 + T3)(1 − u)⁵ exceeds that.
// 3. Lower: y = Q_c − err ≤ Q. root = fl(fl(√fl(max(y, 0))) · (1 − 2⁻⁵⁰)) ≤ √y (1 + u)^2.5 (1 − 8u)
//    < √y ≤ ‖x̂ − q̂‖. E = fl(fl(e_x + e_q) · (1 + 2⁻⁵⁰)) ≥ (e_x + e_q)(1 − u)²(1 + 8u) ≥ e_x + e_q.
//    r = fl(root − E); when r > 0 the exact difference is ≥ r / (1 + u), so
//    ‖x − q‖² ≥ r² / (1 + u)². When r ≤ 0 the bound is 0, and D_c ≥ 0 always (a sum of squares).
// 4. The kernel. squared_distance sums the terms (x_j − q_j)² in lanes of ceil(d/16) additions
//    each and combines the lanes in four more: every term meets at most k = ceil(d/16) + 8
//    roundings (the difference's counts twice, being squared). All terms are ≥ 0, so without
//    underflow S_c lies within S (1 ∓ v)^k, and (1 − v)^k ≥ 1 − kv, (1 + v)^k ≤ 1 + 2kv (kv < 1).
//    Underflow: a difference that lands below the normal range is exact, a sum too; a square
//    that does errs by at most 2⁻¹⁵⁰ absolute, grown to at most 2⁻¹⁴⁹ by the later additions;
//    halving errs by at most 2⁻¹⁵⁰. So |D_c − ½S_c(model)| ≤ tiny = (d + 1) 2⁻¹⁴⁹. Overflow only
//    makes D_c = +∞ (every partial sum is ≥ 0), which meets any lower bound.
//    lower = fl(fl(fl(r · r) · F_lo) − tiny) with F_lo = ½(1 − kv − 2⁻⁴⁸): the few double
//    roundings of this line and of step 3's 1/(1 + u)² stay below 2⁻⁴⁸, so lower ≤ ½S(1 − kv) −
//    tiny ≤ D_c.
// 5. Upper: y' = fl(Q_c + err) ≥ Q (1 − u); R = fl(fl(√y' + E) · (1 + 2⁻⁵⁰)) ≥ ‖x̂ − q̂‖ + e_x + e_q
//    ≥ ‖x − q‖; upper = fl(fl(R · R) · F_hi) + 2 tiny with F_hi = ½(1 + 2kv + 2⁻⁴⁸) ≥ D_c. If
//    2 · upper reaches FLT_MAX the sum may overflow: the upper bound is then +∞.
//
// The same step 4 gives, for any two vectors a and b with S = ‖a − b‖²,
//     ½ S (1 − kv) − tiny ≤ D_c(a, b) ≤ ½ S (1 + 2kv) + tiny,                               (K)
// the left inequality always (an overflow makes D_c = +∞, a NaN or ±∞ in a vector a D_c that is
// NaN or +∞: nothing finite), the right one whenever D_c(a, b) is finite (then no difference,
// square or sum overflowed). unchanged_below draws its limit from (K) (proof there).
#pragma once

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "row_codes.hpp"

namespace vk {

class DistanceBounds {
  public:
    // For vectors of `width` values (width ≤ kMaxCodedWidth).
    explicit DistanceBounds(std::size_t width) noexcept {
        const double roundings = static_cast<double>((width + 15) / 16 + 8);
        lower_factor_ = 0.5 * (1.0 - roundings * 0x1p-24 - 0x1p-48);
        upper_factor_ = 0.5 * (1.0 + 2.0 * roundings * 0x1p-24 + 0x1p-48);
        unchanged_factor_ = (1.0 - roundings * 0x1p-24) /
                            (4.0 * (1.0 + 2.0 * roundings * 0x1p-24)) * (1.0 - 0x1p-40);
        tiny_ = static_cast<double>(width + 1) * 0x1p-149;
        tiny_float_ = static_cast<float>(tiny_) * (1.0f + 0x1p-20f);
        // 1 / lower_factor_ (< 2.01) rounded to float, then raised above the rounding.
        separating_scale_ = static_cast<float>(1.0 / lower_factor_) * (1.0f + 0x1p-20f);
    }

    // A lower bound of half_squared_distance(x, q) for the row x and query q summarised by `x`
    // and `q`, whose codes have the integer product `product`; −∞ when either is not finite.
    double lower(const CodeSummary& x, const CodeSummary& q, std::int32_t product) const noexcept {
        return lower(parts(x, q.scale, q.error, q.code_norm, product));
    }
    // The same for a finely coded query.
    double lower(const CodeSummary& x, const FineQuery& q, std::int32_t product) const noexcept {
        return lower(parts(x, q.scale, q.error, q.code_norm, product));
    }

    // An upper bound of the same; +∞ when either is not finite or the sum may overflow.
    double upper(const CodeSummary& x, const CodeSummary& q, std::int32_t product) const noexcept {
        return upper(parts(x, q.scale, q.error, q.code_norm, product));
    }
    double upper(const CodeSummary& x, const FineQuery& q, std::int32_t product) const noexcept {
        return upper(parts(x, q.scale, q.error, q.code_norm, product));
    }

    // The constants of the last step, for kernels that compute lower() in vector lanes with
    // the same operations in the same order.
    double lower_factor() const noexcept { return lower_factor_; }
    double tiny() const noexcept { return tiny_; }

    // A distance ρ such that two vectors of this width farther apart than ρ (exact Euclidean
    // distance) measure a half squared distance D_c above `limit` ≥ 0 (+∞ for limit = +∞). By
    // step 4, D_c ≥ ½S(1 − kv) − tiny, which exceeds limit once S > (limit + tiny) / lower_factor_
    // (lower_factor_ < ½(1 − kv)); the three roundings before the widening by 2⁻⁵⁰ are each at
    // most (1 − u).
    double separating_distance(double limit) const noexcept {
        return std::sqrt((limit + tiny_) / lower_factor_) * (1.0 + 0x1p-50);
    }
    // For a row x, a registered sample q and a new pick p: when the row's entry m satisfies
    // m ≥ D_c(x, q) and m ≤ unchanged_below(D_c(q, p)), then D_c(x, p) ≥ m, so the pick cannot
    // lower the entry. −∞ (no entry qualifies) unless D_c(q, p) is finite and large enough.
    //
    // Proof. Write L = 1 − kv, H = 1 + 2kv. By (K), m ≥ D_c(x, q) ≥ ½‖x − q‖² L − tiny, so
    // ‖x − q‖ ≤ A = √(2 (m + tiny) / L), and D_c(q, p) ≤ ½‖q − p‖² H + tiny, so
    // ‖q − p‖² ≥ 2 (D_c(q, p) − tiny) / H. If m ≤ τ* = (D_c(q, p) − tiny) · L / (4H) − tiny, then
    // ‖q − p‖² ≥ 8 (m + tiny) / L = 4A², and by the triangle inequality
    // ‖x − p‖ ≥ ‖q − p‖ − ‖x − q‖ ≥ 2A − A = A, so by (K) again
    // D_c(x, p) ≥ ½ A² L − tiny = m (a vector with a NaN or ±∞ has no finite D_c(x, q), so x is
    // finite; p is finite as D_c(q, p) is; an overflowing D_c(x, p) is +∞ ≥ m). Rounding: D_c(q, p)
    // and tiny are exact in double; c = fl(fl(L / (4H)) · (1 − 2⁻⁴⁰)) (L and 4H exact) is at most
    // L / (4H) · (1 − 2⁻⁴⁰)(1 + u)²; so with Y = (D_c(q, p) − tiny) · L / (4H) the computed
    // y = fl(fl(D_c(q, p) − tiny) · c) ≤ Y (1 − 2⁻⁴⁰)(1 + u)⁴ ≤ Y (1 − 2⁻⁴¹) when y > 0, and when
    // y > tiny, fl(y − tiny) ≤ (y − tiny)(1 + u) ≤ Y (1 − 2⁻⁴¹)(1 + u) − tiny ≤ τ*. The float
    // returned is at or below that double.
    float unchanged_below(float centre_distance) const noexcept {
        if (!(centre_distance <= FLT_MAX)) return -std::numeric_limits<float>::infinity();
        const double y = (static_cast<double>(centre_distance) - tiny_) * unchanged_factor_;
        if (!(y > tiny_)) return -std::numeric_limits<float>::infinity();
        const double limit = y - tiny_;
        float rounded = static_cast<float>(limit);
        if (static_cast<double>(rounded) > limit) {
            rounded = std::nextafter(rounded, -std::numeric_limits<float>::infinity());
        }
        return rounded;
    }

    // The same quantities in single precision, for separating_reach below: tiny and
    // 1 / lower_factor_, each at or above its exact value.
    float tiny_float() const noexcept { return tiny_float_; }
    float separating_scale() const noexcept { return separating_scale_; }

  private:
    struct Parts {
        double square;        // Q_c, the coded vectors' squared distance
        double square_error;  // err ≥ |Q_c − Q|
        double errors;        // E ≥ e_x + e_q
    };

    double lower(const Parts& p) const noexcept {
        const double root = std::sqrt(std::max(p.square - p.square_error, 0.0)) * (1.0 - 0x1p-50);
        const double r = root - p.errors;
        // Written without branches, so that a loop over rows runs in vector lanes.
        const double bound = r > 0.0 ? r * r * lower_factor_ - tiny_ : 0.0;
        return p.errors <= DBL_MAX ? bound : -std::numeric_limits<double>::infinity();
    }

    double upper(const Parts& p) const noexcept {
        const double reach =
            (std::sqrt(std::max(p.square + p.square_error, 0.0)) + p.errors) * (1.0 + 0x1p-50);
        const double bound = reach * reach * upper_factor_ + 2.0 * tiny_;
        if (!(p.errors <= DBL_MAX) || !(2.0 * bound < FLT_MAX)) {
            return std::numeric_limits<double>::infinity();
        }
        return bound;
    }

    static Parts parts(const CodeSummary& x, double query_scale, float query_error,
                       double query_code_norm, std::int32_t product) noexcept {
        const double sx = x.scale;
        const double sq = query_scale;
        const double t1 = (sx * sx) * static_cast<double>(x.code_norm);
        const double t2 = ((2.0 * sx) * sq) * static_cast<double>(product);
        const double t3 = (sq * sq) * query_code_norm;
        return {
            (t1 - t2) + t3, 0x1p-49 * (t1 + t3),
            (static_cast<double>(x.error) + static_cast<double>(query_error)) * (1.0 + 0x1p-50)};
    }

    double lower_factor_ = 0.5;
    double upper_factor_ = 0.5;
    double unchanged_factor_ = 0.25;
    double tiny_ = 0.0;
    float tiny_float_ = 0.0f;
    float separating_scale_ = 2.0f;
};

}  // namespace vk
