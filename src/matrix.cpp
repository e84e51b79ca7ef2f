#include "matrix.hpp"

#include <cassert>
#include <utility>

namespace vk {

Matrix::Matrix(std::size_t rows, std::size_t cols, std::vector<float> values)
    : rows_(rows), cols_(cols), values_(std::move(values)) {
    assert(values_.size() == rows_ * cols_);
}

void RowList::append_values(std::span<const float> values) {
    values_.insert(values_.end(), values.begin(), values.end());
}

std::span<float> RowList::grow_open_row(std::size_t count) {
    const std::size_t start = values_.size();
    values_.resize(start + count);
    return {values_.data() + start, count};
}

std::optional<std::size_t> RowList::first_uneven_row() const noexcept {
    if (empty()) return std::nullopt;
    const std::size_t cols = row_length(0);
    for (std::size_t i = 1; i < size(); ++i) {
        if (row_length(i) != cols) return i;
    }
    return std::nullopt;
}

std::optional<Matrix> RowList::take_matrix() && {
    if (first_uneven_row()) return std::nullopt;
    const std::size_t rows = size();
    const std::size_t cols = rows == 0 ? 0 : row_length(0);
    values_.resize(rows * cols);  // drops a trailing open row, if any
    ends_.clear();
    return Matrix(rows, cols, std::move(values_));
}

}  // namespace vk
