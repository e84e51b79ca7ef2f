#include "row_codes.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "failure.hpp"
#include "inner_products.hpp"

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

}  // namespace

CodeSummary code_values(std::span<const float> vector, std::span<std::int8_t> codes, int limit) {
    const Coded coded = code_with_limit(vector, codes, limit);
    return {coded.scale, coded.error, static_cast<std::int32_t>(coded.code_norm)};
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
