#include "reducer/search_offers.hpp"

#include <immintrin.h>

#include <algorithm>

#include "distance_kernels.hpp"
#include "reducer/memory.hpp"
#include "reducer/parallel.hpp"
#include "simd.hpp"

namespace vk::reducer {
namespace {

// One candidate, as both kernels below take it: member m offered to the row's buffer `keep`
// unless it is the row itself or padding; or row `self` offered to member m's buffer *nearest[m],
// whose bound bounds[m] is then brought up to date.
template <class Keep>
inline void offer_member(Keep& keep, const float* distances, const std::uint32_t* ids,
                         std::size_t m, std::uint32_t self) {
    if (ids[m] != self && ids[m] != kPadding) keep.offer(distances[m], ids[m]);
}

inline void offer_to_member(std::uint32_t self, const float* distances, const std::uint32_t* ids,
                            std::size_t m, NearestHeap* const* nearest, float* bounds) {
    if (ids[m] == kPadding) return;
    nearest[m]->offer(distances[m], self);
    bounds[m] = nearest[m]->bound_distance();
}

// Most values are above the buffer's bound, so the AVX2 kernels compare eight at a time first
// (the comparison lets NaN through, as offer() does) and offer only the values that pass;
// offer() then decides, as it would for every value. Each answers where its whole blocks end.
template <class Keep>
__attribute__((target("avx2"))) std::size_t screened_row_avx2(Keep& keep, const float* distances,
                                                              const std::uint32_t* ids,
                                                              std::size_t size,
                                                              std::uint32_t self) {
    std::size_t m = 0;
    for (; m + 8 <= size; m += 8) {
        const __m256 bound = _mm256_set1_ps(keep.bound_distance());
        auto mask = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(distances + m), bound, _CMP_NGT_UQ)));
        for (; mask != 0; mask &= mask - 1) {
            offer_member(keep, distances, ids, m + static_cast<std::size_t>(__builtin_ctz(mask)),
                         self);
        }
    }
    return m;
}

__attribute__((target("avx2"))) std::size_t screened_column_avx2(
    std::uint32_t self, const float* distances, const std::uint32_t* ids, std::size_t size,
    NearestHeap* const* nearest, float* bounds) {
    std::size_t m = 0;
    for (; m + 8 <= size; m += 8) {
        auto mask = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(
            _mm256_loadu_ps(distances + m), _mm256_loadu_ps(bounds + m), _CMP_NGT_UQ)));
        for (; mask != 0; mask &= mask - 1) {
            offer_to_member(self, distances, ids, m + static_cast<std::size_t>(__builtin_ctz(mask)),
                            nearest, bounds);
        }
    }
    return m;
}

// Offers row `self` at distances[m] to the buffer of each member m < size whose id is not padding;
// the members' buffers are *nearest[m] and their bounds bounds[m], kept up to date here.
void offer_column(std::uint32_t self, const float* distances, const std::uint32_t* ids,
                  std::size_t size, NearestHeap* const* nearest, float* bounds) {
    static const bool avx2 = simd_allows_avx2();
    std::size_t m = avx2 ? screened_column_avx2(self, distances, ids, size, nearest, bounds) : 0;
    for (; m < size; ++m) offer_to_member(self, distances, ids, m, nearest, bounds);
}

// Writes row i's candidates into the table's entries of row `into` from the rows it kept (any
// order; `kept` may be those entries themselves): each re-measured directly, nearest first, with
// its squared distance.
void write_candidates(const Matrix& x, std::size_t i, std::span<const std::uint32_t> kept,
                      std::size_t into, std::vector<std::uint64_t>& exact, CandidateTable& table) {
    const std::size_t d = x.cols();
    const std::size_t s = table.per_point;
    exact.clear();
    for (std::size_t c = 0; c < kept.size(); ++c) {
        if (c + 1 < kept.size()) prefetch_row(x.data() + std::size_t{kept[c + 1]} * d, d);
        const std::uint32_t j = kept[c];
        exact.push_back(
            candidate_key(squared_distance(x.data() + i * d, x.data() + std::size_t{j} * d, d), j));
    }
    std::sort(exact.begin(), exact.end());
    for (std::size_t c = 0; c < std::min(s, exact.size()); ++c) {
        table.indices[into * s + c] = key_row(exact[c]);
        table.distances[into * s + c] = key_squared_distance(exact[c]);
    }
}

// Moves every table row from slot r to row rows_at_slot[r] (a permutation), in place: each
// cycle of the permutation once, carrying one row's entries.
void move_to_row_order(const std::vector<std::uint32_t>& rows_at_slot, CandidateTable& table) {
    const std::size_t s = table.per_point;
    std::vector<bool> placed(rows_at_slot.size(), false);
    std::vector<std::uint32_t> carried_indices(s);
    std::vector<float> carried_distances(s);
    for (std::size_t start = 0; start < rows_at_slot.size(); ++start) {
        if (placed[start] || rows_at_slot[start] == start) continue;
        std::copy_n(table.indices.begin() + start * s, s, carried_indices.begin());
        std::copy_n(table.distances.begin() + start * s, s, carried_distances.begin());
        std::size_t slot = start;
        do {
            const std::size_t row = rows_at_slot[slot];
            std::swap_ranges(carried_indices.begin(), carried_indices.end(),
                             table.indices.begin() + row * s);
            std::swap_ranges(carried_distances.begin(), carried_distances.end(),
                             table.distances.begin() + row * s);
            placed[row] = true;
            slot = row;
        } while (slot != start);
    }
}

// The `s` nearest rows to row i (not i itself) among the rows of its home list's nearby lists,
// nearest list first, whole lists until at least s other rows are measured; or among every row
// when those lists hold fewer. Only a row whose own list holds fewer than s rows can need every
// row (its list is the first of its nearby lists), so at most s · lists rows take that path.
std::vector<std::uint32_t> nearest_in_nearby_lists(const Matrix& x, const InvertedFile& file,
                                                   std::size_t i, std::size_t s) {
    const std::size_t d = x.cols();
    const float* row = x.data() + i * d;
    NearestKeys nearest(s);
    std::size_t measured = 0;
    for (const std::uint32_t list : file.nearby_lists(file.home[i])) {
        if (measured >= s) break;
        const std::size_t first = file.list_start[list];
        for (std::size_t p = first; p < first + file.list_rows[list]; ++p) {
            const std::uint32_t j = file.order[p];
            if (j == i) continue;
            nearest.offer(squared_distance(row, x.data() + std::size_t{j} * d, d), j);
            ++measured;
        }
    }
    if (measured < s) {
        nearest.reset();
        for (std::size_t j = 0; j < x.rows(); ++j) {
            if (j == i) continue;
            nearest.offer(squared_distance(row, x.data() + j * d, d),
                          static_cast<std::uint32_t>(j));
        }
    }
    std::vector<std::uint32_t> rows;
    for (const std::uint64_t key : nearest.kept()) rows.push_back(key_row(key));
    return rows;
}

// Writes row i's table entries, to the table's row `into`, from what it kept; a row that kept
// fewer than s (the lists it met held too few other rows: few or coinciding rows) takes the
// nearest rows of its nearby lists instead.
void finish_row(const Matrix& x, const InvertedFile& file, std::size_t i, const NearestHeap& kept,
                std::size_t into, std::vector<std::uint64_t>& exact, CandidateTable& table) {
    if (kept.size() < table.per_point) {
        write_candidates(x, i, nearest_in_nearby_lists(x, file, i, table.per_point), into, exact,
                         table);
        return;
    }
    write_candidates(x, i, {kept.rows(), kept.size()}, into, exact, table);
}

}  // namespace

template <class Keep>
void offer_row(Keep& keep, const float* distances, const std::uint32_t* ids, std::size_t size,
               std::uint32_t self) {
    static const bool avx2 = simd_allows_avx2();
    std::size_t m = avx2 ? screened_row_avx2(keep, distances, ids, size, self) : 0;
    for (; m < size; ++m) offer_member(keep, distances, ids, m, self);
}

template void offer_row(NearestKeys&, const float*, const std::uint32_t*, std::size_t,
                        std::uint32_t);
template void offer_row(NearestHeap&, const float*, const std::uint32_t*, std::size_t,
                        std::uint32_t);

CandidateHeaps::CandidateHeaps(const InvertedFile& file, CandidateTable& table)
    : file_(file), heaps_(file.order.size()), slot_of_(file.order.size(), 0), locks_(file.lists) {
    const std::size_t s = table.per_point;
    rows_at_slot_.reserve(file.home.size());
    for (std::size_t p = 0; p < file.order.size(); ++p) {
        if (file.order[p] == kPadding) continue;
        const std::size_t slot = rows_at_slot_.size();
        slot_of_[p] = static_cast<std::uint32_t>(slot);
        rows_at_slot_.push_back(file.order[p]);
        heaps_[p] =
            NearestHeap(table.indices.data() + slot * s, table.distances.data() + slot * s, s);
    }
}

void CandidateHeaps::finish(const Matrix& x, CandidateTable& table) {
    const std::size_t positions = file_.order.size();
    const std::size_t blocks = (positions + kRowBlock - 1) / kRowBlock;
    parallel_for(0, blocks, 1, [&](std::size_t block) {
        std::vector<std::uint64_t> exact;
        const std::size_t end = std::min(positions, (block + 1) * kRowBlock);
        for (std::size_t p = block * kRowBlock; p < end; ++p) {
            if (file_.order[p] == kPadding) continue;
            finish_row(x, file_, file_.order[p], heaps_[p], slot_of_[p], exact, table);
        }
    });
    move_to_row_order(rows_at_slot_, table);
}

void offer_both_ways(const QueryRows& queries, std::span<const std::uint32_t* const> offered,
                     const Tile& tile, const float* distances, std::size_t members_from,
                     CandidateHeaps& heaps) {
    const std::size_t size = tile.size();
    auto offered_by = [&](std::size_t r) { return offered.empty() ? tile.ids.data() : offered[r]; };
    // The queries, under the lock of each one's list (the rows of a list are consecutive).
    for (std::size_t r0 = 0; r0 < queries.size();) {
        const std::uint32_t list = queries.list(r0);
        std::size_t r1 = r0;
        while (r1 < queries.size() && queries.list(r1) == list) ++r1;
        const std::lock_guard held(heaps.lock(list));
        for (std::size_t r = r0; r < r1; ++r) {
            offer_row(heaps.at(queries.position(r)), distances + r * size, offered_by(r), size,
                      queries.id(r));
        }
        r0 = r1;
    }
    // The members, under the lock of each segment's list.
    std::vector<NearestHeap*> members;
    std::vector<float> bounds;
    std::size_t column = 0;
    for (const Segment& segment : tile.segments) {
        const std::size_t skip =
            std::min(segment.count, members_from - std::min(members_from, segment.first));
        const std::size_t begin = column + skip;
        const std::size_t count = segment.count - skip;
        column += segment.count;
        if (count == 0) continue;
        const std::lock_guard held(heaps.lock(segment.list));
        members.resize(count);
        bounds.resize(count);
        for (std::size_t m = 0; m < count; ++m) {
            members[m] = &heaps.at(segment.first + skip + m);
            bounds[m] = members[m]->bound_distance();
        }
        for (std::size_t r = 0; r < queries.size(); ++r) {
            offer_column(queries.id(r), distances + r * size + begin, offered_by(r) + begin, count,
                         members.data(), bounds.data());
        }
    }
}

}  // namespace vk::reducer
