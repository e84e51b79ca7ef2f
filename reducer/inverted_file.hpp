// The approximate neighbour search: an inverted file searched with blocked matrix products.
//
// Our names, and what faiss's IVF code calls them:
//   lists            the inverted lists; their number is nlist (IndexIVF::nlist)
//   centroids        the coarse quantizer's centroids, trained by k-means (faiss Clustering:
//                    lloyd_iterations = niter, sample_per_list ≈ max_points_per_centroid)
//   home list        the list a row is assigned to (quantizer->assign in IndexIVF::add)
//   members          the entries of a list (InvertedLists ids); the rows are read in place, as
//                    IndexIVFFlat's codes are the rows themselves
//   positions        the rows in list order, every list padded to whole panels of members
//   nearby lists     the quantizer's search for a list's centroid: the lists a query in that
//                    list probes, nearest first (the keys of search_preassigned)
//   probes           how many of its nearby lists a query scans: nprobe. list_probes[l] is the
//                    nprobe of the rows of list l (the adaptive probe rule below), row_probes[l]
//                    that of each of its rows when rows rank the lists themselves; max_probes
//                    is the largest nprobe allowed, min_probes the smallest
//   tile loop        scan_codes of an InvertedListScanner, blocked: a task's queries against a
//                    tile of member panels, one product per tile, expanded as
//                    ‖q‖² + ‖m‖² − 2·q·m (exhaustive_L2sqr_blas)
//   offer, heaps     the result handler (HeapBlockResultHandler::add_result): one max-heap of
//                    per_point (k) entries per row. Every row is a query and a member, so each
//                    product is offered to both rows of its pair
//   offsets          rows less a list's origin (by_residual; the origin is the members'
//                    element-wise median rather than the centroid): every product of the search
//                    is one of offsets from the origin of a list near both rows
//   finishing        the kept candidates re-ranked by their exact distances (IndexRefineFlat)
//   refinement       NN-descent's join on the finished table (not an IVF step): each row offered
//                    its nearest candidates' nearest candidates, measured exactly
//
// 1. k-means (Lloyd) on a sample of the rows drawn with a fixed seed gives the lists' centroids;
//    every row belongs to the list of its nearest centroid (its home list).
// 2. The rows are ordered by list: every list is a run of whole panels of positions (its last
//    panel padded). The rows themselves are not copied: the product kernel packs each member
//    panel from the rows where they lie as it reaches the panel.
// 3. How many lists each list's rows probe: for every fourth list of a chain of nearest lists, its
//    first few rows are measured against the rows of its nearby lists, nearest first, one product
//    per tile of member panels, until a span of tiles holding a thousandth of all rows (at least
//    one tile) hardly changes what they keep (the adaptive probe rule, InvertedFileOptions) or
//    max_probes is reached; the other lists take the probes of a trial list near them. The span
//    is a share of the rows, not a fixed count: a fixed one is an ever smaller part of a
//    cluster as the data grows, brings ever fewer neighbours, and the rule then stops too soon
//    (at ten million rows in ten clusters it stopped at a quarter of the neighbours).
// 4. Every pair of rows within a list is measured first, once for both rows: each row then keeps
//    its nearest rows of its own list, and its bound refuses most later offers from the start.
// 5. Where the probes of step 3 reach a small share of all row pairs (lists well apart), every
//    pair of lists that either side probes is measured once, in tiles. Otherwise every row
//    measures the lists nearest to the row itself (not to its list's centroid: a row near the
//    border of its list reaches across it), fewer than its list's probes, the rows of a run of
//    neighbouring lists together. Either way each pair of rows is offered once and each product
//    serves both of its rows: each row keeps its nearest candidates.
//    The products of steps 3–5 are those of the rows' offsets from the origin of a list near
//    both sides (the queries' list, or the members'), rounded to 16-bit integers (about twice
//    the float kernel's rate). The rounding is in proportion to the offsets, so it follows the
//    distances between the rows rather than their distance from the data's mean: a tight group
//    far out keeps its fine structure, and near-copies, most of any list they fall in, have the
//    list's median among them. Where two candidates' distances differ by less than the
//    rounding, either may be kept.
// 6. The kept candidates are re-measured directly (the summed squared differences, as in exact
//    search) and ranked by that distance, then by row index. A row that kept fewer than it needs
//    takes the nearest rows of its nearby lists instead.
// 7. Refinement, when asked for (reducer/search_refine.hpp; none by default): rounds in which
//    every row is offered the nearest candidates of its own nearest candidates, as the table
//    stood when the round began, each measured directly and ranked by the same keys. A round
//    adds 0.004–0.01 to the recall for 5–50 % more search time where the search is already good,
//    and too little where it is not (0.74 → 0.78 at three million rows): the probes must reach
//    the neighbours themselves.
//
// Every partition of the work is fixed by the data alone (sample, lists, tiles), every ranking is
// by a unique key, and what a row keeps is the smallest keys offered to it, whatever their order:
// the table is the same on any pool.
//
// The pieces, one subject per file: inverted_lists (the lists and k-means), search_tiles (the
// products and the one tile loop), search_offers (offers into each row's heap, and the finished
// table), probe_policy (how many lists each list and row probe, and which way the lists are
// measured), search_passes (the passes: which tiles each task visits), and inverted_file (the
// steps in order), search_refine (the neighbour-of-neighbour rounds).
#pragma once

#include <cstddef>
#include <variant>
#include <vector>

#include "matrix.hpp"
#include "reducer/candidate_table.hpp"
#include "reducer/reducer.hpp"

namespace vk::reducer {

// Tuning of the approximate search; the defaults are those of every run.
struct InvertedFileOptions {
    // Lists: round(lists_per_root · √n), at least 1.
    double lists_per_root = 2.0;
    // The centroids: Lloyd iterations on a sample of sample_per_list rows per list.
    std::size_t sample_per_list = 16;
    std::size_t lloyd_iterations = 4;
    // The adaptive probe rule: the first probe_rows rows of a list scan the lists nearest to the
    // list, nearest first, in tiles of tile_rows rows: always the first min_probes =
    // ⌈min_list_share · lists⌉, never more than max_probes = ⌈max_list_share · lists⌉, and in
    // between until a span of tiles in which they took in fewer than settled_share of the
    // candidates they keep. A span is the fewest whole tiles holding at least
    // max(tile_rows, settled_span_share · n) member rows: a fixed share of all rows, so that the
    // test does not pass sooner as the data grows (a tile of fixed size is an ever smaller part
    // of a cluster, and takes in ever fewer of a row's neighbours).
    double min_list_share = 0.02;
    double max_list_share = 0.3;
    double settled_share = 0.003;
    double settled_span_share = 0.001;
    std::size_t probe_rows = 12;
    // The rule runs for every probe_every-th list in a chain of nearest lists (the trial lists);
    // the others take the probes of a trial list near them.
    std::size_t probe_every = 4;
    // When the probes reached fewer than row_reach_share of all n² row pairs, every pair of lists
    // that either side probes is measured whole, once for both sides. Otherwise every row of a
    // list measures the ⌈row_lists_factor · P⌉ lists nearest to the row itself, P its list's
    // probes: at least min_probes, at most row_lists_limit (the nearest lists kept for every
    // row, which bounds the memory per row); each pair of rows is measured once, for both sides.
    double row_reach_share = 0.2;
    double row_lists_factor = 0.5;
    std::size_t row_lists_limit = 96;
    std::size_t tile_rows = 1024;
    // The pass over pairs of lists measures its members in tiles of partner_tile_rows rows (every
    // pair of the lists either way: only the time depends on it).
    std::size_t partner_tile_rows = 256;
    // Neighbour-of-neighbour refinement after the search: refine_rounds rounds, each row offered
    // the nearest refine_width candidates of each of its nearest refine_width candidates.
    std::size_t refine_rounds = 0;
    std::size_t refine_width = 12;
    // The search's products in 16-bit integers (false: in floats, kept for comparison).
    bool quantized_products = true;
    // When not null, receives the share of all row pairs that were measured (for benchmarks).
    double* scanned_share = nullptr;
    // When not null, receives the plan of the probes (for benchmarks): the lists' mean probes,
    // weighted by their rows, and whether rows measured the lists nearest to themselves.
    struct ProbeSummary {
        double mean_probes = 0.0;
        double mean_row_probes = 0.0;
        bool by_rows = false;
    }* probe_summary = nullptr;
    // When not null, receives the rows of every list (for benchmarks).
    std::vector<std::size_t>* list_rows = nullptr;
    // When not null, receives the seconds of each step (for benchmarks): wall-clock, and the
    // processor time of the whole process over the step.
    struct Seconds {
        double wall = 0.0;
        double processor = 0.0;
    };
    struct StepTimes {
        Seconds lists;      // the centroids, the home lists and the copy in list order
        Seconds probes;     // how many lists each list probes
        Seconds row_lists;  // every row's nearest lists (when rows measure their own)
        Seconds own_lists;  // the pairs within each list
        Seconds measure;    // the products and the offers
        Seconds finish;     // the direct distances of the kept candidates
        Seconds refine;     // the neighbour-of-neighbour rounds
    }* step_times = nullptr;
};

// Approximate search through an inverted file: k-means lists, each searched against its nearest
// lists with blocked matrix products. Candidate distances are measured directly, as in exact
// search, and equal distances rank by row index: the table is the same on any pool. Fails when
// the index cannot be created or cannot reserve room for all rows.
std::variant<CandidateTable, ReducerError> approximate_candidates(
    const Matrix& x, std::size_t per_point, const InvertedFileOptions& options = {});

// Creates an index for `dimensions`-wide rows and reserves room for `capacity` rows, then
// discards it: the failures approximate_candidates would report, without adding any row.
std::variant<std::monostate, ReducerError> check_index_capacity(std::size_t dimensions,
                                                                std::size_t capacity);

}  // namespace vk::reducer
