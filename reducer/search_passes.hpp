// The passes of the search. Each cuts its work into tasks of query rows, runs the largest first
// so that no large task starts last, and measures each task's queries with the one tile loop;
// the passes differ only in which tiles a task visits and which pairs its rows offer. Each
// answers the row pairs it measured.
#pragma once

#include <cstddef>

#include "matrix.hpp"
#include "reducer/inverted_file.hpp"
#include "reducer/inverted_lists.hpp"
#include "reducer/probe_policy.hpp"
#include "reducer/search_offers.hpp"

namespace vk::reducer {

// Within every list: its rows in chunks, each chunk against the rows of the list from the
// chunk on, so that every pair of rows of a list is offered to both once, before any other pair:
// each heap holds its nearest rows of its own list, and its bound refuses most offers of the
// later passes from the first on.
std::size_t measure_own_lists(const Matrix& x, const InvertedFile& file,
                              const InvertedFileOptions& options, CandidateHeaps& heaps);

// Between lists, by whole pairs of lists: every pair of distinct lists {A, B} where either
// probes the other, once, each chunk of A's rows against the rows of all its partner lists.
std::size_t measure_list_pairs(const Matrix& x, const InvertedFile& file,
                               const InvertedFileOptions& options, const ProbePlan& plan,
                               CandidateHeaps& heaps);

// Between lists, by rows: every row against the lists nearest to the row itself (fill_row_lists
// must have run with plan.row_probes), the rows of a run of neighbouring lists together.
std::size_t measure_row_lists(const Matrix& x, const InvertedFile& file,
                              const InvertedFileOptions& options, const ProbePlan& plan,
                              CandidateHeaps& heaps);

}  // namespace vk::reducer
