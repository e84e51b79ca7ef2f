// Which registered sample each row's minimum distance came from, kept beside the minimum
// distances, so that a registration can pass over the rows its pick provably cannot bring nearer
// without reading their codes.
//
// Every row belongs to no group or to the group of one registered sample q (its centre), under
// the invariant
//     min_distances[i] ≥ D_c(row i, q)                                                     (G)
// (D_c the measured half squared distance). A registration that lowers an entry to its distance
// from the pick moves the row into the pick's group, which keeps (G) with equality; raising an
// entry afterwards (as the strategy restores the entry of the pick itself, whose distance to
// itself is exactly 0) keeps it too. For a new pick p, DistanceBounds::unchanged_below(D_c(q, p))
// is then a limit at or below which no member's entry can fall: the triangle inequality puts a
// member near q (relative to its entry) at least as far from p as from q. On clustered rows the
// members of a centre's own cluster pass over most picks; on rows without such structure few rows
// pass, so the test is then tried less and less often (it only saves work: whether it runs never
// changes a value).
//
// Memory: 4 bytes per row (its group), 8 bytes per registration.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "distance_bounds.hpp"
#include "matrix.hpp"

namespace vk {

class NearestPicks {
  public:
    // The group of rows that belong to none.
    static constexpr std::uint32_t kNone = 0;

    // With `always`, every registration tests the groups (for tests: the outcome is the same).
    NearestPicks() = default;
    explicit NearestPicks(std::size_t rows, bool always = false)
        : group_of_(rows, kNone), centres_(1), always_(always) {}
    // Bytes per row of the groups (beside 8 bytes per registration).
    static constexpr std::size_t kBytesPerRow = sizeof(std::uint32_t);

    std::size_t rows() const noexcept { return group_of_.size(); }
    std::uint32_t group_of(std::size_t row) const noexcept { return group_of_[row]; }
    const std::uint32_t* groups() const noexcept { return group_of_.data(); }
    std::size_t bytes() const noexcept;

    // A new group, without members, centred on row `centre`; kNone once 2³¹ − 1 groups exist (the
    // rows then lowered belong to no group).
    std::uint32_t open(std::uint64_t centre);
    // Row `row` now belongs to `group` (its entry having become D_c(row, centre)).
    void move(std::size_t row, std::uint32_t group) noexcept { group_of_[row] = group; }

    // Whether this registration should test the groups, from how the tests before paid off.
    bool worth_testing() noexcept;
    // How many rows the latest test passed over, out of how many.
    void record_test(std::size_t passed_over, std::size_t rows) noexcept;
    // Rows passed over at the latest registration (0 when it did not test).
    std::size_t last_passed_over() const noexcept { return last_passed_over_; }

    // limits[g] = bounds.unchanged_below(D_c(centre of g, pick)) for every group g, −∞ for kNone;
    // `rows` holds the centres.
    void limits(const Matrix& rows, const float* pick, const DistanceBounds& bounds,
                std::vector<float>& limits) const;

  private:
    std::vector<std::uint32_t> group_of_;
    std::vector<std::uint64_t> centres_;  // per group; entry kNone unused
    std::uint32_t wait_ = 0;              // registrations to let pass before the next test
    std::uint32_t backoff_ = 0;           // the wait after a test that did not pay
    std::size_t last_passed_over_ = 0;
    bool always_ = false;
};

// Writes to kept[0, m) the offsets r, in increasing order, of the rows begin + r, r < count,
// that the limits do not pass over: all but those with min_distances[i] ≤ limits[groups[i]].
// Returns m; count ≤ 65,536, and `kept` has room for count + 8 offsets.
std::size_t rows_not_passed_over(const std::uint32_t* groups, const float* min_distances,
                                 const float* limits, std::size_t begin, std::size_t count,
                                 std::uint16_t* kept);

}  // namespace vk
