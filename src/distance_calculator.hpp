// Half squared Euclidean distances, D(a, b) = ½‖a − b‖², between stored embeddings and a vector.
//
// Every distance it reports is measured directly, ½ Σ (a_j − b_j)², by the one fixed-order kernel
// of distance_kernels.hpp: the same bits on every processor and kernel level, exactly 0 for
// identical rows, never below 0, and unaffected by a common offset of the rows. A calculator
// built with a screen also keeps 8-bit codes of its rows (row_codes.hpp), from which
// lower_min_distances rules out the rows whose distance provably cannot matter.
// Immutable after construction, so it may be read from several threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "matrix.hpp"
#include "nearest_picks.hpp"
#include "row_codes.hpp"

namespace vk {

// When a diversifying strategy tests its groups (nearest_picks.hpp): as their tests pay off, at
// every registration (for tests), or never.
enum class GroupTests { adaptive, always, off };

// Whether a calculator keeps the codes of its rows to screen distances with. Below `min_width`
// columns a distance costs about as much as its bound (a diversifying pick over 16 columns is
// faster unscreened), so no codes are kept. A diversifying strategy that screens also keeps its
// rows' groups, tested as `group_tests` says.
struct ScreenSettings {
    bool enabled = true;
    std::size_t min_width = 17;
    GroupTests group_tests = GroupTests::adaptive;

    static ScreenSettings off() noexcept { return {.enabled = false}; }
    bool applies_to(std::size_t width) const noexcept {
        return enabled && width >= min_width && RowCodes::codable(width);
    }
};

class DistanceCalculator {
  public:
    // Fails (internal failure, incompatible shapes) when a row's length differs from row 0's.
    explicit DistanceCalculator(RowList rows, ScreenSettings screen = ScreenSettings::off());
    explicit DistanceCalculator(Matrix embeddings, ScreenSettings screen = ScreenSettings::off());

    std::size_t size() const noexcept { return embeddings_.rows(); }
    std::size_t dimensions() const noexcept { return embeddings_.cols(); }
    const Matrix& embeddings() const noexcept { return embeddings_; }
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
    //
    // With `groups` (of size() rows, whose invariant (G) holds for min_distances; see
    // nearest_picks.hpp), every lowered row moves into a new group centred on row `index`, which
    // keeps (G); with codes too, the rows that their group provably keeps at their entry are
    // passed over without reading their codes. The entries are the same bits either way. Fails
    // with an assertion when the groups hold another number of rows.
    std::size_t lower_min_distances(std::uint64_t index, std::span<float> min_distances,
                                    NearestPicks* groups = nullptr) const;

  private:
    void check_index(std::uint64_t index) const;

    Matrix embeddings_;
    RowCodes codes_;
};

}  // namespace vk
