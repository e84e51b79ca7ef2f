// Half squared Euclidean distances, D(a, b) = ½‖a − b‖², between stored embeddings and a vector.
//
// Every distance it reports is measured directly, ½ Σ (a_j − b_j)², by the one fixed-order kernel
// of distance_kernels.hpp: the same bits on every processor and kernel level, exactly 0 for
// identical rows, never below 0, and unaffected by a common offset of the rows. A calculator
// built with a screen also keeps 8-bit codes of its rows (row_codes.hpp), from which
// lower_min_distances rules out the rows whose distance provably cannot matter.
//
// The block operations (distances_to_block, distances_among_rows) are a different tool: they rank
// candidates at the speed of a matrix product through the expansion ½‖a‖² − a·b + ½‖b‖², whose
// rounding error grows with the norms (expansion_error_bound); a caller re-measures whatever it
// keeps. Immutable after construction, so it may be read from several threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "matrix.hpp"
#include "row_codes.hpp"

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

// Whether a calculator keeps the codes of its rows to screen distances with. Below `min_width`
// columns a distance costs about as much as its bound, so no codes are kept.
struct ScreenSettings {
    bool enabled = true;
    std::size_t min_width = 16;

    static ScreenSettings off() noexcept { return {.enabled = false}; }
    bool applies_to(std::size_t width) const noexcept {
        return enabled && width >= min_width && RowCodes::codable(width);
    }
};

// A bound on the error of an expanded half squared distance between vectors of `width` values
// with half squared norms `half_norm_a` and `half_norm_b` (their dot product, the two norms and
// the two additions, each rounded in single precision in any summation order). Any two
// candidates whose expanded values differ by more than twice this bound are ranked correctly.
float expansion_error_bound(std::size_t width, float half_norm_a, float half_norm_b);

class DistanceCalculator {
  public:
    // Fails (internal failure, incompatible shapes) when a row's length differs from row 0's.
    explicit DistanceCalculator(RowList rows, ScreenSettings screen = ScreenSettings::off());
    explicit DistanceCalculator(Matrix embeddings, ScreenSettings screen = ScreenSettings::off());

    std::size_t size() const noexcept { return embeddings_.rows(); }
    std::size_t dimensions() const noexcept { return embeddings_.cols(); }
    const Matrix& embeddings() const noexcept { return embeddings_; }
    std::span<const float> half_squared_norms() const noexcept { return half_squared_norms_; }
    // The rows' codes: empty (0 rows) unless the screen applies to this width.
    const RowCodes& codes() const noexcept { return codes_; }
    bool screened() const noexcept { return codes_.rows() == size() && size() > 0; }

    // Entry i: D(row i, row index), measured directly. Fails with index out of range when
    // index ≥ size().
    std::vector<float> distances_from_sample(std::uint64_t index) const;
    // The same into a caller's buffer of size() floats.
    void distances_from_sample(std::uint64_t index, std::span<float> out) const;

    // Entry i: D(row i, query), measured directly. Fails when query.size() ≠ dimensions().
    std::vector<float> distances_to_query(std::span<const float> query) const;

    // Fails as distances_to_query does for a query of `width` values, unless width = dimensions().
    void check_query_width(std::size_t width) const;

    // For every row i: if min_distances[i] > D(row i, row index), min_distances[i] takes that
    // distance (a NaN distance never does). With codes, only the rows whose screened lower bound
    // is below their entry are measured; the outcome is the same bits as measuring every row,
    // because a row is skipped only when its measured distance provably is not below its entry.
    // Returns how many rows were measured. Fails as distances_from_sample does.
    std::size_t lower_min_distances(std::uint64_t index, std::span<float> min_distances) const;

    // Expanded distances of a block of vectors at once, with one matrix product for the whole
    // block. Row r of `tile` (at least block.rows × size() floats, row-major) is finished to
    // distances_to_query for block row r up to the expansion's error (expansion_error_bound), and
    // handed to `consume(r, row)` at once, while it is still in cache; the consumer may change
    // it. block_half_norms[r] must be ½‖block row r‖² (a slice of half_squared_norms() for a
    // block of stored rows).
    void distances_to_block(
        MatrixView block, std::span<const float> block_half_norms, std::span<float> tile,
        const std::function<void(std::size_t, std::span<float>)>& consume) const;

    // Expanded distances among the stored rows, each pair's product computed once: one matrix
    // product of the stored rows [first, first + rows) with the stored rows [first, size()), the
    // rows before `first` having met this block in earlier calls. For each block row r, in order,
    // with i = first + r and, for every c, j = first + c, consume(r, from_row, to_row) receives
    //   from_row[c] = distances_from_sample(i)[j]   and   to_row[c] = distances_from_sample(j)[i],
    // up to the expansion's error; the consumer may change both. `tile` holds at least
    // rows × (size() − first) floats, `mirror` at least size() − first.
    void distances_among_rows(
        std::size_t first, std::size_t rows, std::span<float> tile, std::span<float> mirror,
        const std::function<void(std::size_t, std::span<float>, std::span<float>)>& consume) const;

  private:
    void check_index(std::uint64_t index) const;

    Matrix embeddings_;
    std::vector<float> half_squared_norms_;
    RowCodes codes_;
};

}  // namespace vk
