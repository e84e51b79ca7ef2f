#include "row_codes.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "failure.hpp"
#include "inner_products.hpp"
#include "simd.hpp"

namespace vk {
namespace {

constexpr double kDoubleUnit = 0x1p-53;  // unit roundoff of double precision

std::size_t stride_of(std::size_t width) {
    return (width + kCodeBlock - 1) / kCodeBlock * kCodeBlock;
}

bool all_finite(std::span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The smallest float at or above `value` (≥ 0).
float float_at_or_above(double value) {
    float rounded = static_cast<float>(value);
    if (static_cast<double>(rounded) < value) {
        rounded = std::nextafter(rounded, std::numeric_limits<float>::infinity());
    }
    return rounded;
}

// An upper bound of ‖vector − scale · codes‖ in single precision.
//
// Each term scale · c_j is exact in double precision (24 + 16 significant bits at most), and no
// term or sum can overflow or fall below the normal range (|x_j| < 2¹²⁸, d ≤ 2¹⁶, every nonzero
// difference a multiple of 2⁻¹⁴⁹ squared is ≥ 2⁻²⁹⁸). So the computed sum E of the d squared
// differences carries relative rounding factors (1 + δ) with |δ| ≤ u = 2⁻⁵³: at most d + 1 per
// term (subtraction, square, d − 1 additions), E ≥ E_true · (1 − u)^(d+1), and
// E_true ≤ E · (1 + (2d + 4) u) while (d + 1) u ≤ 2⁻³⁶. The widening by (2d + 16) u and a further
// 2⁻⁵⁰ cover the rounding of that product, of the square root and of the final multiplication
// (each (1 − u) at worst), and the conversion to float rounds up.
template <class Code>
float coding_error_bound(std::span<const float> vector, float scale, std::span<Code> codes) {
    double sum = 0.0;
    for (std::size_t j = 0; j < vector.size(); ++j) {
        const double difference = static_cast<double>(vector[j]) -
                                  static_cast<double>(scale) * static_cast<double>(codes[j]);
        sum += difference * difference;
    }
    const double widening = 1.0 + (2.0 * static_cast<double>(vector.size()) + 16.0) * kDoubleUnit;
    return float_at_or_above(std::sqrt(sum * widening) * (1.0 + 0x1p-50));
}

}  // namespace

namespace {

struct Coded {
    float scale = 0.0f;
    float error = 0.0f;
    double code_norm = 0.0;  // exact: at most d · limit² < 2⁵³
};

// Codes `vector` into codes[0, vector.size()) as round(x / s) with s = max |x| / limit, by the
// rule of the header; limit ≤ 32767.
template <class Code>
Coded code_with_limit(std::span<const float> vector, std::span<Code> codes, int limit) {
    Coded coded;
    std::fill_n(codes.begin(), vector.size(), Code{0});
    if (!all_finite(vector)) {
        coded.error = std::numeric_limits<float>::infinity();
        return coded;
    }
    float largest = 0.0f;
    for (const float v : vector) largest = std::max(largest, std::fabs(v));
    coded.scale = largest / static_cast<float>(limit);
    if (coded.scale > 0.0f) {
        std::int64_t norm = 0;
        for (std::size_t j = 0; j < vector.size(); ++j) {
            // |x_j / s| ≤ limit up to the rounding of s and of the division: clamped.
            const float code = std::clamp(std::nearbyint(vector[j] / coded.scale),
                                          -static_cast<float>(limit), static_cast<float>(limit));
            codes[j] = static_cast<Code>(code);
            norm += std::int64_t{codes[j]} * std::int64_t{codes[j]};
        }
        coded.code_norm = static_cast<double>(norm);
    }
    // With a scale of 0 (all zeros, or a largest value too small to divide) every code is 0 and
    // the error is the row's whole norm, which the bound below measures all the same.
    coded.error = coding_error_bound(vector, coded.scale, codes);
    return coded;
}

// 8-bit codes by the same rule, the rounding error's squares summed in double precision in eight
// lanes (element j in lane j mod 8, the lanes then added in one fixed tree), which keeps every
// term within the d + 1 roundings that coding_error_bound's widening covers. The AVX2 clone
// computes the same codes and the same bits.
struct LaneSummary {
    float scale = 0.0f;
    float error = 0.0f;
    std::int32_t code_norm = 0;
};

constexpr std::size_t kLanes = 8;

double combined(const double* lanes) {
    const double a = lanes[0] + lanes[4], b = lanes[1] + lanes[5];
    const double c = lanes[2] + lanes[6], d = lanes[3] + lanes[7];
    return (a + c) + (b + d);
}

float widened_error(double sum, std::size_t width) {
    const double widening = 1.0 + (2.0 * static_cast<double>(width) + 16.0) * kDoubleUnit;
    return float_at_or_above(std::sqrt(sum * widening) * (1.0 + 0x1p-50));
}

LaneSummary code_bytes_generic(std::span<const float> vector, std::int8_t* codes, int limit) {
    LaneSummary out;
    std::fill_n(codes, vector.size(), std::int8_t{0});
    if (!all_finite(vector)) {
        out.error = std::numeric_limits<float>::infinity();
        return out;
    }
    float largest = 0.0f;
    for (const float v : vector) largest = std::max(largest, std::fabs(v));
    out.scale = largest / static_cast<float>(limit);
    const float bound = static_cast<float>(limit);
    double lanes[kLanes] = {};
    for (std::size_t j = 0; j < vector.size(); ++j) {
        float code = 0.0f;
        if (out.scale > 0.0f)
            code = std::clamp(std::nearbyint(vector[j] / out.scale), -bound, bound);
        codes[j] = static_cast<std::int8_t>(code);
        out.code_norm += static_cast<std::int32_t>(code) * static_cast<std::int32_t>(code);
        const double difference = static_cast<double>(vector[j]) -
                                  static_cast<double>(out.scale) * static_cast<double>(code);
        lanes[j % kLanes] += difference * difference;
    }
    out.error = widened_error(combined(lanes), vector.size());
    return out;
}

__attribute__((target("avx2"))) LaneSummary code_bytes_avx2(std::span<const float> vector,
                                                            std::int8_t* codes, int limit) {
    const std::size_t d = vector.size();
    const std::size_t full = d - d % kLanes;
    const float* x = vector.data();
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 largest = _mm256_setzero_ps();
    __m256 finite = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
    const __m256 huge = _mm256_set1_ps(std::numeric_limits<float>::max());
    for (std::size_t j = 0; j < full; j += kLanes) {
        const __m256 magnitude = _mm256_andnot_ps(sign, _mm256_loadu_ps(x + j));
        finite = _mm256_and_ps(finite, _mm256_cmp_ps(magnitude, huge, _CMP_LE_OQ));
        largest = _mm256_max_ps(largest, magnitude);
    }
    if (_mm256_movemask_ps(finite) != 0xff || !all_finite(vector.subspan(full))) {
        return code_bytes_generic(vector, codes, limit);
    }
    float lanes_max[kLanes];
    _mm256_storeu_ps(lanes_max, largest);
    float top = 0.0f;
    for (const float v : lanes_max) top = std::max(top, v);
    for (std::size_t j = full; j < d; ++j) top = std::max(top, std::fabs(x[j]));
    LaneSummary out;
    out.scale = top / static_cast<float>(limit);
    if (!(out.scale > 0.0f)) return code_bytes_generic(vector, codes, limit);
    const __m256 scale = _mm256_set1_ps(out.scale);
    const __m256 bound = _mm256_set1_ps(static_cast<float>(limit));
    const __m256 negative_bound = _mm256_set1_ps(-static_cast<float>(limit));
    const __m256d wide_scale = _mm256_set1_pd(static_cast<double>(out.scale));
    __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
    __m256i norms = _mm256_setzero_si256();
    for (std::size_t j = 0; j < full; j += kLanes) {
        const __m256 value = _mm256_loadu_ps(x + j);
        const __m256 code = _mm256_min_ps(
            _mm256_max_ps(_mm256_round_ps(_mm256_div_ps(value, scale),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC),
                          negative_bound),
            bound);
        const __m256i integer = _mm256_cvtps_epi32(code);
        norms = _mm256_add_epi32(norms, _mm256_mullo_epi32(integer, integer));
        const __m128i words =
            _mm_packs_epi32(_mm256_castsi256_si128(integer), _mm256_extracti128_si256(integer, 1));
        const __m128i bytes = _mm_packs_epi16(words, words);
        std::memcpy(codes + j, &bytes, kLanes);
        const __m256d d_low =
            _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(value)),
                          _mm256_mul_pd(wide_scale, _mm256_cvtps_pd(_mm256_castps256_ps128(code))));
        const __m256d d_high = _mm256_sub_pd(
            _mm256_cvtps_pd(_mm256_extractf128_ps(value, 1)),
            _mm256_mul_pd(wide_scale, _mm256_cvtps_pd(_mm256_extractf128_ps(code, 1))));
        low = _mm256_add_pd(low, _mm256_mul_pd(d_low, d_low));
        high = _mm256_add_pd(high, _mm256_mul_pd(d_high, d_high));
    }
    double lanes[kLanes];
    _mm256_storeu_pd(lanes, low);
    _mm256_storeu_pd(lanes + 4, high);
    std::int32_t norm_lanes[kLanes];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(norm_lanes), norms);
    for (const std::int32_t v : norm_lanes) out.code_norm += v;
    const float limit_float = static_cast<float>(limit);
    for (std::size_t j = full; j < d; ++j) {
        const float code = std::clamp(std::nearbyint(x[j] / out.scale), -limit_float, limit_float);
        codes[j] = static_cast<std::int8_t>(code);
        out.code_norm += static_cast<std::int32_t>(code) * static_cast<std::int32_t>(code);
        const double difference =
            static_cast<double>(x[j]) - static_cast<double>(out.scale) * static_cast<double>(code);
        lanes[j % kLanes] += difference * difference;
    }
    out.error = widened_error(combined(lanes), d);
    return out;
}

}  // namespace

CodeSummary code_values(std::span<const float> vector, std::span<std::int8_t> codes, int limit) {
    static const bool avx2 = simd_allows_avx2();
    const LaneSummary coded = avx2 ? code_bytes_avx2(vector, codes.data(), limit)
                                   : code_bytes_generic(vector, codes.data(), limit);
    return {coded.scale, coded.error, coded.code_norm};
}

int fine_code_limit(std::size_t width) noexcept {
    const std::size_t stride = stride_of(width);
    const std::size_t fitting = std::size_t{2147483647} / (std::size_t{kCodeLimit} * stride);
    return static_cast<int>(std::min<std::size_t>(fitting, 32767));
}

RowCodes::RowCodes(MatrixView rows)
    : cols_(rows.cols), stride_(stride_of(rows.cols)), summaries_(rows.rows) {
    if (!codable(cols_)) {
        fail("rows of " + std::to_string(cols_) + " values are too wide to code");
    }
    codes_.assign(rows.rows * stride_, 0);
    for (std::size_t i = 0; i < rows.rows; ++i) {
        summaries_[i] = code_values(rows.row(i), {codes_.data() + i * stride_, stride_});
    }
}

std::size_t RowCodes::bytes() const noexcept {
    return codes_.size() * sizeof(std::int8_t) + summaries_.size() * sizeof(CodeSummary);
}

std::size_t RowCodes::bytes_for(std::size_t rows, std::size_t width) noexcept {
    return rows * (stride_of(width) * sizeof(std::int8_t) + sizeof(CodeSummary));
}

void RowCodes::code_row(std::size_t row, CodedVector& out) const {
    const auto stored = codes(row);
    out.codes.assign(stored.begin(), stored.end());
    out.summary = summaries_[row];
}

void RowCodes::code_vector(std::span<const float> vector, CodedVector& out) const {
    std::vector<std::int8_t> narrow(stride_, 0);
    out.summary = code_values(vector.first(std::min(vector.size(), cols_)), narrow);
    out.codes.assign(narrow.begin(), narrow.end());
}

void RowCodes::code_fine_query(std::span<const float> vector, FineQuery& out) const {
    out.codes.assign(stride_, 0);
    const auto values = vector.first(std::min(vector.size(), cols_));
    const Coded coded = code_with_limit(values, std::span(out.codes), fine_code_limit(cols_));
    out.scale = coded.scale;
    out.error = coded.error;
    out.code_norm = coded.code_norm;
}

void RowCodes::products(const FineQuery& query, std::size_t begin, std::size_t end,
                        std::int32_t* out) const {
    code_products(codes_.data() + begin * stride_, end - begin, stride_, query.codes.data(), out);
}

void RowCodes::products(const CodedVector& query, std::size_t begin, std::size_t end,
                        std::int32_t* out) const {
    code_products(codes_.data() + begin * stride_, end - begin, stride_, query.codes.data(), out);
}

}  // namespace vk
