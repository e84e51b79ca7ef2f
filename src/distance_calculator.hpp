// Half squared Euclidean distances, D(a, b) = ½‖a − b‖², between stored embeddings and a vector.
//
// Computed by the expansion ½‖a‖² − a·b + ½‖b‖² with the stored rows' half norms precomputed,
// so one distance vector costs one matrix–vector product. Results are never clamped: for (nearly)
// equal vectors an entry can come out slightly below zero. Immutable after construction, so it
// may be read from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "matrix.hpp"

namespace vk {

// How many rows of distances one matrix product computes. Callers that need many distance rows
// at once (every query, every stored row) take them in tiles: one matrix product per block of
// rows against the stored rows, of at most max_tile_bytes (one row when a row alone is larger).
// Below `min_rows` rows in all they take one row at a time.
struct DistanceTiling {
    std::size_t max_tile_bytes = std::size_t{64} << 20;
    std::size_t min_rows = 8;

    // Rows per tile when each row holds `columns` distances: at least 1.
    std::size_t rows_per_tile(std::size_t columns) const noexcept;
    bool tiled(std::size_t rows) const noexcept { return rows >= min_rows; }
};

class DistanceCalculator {
  public:
    // Fails (internal failure, incompatible shapes) when a row's length differs from row 0's.
    explicit DistanceCalculator(RowList rows);
    explicit DistanceCalculator(Matrix embeddings);

    std::size_t size() const noexcept { return embeddings_.rows(); }
    std::size_t dimensions() const noexcept { return embeddings_.cols(); }
    const Matrix& embeddings() const noexcept { return embeddings_; }
    std::span<const float> half_squared_norms() const noexcept { return half_squared_norms_; }

    // Entry i: D(row i, row index). Fails with index out of range when index ≥ size().
    std::vector<float> distances_from_sample(std::uint64_t index) const;
    // The same into a caller's buffer of size() floats.
    void distances_from_sample(std::uint64_t index, std::span<float> out) const;

    // Entry i: D(row i, query). Fails when query.size() ≠ dimensions().
    std::vector<float> distances_to_query(std::span<const float> query) const;

    // Fails as distances_to_query does for a query of `width` values, unless width = dimensions().
    void check_query_width(std::size_t width) const;

    // Distances of a block of vectors at once, with one matrix product for the whole block.
    // Row r of `tile` (at least block.rows × size() floats, row-major) is finished to what
    // distances_to_query would return for block row r, up to the product's summation order, and
    // handed to `consume(r, row)` at once, while it is still in cache; the consumer may change
    // it. block_half_norms[r] must be ½‖block row r‖² (a slice of half_squared_norms() for a
    // block of stored rows).
    void distances_to_block(
        MatrixView block, std::span<const float> block_half_norms, std::span<float> tile,
        const std::function<void(std::size_t, std::span<float>)>& consume) const;

    // Distances among the stored rows, each pair's product computed once: one matrix product of
    // the stored rows [first, first + rows) with the stored rows [first, size()), the rows before
    // `first` having met this block in earlier calls. For each block row r, in order, with
    // i = first + r and, for every c, j = first + c, consume(r, from_row, to_row) receives
    //   from_row[c] = distances_from_sample(i)[j]   and   to_row[c] = distances_from_sample(j)[i],
    // up to the product's summation order; the consumer may change both. `tile` holds at least
    // rows × (size() − first) floats, `mirror` at least size() − first.
    void distances_among_rows(
        std::size_t first, std::size_t rows, std::span<float> tile, std::span<float> mirror,
        const std::function<void(std::size_t, std::span<float>, std::span<float>)>& consume) const;

  private:
    void check_index(std::uint64_t index) const;

    Matrix embeddings_;
    std::vector<float> half_squared_norms_;
};

}  // namespace vk
