// Where the search's products go: every row gathers its nearest candidates in a heap that lies
// in its own entries of the candidate table; each product of a tile is offered to both rows of
// its pair; at the end the kept candidates are re-measured directly and put in row order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "matrix.hpp"
#include "reducer/candidate_table.hpp"
#include "reducer/inverted_lists.hpp"
#include "reducer/nearest_keys.hpp"
#include "reducer/search_tiles.hpp"

namespace vk::reducer {

// Offers (distances[m], ids[m]) for m < size to `keep` (NearestKeys or NearestHeap), skipping
// `self` and padding. Most are refused by the buffer's bound, eight at a time where the
// processor allows; what is kept is exactly what offering every one would keep.
template <class Keep>
void offer_row(Keep& keep, const float* distances, const std::uint32_t* ids, std::size_t size,
               std::uint32_t self);

extern template void offer_row(NearestKeys&, const float*, const std::uint32_t*, std::size_t,
                               std::uint32_t);
extern template void offer_row(NearestHeap&, const float*, const std::uint32_t*, std::size_t,
                               std::uint32_t);

// Every row's heap, at its position in list order, gathering its candidates in the table's
// entries (the rows of a list lie together, as they are measured together), and a lock per list
// that guards the heaps of its rows.
class CandidateHeaps {
  public:
    // Heaps of table.per_point entries in `table`, which must have room for every row.
    CandidateHeaps(const InvertedFile& file, CandidateTable& table);

    NearestHeap& at(std::size_t position) noexcept { return heaps_[position]; }
    std::mutex& lock(std::uint32_t list) noexcept { return locks_[list]; }

    // The table: every row's kept candidates re-measured directly, ranked by (distance, row),
    // in row order, with their squared distances (the refinement ranks by them; the search
    // takes the roots last). A row that kept fewer than per_point (the lists it met held too few
    // other rows) takes the nearest rows of its nearby lists, nearest list first, whole lists until
    // per_point other rows are measured; every row only when those lists hold fewer (at most
    // per_point · lists rows can: their own list holds fewer than per_point rows).
    void finish(const Matrix& x, CandidateTable& table);

  private:
    const InvertedFile& file_;
    std::vector<NearestHeap> heaps_;           // per position (padding: none)
    std::vector<std::uint32_t> slot_of_;       // per position: its row's entries in the table
    std::vector<std::uint32_t> rows_at_slot_;  // per slot: the row whose entries lie there
    std::vector<std::mutex> locks_;            // per list
};

// Offers every product of a tile to both rows of its pair, under the lock of each row's list:
// query r takes the members of the columns whose ids in offered[r] are rows (kPadding marks a
// pair it leaves to the member's side; an empty `offered`: every column of the tile), and each
// such member takes query r, unless its position is before `members_from` (those members are
// among the queries: they took the pair as queries). What a heap keeps does not depend on the
// order of the offers (the smallest keys of all offered), so the result is the same on any pool.
void offer_both_ways(const QueryRows& queries, std::span<const std::uint32_t* const> offered,
                     const Tile& tile, const float* distances, std::size_t members_from,
                     CandidateHeaps& heaps);

}  // namespace vk::reducer
