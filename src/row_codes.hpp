// 8-bit codes of embedding rows: a cheap stand-in for each row, from which distance_bounds.hpp
// bounds the distance between two rows (or a row and a query) without reading their floats.
//
// A row x of d values is coded with one scale s = max_j |x_j| / 127 (single precision) as the
// integers c_j = round(x_j / s) in [−127, 127], so that x ≈ x̂ = s · c. Beside the codes each row
// keeps:
//   - scale: s;
//   - code_norm: Σ_j c_j², exact in 32 bits (d ≤ kMaxCodedWidth);
//   - error: an upper bound of ‖x − x̂‖, the exact norm of the coding error, summed in double
//     precision, widened by a bound of that sum's rounding and rounded up to single precision.
// A row holding NaN or ±∞ gets codes 0 and error = +∞: no bound is drawn from it, so every
// consumer measures it exactly. Huge finite values (up to the largest float) are coded normally:
// the bounds are computed in double precision, where none of their terms can overflow.
//
// Codes of a row take `stride()` bytes (d rounded up to kCodeBlock, zeros past d) and its three
// numbers 12 bytes: for 384 columns 396 bytes against the row's 1,536, about 26 %.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "matrix.hpp"

namespace vk {

// Widest rows that are coded: their products stay exact in 32-bit integers.
inline constexpr std::size_t kMaxCodedWidth = 65536;
inline constexpr int kCodeLimit = 127;

// The three numbers kept per coded row (see above).
struct CodeSummary {
    float scale = 0.0f;
    float error = 0.0f;
    std::int32_t code_norm = 0;
};

// A vector coded for products with stored codes: its codes widened to 16 bits, `stride` of them
// (zeros past the vector's width), and its summary.
struct CodedVector {
    std::vector<std::int16_t> codes;
    CodeSummary summary;
};

// A query coded finely for products with stored 8-bit codes: 16-bit codes as fine as keep every
// product exact in 32 bits (limit fine_code_limit(width), 32767 up to 516 columns), so its own
// coding error is negligible beside a row's. Its norm of codes, up to d · 32767², is a double.
struct FineQuery {
    std::vector<std::int16_t> codes;
    float scale = 0.0f;
    float error = 0.0f;
    double code_norm = 0.0;
};

// The largest code of a FineQuery of `width` values: products with 8-bit codes stay below 2³¹.
int fine_code_limit(std::size_t width) noexcept;

// Codes every row of a matrix once; immutable afterwards, so it may be read from several threads.
class RowCodes {
  public:
    RowCodes() = default;
    // Fails (internal failure) when rows.cols > kMaxCodedWidth; see codable().
    explicit RowCodes(MatrixView rows);

    static bool codable(std::size_t width) noexcept { return width <= kMaxCodedWidth; }

    std::size_t rows() const noexcept { return summaries_.size(); }
    std::size_t cols() const noexcept { return cols_; }
    std::size_t stride() const noexcept { return stride_; }
    const CodeSummary& summary(std::size_t row) const noexcept { return summaries_[row]; }
    std::span<const std::int8_t> codes(std::size_t row) const noexcept {
        return {codes_.data() + row * stride_, stride_};
    }
    // Bytes held: codes and summaries; bytes_for: the same for `rows` rows of `width` values.
    std::size_t bytes() const noexcept;
    static std::size_t bytes_for(std::size_t rows, std::size_t width) noexcept;

    // Stored row `row` as a query: its own codes, widened.
    void code_row(std::size_t row, CodedVector& out) const;
    // A vector of cols() values coded by the same rule as the rows.
    void code_vector(std::span<const float> vector, CodedVector& out) const;

    // A vector of cols() values coded finely (see FineQuery): its bounds with a stored row are
    // nearly as tight as if the vector were exact.
    void code_fine_query(std::span<const float> vector, FineQuery& out) const;

    // out[r − begin] = Σ_k codes(r)[k] · query.codes[k] for rows r in [begin, end): exact.
    void products(const CodedVector& query, std::size_t begin, std::size_t end,
                  std::int32_t* out) const;
    void products(const FineQuery& query, std::size_t begin, std::size_t end,
                  std::int32_t* out) const;

  private:
    std::size_t cols_ = 0;
    std::size_t stride_ = 0;
    std::vector<std::int8_t> codes_;
    std::vector<CodeSummary> summaries_;
};

// Codes `vector` into codes[0, vector.size()) (codes past it are left alone) and returns its
// summary, by the rule above. Exposed for the tests.
// With `limit` below kCodeLimit the codes are coarser, in [−limit, limit] with scale max|x| / limit
// (queries whose codes must stay small for an 8-bit product kernel); the error bound is the same.
CodeSummary code_values(std::span<const float> vector, std::span<std::int8_t> codes,
                        int limit = kCodeLimit);

}  // namespace vk
