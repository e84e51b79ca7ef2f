// How far the search reaches: how many nearby lists the rows of each list probe (the adaptive
// probe rule, run on trial lists), how many lists each row ranks for itself, and which way the
// lists are measured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "matrix.hpp"
#include "reducer/inverted_file.hpp"
#include "reducer/inverted_lists.hpp"

namespace vk::reducer {

struct ProbePlan {
    // The lists with rows, chained nearest first: from a list to the nearest one not yet taken
    // among its nearby lists, or else to the first one not yet taken.
    std::vector<std::uint32_t> chain;
    // Per list: the nearby lists its rows probe (its nprobe), from min_probes to max_probes.
    std::vector<std::size_t> list_probes;
    // Per list: the lists nearest to the row itself that each of its rows measures, when by_rows.
    std::vector<std::size_t> row_probes;
    // Whether every row measures its own nearest lists (else: whole pairs of lists).
    bool by_rows = false;
    // The row pairs that the trials measured.
    std::size_t measured = 0;
};

// The plan for rows keeping `per_point` candidates each: the adaptive rule run for the first
// probe_rows rows of every probe_every-th list of the chain (the trial lists); every other list
// takes the probes of the nearest trial list among its nearby lists, or else of the last trial
// list before it in the chain. Rows then probe row_lists_factor times their list's probes, and
// the lists are measured by rows when the probes reach row_reach_share of all row pairs.
ProbePlan plan_probes(const Matrix& x, const InvertedFile& file, const InvertedFileOptions& options,
                      std::size_t per_point);

}  // namespace vk::reducer
