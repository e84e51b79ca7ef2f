// Owning containers for embeddings: a list of rows of any lengths, as a conversion produces it,
// and a dense row-major matrix, as the computations use it.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace vk {

// Read-only view of a dense row-major matrix; row i starts at data + i * cols.
struct MatrixView {
    const float* data = nullptr;
    std::size_t rows = 0;
    std::size_t cols = 0;
    std::span<const float> row(std::size_t i) const noexcept { return {data + i * cols, cols}; }
};

// Dense row-major matrix of single-precision floats; row i starts at offset i * cols.
class Matrix {
  public:
    Matrix() = default;
    // Zeros; a large block is backed by huge pages where the system offers them.
    Matrix(std::size_t rows, std::size_t cols);
    Matrix(std::size_t rows, std::size_t cols, std::vector<float> values);

    std::size_t rows() const noexcept { return rows_; }
    std::size_t cols() const noexcept { return cols_; }
    float* data() noexcept { return values_.data(); }
    const float* data() const noexcept { return values_.data(); }
    std::span<float> row(std::size_t i) noexcept { return {values_.data() + i * cols_, cols_}; }
    std::span<const float> row(std::size_t i) const noexcept {
        return {values_.data() + i * cols_, cols_};
    }
    std::span<const float> values() const noexcept { return values_; }
    MatrixView view() const noexcept { return {values_.data(), rows_, cols_}; }

  private:
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
    std::vector<float> values_;
};

// Rows of possibly different lengths, stored back to back in one block.
class RowList {
  public:
    RowList() = default;

    // Builders: values are appended to the open row; end_row() closes it.
    void reserve_rows(std::size_t rows) { ends_.reserve(rows); }
    // Room for `values` in all; a large block is backed by huge pages where the system offers
    // them (see the definition).
    void reserve_values(std::size_t values);
    void push_value(float value) { values_.push_back(value); }
    void append_values(std::span<const float> values);
    void end_row() { ends_.push_back(values_.size()); }
    // Appends `count` values to the open row for the caller to fill in.
    std::span<float> grow_open_row(std::size_t count);
    // Appends a row of `count` values for the caller to fill in, and closes it.
    std::span<float> add_row(std::size_t count) {
        const auto row = grow_open_row(count);
        end_row();
        return row;
    }
    // Drops the values of the row that is still open.
    void discard_open_row() { values_.resize(ends_.empty() ? 0 : ends_.back()); }

    std::size_t size() const noexcept { return ends_.size(); }
    std::size_t value_count() const noexcept { return values_.size(); }
    bool empty() const noexcept { return ends_.empty(); }
    std::size_t row_length(std::size_t i) const noexcept { return ends_[i] - row_start(i); }
    std::span<const float> row(std::size_t i) const noexcept {
        return {values_.data() + row_start(i), row_length(i)};
    }
    // Index of the first row whose length differs from row 0's, if any.
    std::optional<std::size_t> first_uneven_row() const noexcept;

    // The matrix of these rows when all have the length of row 0 (0 columns for no rows);
    // nothing when the rows are uneven. Moves the values out.
    std::optional<Matrix> take_matrix() &&;

  private:
    std::size_t row_start(std::size_t i) const noexcept { return i == 0 ? 0 : ends_[i - 1]; }

    std::vector<float> values_;
    std::vector<std::size_t> ends_;
};

// The matrix of `rows`; fails (internal failure, incompatible shapes) for uneven rows.
Matrix matrix_of_rows(RowList rows);

// The column means of `rows`, each rounded to single precision; 0 for a column holding a
// non-finite value or whose mean is not finite, so such columns keep their values as they are.
std::vector<float> finite_column_means(const Matrix& rows);

// Subtracts `centre` from every row of `rows` in place.
void subtract_from_rows(Matrix& rows, std::span<const float> centre);

// out = row − centre.
void subtract(std::span<const float> row, std::span<const float> centre, std::span<float> out);

}  // namespace vk
