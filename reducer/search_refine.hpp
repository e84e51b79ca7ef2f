// Neighbour-of-neighbour refinement of the search's table (the join of NN-descent): every row is
// offered the nearest candidates of its own nearest candidates, measured directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "matrix.hpp"
#include "reducer/candidate_table.hpp"
#include "reducer/inverted_lists.hpp"

namespace vk::reducer {

// `rounds` rounds over `table`, whose distances are squared (as the search's finishing
// leaves them) on entry and on return, every row with table.per_point distinct candidates
// ranked by (squared distance, row). In a round every row i is offered, for each of its nearest
// w = min(width, per_point) candidates j, the nearest w candidates of j, all as they were
// when the round began; each offered row that i does not keep already is measured directly
// (squared_distance, as the finishing measures), and i keeps the per_point smallest keys
// (squared distance, row) of what it kept and what it was offered. Every row reads only the
// table of the round's start and writes only its own entries, so the result is the same on any
// pool and whatever the order of the visits. Rows are visited in the order of `order` (every row
// once; kPadding entries are skipped): the search's list order, so that rows measured together
// read mostly the same rows. Answers the row pairs measured.
std::size_t refine_candidates(const Matrix& x, std::span<const std::uint32_t> order,
                              std::size_t rounds, std::size_t width, CandidateTable& table);

}  // namespace vk::reducer
