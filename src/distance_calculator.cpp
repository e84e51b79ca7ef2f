#include "distance_calculator.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "blas.hpp"
#include "exact_distance.hpp"
#include "failure.hpp"

namespace vk {
namespace {

std::string shape(std::size_t rows, std::size_t cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

}  // namespace

std::size_t DistanceTiling::rows_per_tile(std::size_t columns) const noexcept {
    const std::size_t row_bytes = std::max<std::size_t>(columns, 1) * sizeof(float);
    return std::max<std::size_t>(max_tile_bytes / row_bytes, 1);
}

DistanceCalculator::DistanceCalculator(RowList rows)
    : DistanceCalculator(matrix_of_rows(std::move(rows))) {}

DistanceCalculator::DistanceCalculator(Matrix embeddings)
    : embeddings_(std::move(embeddings)), half_squared_norms_(embeddings_.rows()) {
    for (std::size_t i = 0; i < embeddings_.rows(); ++i) {
        const auto row = embeddings_.row(i);
        half_squared_norms_[i] = dot(row, row) * 0.5f;
    }
}

void DistanceCalculator::check_index(std::uint64_t index) const {
    if (index >= size()) fail_index_out_of_range(size(), index);
}

std::vector<float> DistanceCalculator::distances_from_sample(std::uint64_t index) const {
    check_index(index);
    std::vector<float> out(size());
    distances_from_sample(index, out);
    return out;
}

void DistanceCalculator::distances_from_sample(std::uint64_t index, std::span<float> out) const {
    check_index(index);
    const std::size_t n = size();
    matrix_vector_product(embeddings_.data(), n, dimensions(), embeddings_.row(index).data(),
                          out.data());
    // (½‖row i‖² − product) first, then + ½‖row index‖², in this order.
    const float own = half_squared_norms_[index];
    for (std::size_t i = 0; i < n; ++i) out[i] = (half_squared_norms_[i] - out[i]) + own;
}

void DistanceCalculator::check_query_width(std::size_t width) const {
    if (width != dimensions()) {
        fail("the operands are not compatible for matrix multiplication: " +
             shape(size(), dimensions()) + " and " + shape(width, 1));
    }
}

std::vector<float> DistanceCalculator::distances_to_query(std::span<const float> query) const {
    check_query_width(query.size());
    const std::size_t n = size();
    std::vector<float> out(n);
    matrix_vector_product(embeddings_.data(), n, dimensions(), query.data(), out.data());
    const float own = dot(query, query) * 0.5f;
    for (std::size_t i = 0; i < n; ++i) out[i] = (half_squared_norms_[i] - out[i]) + own;
    return out;
}

void DistanceCalculator::distances_to_block(
    MatrixView block, std::span<const float> block_half_norms, std::span<float> tile,
    const std::function<void(std::size_t, std::span<float>)>& consume) const {
    check_query_width(block.cols);
    const std::size_t n = size();
    matrix_product_transposed(block.data, block.rows, embeddings_.data(), n, dimensions(),
                              tile.data(), n);
    for (std::size_t r = 0; r < block.rows; ++r) {
        const auto row = tile.subspan(r * n, n);
        // The same two additions, in the same order, as the one-vector operations.
        const float own = block_half_norms[r];
        for (std::size_t i = 0; i < n; ++i) row[i] = (half_squared_norms_[i] - row[i]) + own;
        consume(r, row);
    }
}

void DistanceCalculator::distances_among_rows(
    std::size_t first, std::size_t rows, std::span<float> tile, std::span<float> mirror,
    const std::function<void(std::size_t, std::span<float>, std::span<float>)>& consume) const {
    if (rows == 0) return;
    check_index(first + rows - 1);
    const std::size_t width = size() - first;
    const float* block = embeddings_.data() + first * dimensions();
    matrix_product_transposed(block, rows, block, width, dimensions(), tile.data(), width);
    const float* norms = half_squared_norms_.data() + first;
    for (std::size_t r = 0; r < rows; ++r) {
        const auto from_row = tile.subspan(r * width, width);
        const auto to_row = mirror.first(width);
        // The two additions of distances_from_sample, in its order, for either end of the pair.
        const float own = norms[r];
        for (std::size_t c = 0; c < width; ++c) to_row[c] = (own - from_row[c]) + norms[c];
        for (std::size_t c = 0; c < width; ++c) from_row[c] = (norms[c] - from_row[c]) + own;
        consume(r, from_row, to_row);
    }
}

}  // namespace vk
