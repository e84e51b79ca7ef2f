#include "distance_calculator.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "blas.hpp"
#include "distance_bounds.hpp"
#include "distance_kernels.hpp"
#include "failure.hpp"

namespace vk {
namespace {

// Rows taken at a time by the measuring and screening loops: their distances, products and
// entries stay in the first-level cache.
constexpr std::size_t kRowBlock = 512;

std::string shape(std::size_t rows, std::size_t cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// out[i] = D(row i, vector) for every row, directly.
void measure_all(const Matrix& rows, const float* vector, float* out) {
    squared_distances(vector, 1, rows.data(), rows.rows(), rows.cols(), out, 0);
    for (std::size_t i = 0; i < rows.rows(); ++i) out[i] *= 0.5f;
}

}  // namespace

float expansion_error_bound(std::size_t width, float half_norm_a, float half_norm_b) {
    // |a·b| ≤ ½‖a‖² + ½‖b‖²; each of the three sums of `width` terms errs by at most
    // width·u times its terms' magnitude, and the two additions by u times theirs (u = 2⁻²⁴).
    constexpr double kUnitRoundoff = 1.0 / 16777216.0;
    const double magnitude = static_cast<double>(half_norm_a) + static_cast<double>(half_norm_b);
    return static_cast<float>((2.0 * static_cast<double>(width) + 8.0) * kUnitRoundoff * magnitude *
                              1.0001);
}

std::size_t DistanceTiling::rows_per_tile(std::size_t columns) const noexcept {
    const std::size_t row_bytes = std::max<std::size_t>(columns, 1) * sizeof(float);
    return std::max<std::size_t>(max_tile_bytes / row_bytes, 1);
}

DistanceCalculator::DistanceCalculator(RowList rows, ScreenSettings screen)
    : DistanceCalculator(matrix_of_rows(std::move(rows)), screen) {}

DistanceCalculator::DistanceCalculator(Matrix embeddings, ScreenSettings screen)
    : embeddings_(std::move(embeddings)), half_squared_norms_(embeddings_.rows()) {
    for (std::size_t i = 0; i < embeddings_.rows(); ++i) {
        const auto row = embeddings_.row(i);
        half_squared_norms_[i] = dot(row, row) * 0.5f;
    }
    if (screen.applies_to(dimensions())) codes_ = RowCodes(embeddings_.view());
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
    measure_all(embeddings_, embeddings_.row(index).data(), out.data());
}

void DistanceCalculator::check_query_width(std::size_t width) const {
    if (width != dimensions()) {
        fail("the operands are not compatible for matrix multiplication: " +
             shape(size(), dimensions()) + " and " + shape(width, 1));
    }
}

std::vector<float> DistanceCalculator::distances_to_query(std::span<const float> query) const {
    check_query_width(query.size());
    std::vector<float> out(size());
    measure_all(embeddings_, query.data(), out.data());
    return out;
}

std::size_t DistanceCalculator::lower_min_distances(std::uint64_t index,
                                                    std::span<float> min_distances) const {
    check_index(index);
    const std::size_t n = size();
    const std::size_t d = dimensions();
    const float* pick = embeddings_.row(index).data();
    float distances[kRowBlock];
    if (!screened()) {
        for (std::size_t begin = 0; begin < n; begin += kRowBlock) {
            const std::size_t count = std::min(kRowBlock, n - begin);
            squared_distances(pick, 1, embeddings_.row(begin).data(), count, d, distances, 0);
            for (std::size_t r = 0; r < count; ++r) {
                const float distance = 0.5f * distances[r];
                if (min_distances[begin + r] > distance) min_distances[begin + r] = distance;
            }
        }
        return n;
    }
    CodedVector query;
    codes_.code_row(index, query);
    const DistanceBounds bounds(d);
    std::int32_t products[kRowBlock];
    std::size_t measured = 0;
    for (std::size_t begin = 0; begin < n; begin += kRowBlock) {
        const std::size_t count = std::min(kRowBlock, n - begin);
        codes_.products(query, begin, begin + count, products);
        for (std::size_t r = 0; r < count; ++r) {
            const std::size_t i = begin + r;
            // Skipped: the measured distance is at least the bound, so not below the entry.
            if (bounds.lower(codes_.summary(i), query.summary, products[r]) >= min_distances[i]) {
                continue;
            }
            const float distance = half_squared_distance(embeddings_.row(i).data(), pick, d);
            ++measured;
            if (min_distances[i] > distance) min_distances[i] = distance;
        }
    }
    return measured;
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
