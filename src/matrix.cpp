#include "matrix.hpp"

#include <cassert>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "failure.hpp"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace vk {

namespace {

// Asks the system to back the whole 2 MiB pages inside [data, data + bytes) with huge pages. The
// rows of a large input are written once, front to back, into memory never touched before: with
// 4 KiB pages, faulting each page in and clearing it costs as much as the copy itself (half the
// time of converting a 150 MB array on a virtual machine). A hint: nothing changes where it is
// refused.
void advise_huge_pages(void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHugePage = std::uintptr_t{1} << 21;
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (begin + bytes) & ~(kHugePage - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace

Matrix::Matrix(std::size_t rows, std::size_t cols) : rows_(rows), cols_(cols) {
    values_.reserve(rows * cols);
    advise_huge_pages(values_.data(), rows * cols * sizeof(float));
    values_.resize(rows * cols);
}

Matrix::Matrix(std::size_t rows, std::size_t cols, std::vector<float> values)
    : rows_(rows), cols_(cols), values_(std::move(values)) {
    assert(values_.size() == rows_ * cols_);
}

void RowList::reserve_values(std::size_t values) {
    if (values <= values_.capacity()) return;
    values_.reserve(values);
    advise_huge_pages(values_.data() + values_.size(),
                      (values_.capacity() - values_.size()) * sizeof(float));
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

Matrix matrix_of_rows(RowList rows) {
    if (auto uneven = rows.first_uneven_row()) {
        fail_result(incompatible_shapes(
            "row " + std::to_string(*uneven) + " has " + std::to_string(rows.row_length(*uneven)) +
            " values, row 0 has " + std::to_string(rows.row_length(0))));
    }
    return *std::move(rows).take_matrix();
}

std::vector<float> finite_column_means(const Matrix& rows) {
    const std::size_t d = rows.cols();
    std::vector<double> sums(d, 0.0);
    for (std::size_t i = 0; i < rows.rows(); ++i) {
        const auto row = rows.row(i);
        for (std::size_t c = 0; c < d; ++c) sums[c] += row[c];
    }
    std::vector<float> means(d, 0.0f);
    for (std::size_t c = 0; c < d; ++c) {
        const auto mean = static_cast<float>(sums[c] / static_cast<double>(rows.rows()));
        if (std::isfinite(sums[c]) && std::isfinite(mean)) means[c] = mean;
    }
    return means;
}

void subtract_from_rows(Matrix& rows, std::span<const float> centre) {
    for (std::size_t i = 0; i < rows.rows(); ++i) subtract(rows.row(i), centre, rows.row(i));
}

void subtract(std::span<const float> row, std::span<const float> centre, std::span<float> out) {
    for (std::size_t c = 0; c < row.size(); ++c) out[c] = row[c] - centre[c];
}

}  // namespace vk
