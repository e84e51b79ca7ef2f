// Exact copies among the rows, searched once: a search on one row per group of identical rows,
// expanded to the table that searching every row would give.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

#include "matrix.hpp"
#include "reducer/neighbors.hpp"
#include "reducer/reducer.hpp"

namespace vk::reducer {

// The rows partitioned into groups of identical rows. Rows are identical when they are equal
// entry by entry as floats: +0 and −0 are the same entry (every distance to them is the same,
// bit for bit), and a row holding a NaN equals no row, itself included, so it stays alone.
// Groups are numbered in the order of their first row, which is their representative.
struct CopyGroups {
    std::vector<std::uint32_t> representatives;  // per group: its first row, ascending
    std::vector<std::size_t> member_start;       // groups + 1 offsets into `members`
    std::vector<std::uint32_t> members;          // each group's rows, ascending, group by group

    std::size_t groups() const noexcept { return representatives.size(); }
    std::size_t members_of(std::size_t group) const noexcept {
        return member_start[group + 1] - member_start[group];
    }
};

// The groups of identical rows of x (rows hashed, equal hashes compared entry by entry). When
// no two rows are identical, the result has no groups at all: every row is its own.
CopyGroups find_copies(const Matrix& x);

// Whether searching one row per group is worth its memory. The copies of a group all land in
// one list of the plain search, whose rows are measured pair by pair and against every row
// that reaches the list: a group of g rows costs it at least g(g − 1) products, against about
// n·√n / 2 for the pairs within all lists together (2√n lists of √n / 2 rows). Grouping holds
// the representatives' rows and table beside the whole table for a moment, so copies whose
// pairs come to less than a quarter of that are left to the plain search (which measures every
// pair within a list, so it finds them too).
bool worth_grouping(const CopyGroups& groups, std::size_t rows);

// A candidate search over the rows given: `per_point` candidates per row, indices into those
// rows, ranked by (squared distance, row) as exact_candidates ranks them.
using CandidateSearch = std::function<std::variant<CandidateTable, ReducerError>(
    const Matrix& rows, std::size_t per_point)>;

// The candidate table of x, with `search` run on the representatives of `groups` only. When
// `search` is exact, the table is exact_candidates(x, per_point) bit for bit (the proof is at
// the expansion); when it is approximate, every row's copies are still found exactly, and a
// row's other candidates are its representative's.
std::variant<CandidateTable, ReducerError> search_copies_once(const Matrix& x,
                                                              const CopyGroups& groups,
                                                              std::size_t per_point,
                                                              const CandidateSearch& search);

// The candidate table of the search from `exact_search_limit` rows on: copies found first and
// searched once when that is worth it; the representatives (or all rows) searched exactly
// while they are fewer than the limit, else through the inverted file with `options`.
std::variant<CandidateTable, ReducerError> approximate_path_candidates(
    const Matrix& x, std::size_t per_point, std::size_t exact_search_limit,
    const InvertedFileOptions& options);

}  // namespace vk::reducer
