#include "reducer/search_refine.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "distance_kernels.hpp"
#include "reducer/memory.hpp"
#include "reducer/nearest_keys.hpp"
#include "reducer/parallel.hpp"

namespace vk::reducer {
namespace {

// One worker's buffers for one row at a time.
struct RowScratch {
    std::vector<std::uint32_t> offered;  // the rows offered to the row, then those it lacks
    std::vector<std::uint32_t> kept;     // the rows it keeps, ascending
    std::vector<const float*> rows;      // where the offered rows lie
    std::vector<float> squared;          // their squared distances
    std::vector<std::uint64_t> keys;     // the keys it ranks
};

// The rows offered to row i that it does not keep yet, ascending, in scratch.offered; `nearest`
// holds every row's first w candidates as the round began.
void gather_offers(const CandidateTable& table, std::span<const std::uint32_t> nearest,
                   std::size_t w, std::size_t i, RowScratch& scratch) {
    const std::size_t s = table.per_point;
    std::vector<std::uint32_t>& offered = scratch.offered;
    offered.clear();
    for (std::size_t c = 0; c < w; ++c) {
        const std::uint32_t* theirs = nearest.data() + std::size_t{nearest[i * w + c]} * w;
        for (std::size_t e = 0; e < w; ++e) {
            if (theirs[e] != i) offered.push_back(theirs[e]);
        }
    }
    std::sort(offered.begin(), offered.end());
    offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
    scratch.kept.assign(table.indices.begin() + i * s, table.indices.begin() + (i + 1) * s);
    std::sort(scratch.kept.begin(), scratch.kept.end());
    const auto end = std::set_difference(offered.begin(), offered.end(), scratch.kept.begin(),
                                         scratch.kept.end(), offered.begin());
    offered.erase(end, offered.end());
}

// Measures the offers gathered for row i and keeps its s smallest keys, nearest first.
void take_offers(const Matrix& x, std::size_t i, RowScratch& scratch, CandidateTable& table) {
    const std::size_t d = x.cols();
    const std::size_t s = table.per_point;
    const std::size_t count = scratch.offered.size();
    if (count == 0) return;
    scratch.rows.resize(count);
    scratch.squared.resize(count);
    for (std::size_t m = 0; m < count; ++m) {
        scratch.rows[m] = x.data() + std::size_t{scratch.offered[m]} * d;
    }
    squared_distances_to_rows(x.data() + i * d, scratch.rows.data(), count, d,
                              scratch.squared.data());
    // The row's own keys, largest last (its entries are ranked); an offer above the largest
    // cannot be kept.
    std::uint32_t* indices = table.indices.data() + i * s;
    float* distances = table.distances.data() + i * s;
    const std::uint64_t largest = candidate_key(distances[s - 1], indices[s - 1]);
    std::vector<std::uint64_t>& keys = scratch.keys;
    keys.clear();
    for (std::size_t m = 0; m < count; ++m) {
        const std::uint64_t key = candidate_key(scratch.squared[m], scratch.offered[m]);
        if (key < largest) keys.push_back(key);
    }
    if (keys.empty()) return;
    const std::size_t fresh = keys.size();
    for (std::size_t c = 0; c < s; ++c) keys.push_back(candidate_key(distances[c], indices[c]));
    std::sort(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(fresh));
    std::inplace_merge(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(fresh), keys.end());
    for (std::size_t c = 0; c < s; ++c) {
        indices[c] = key_row(keys[c]);
        distances[c] = key_squared_distance(keys[c]);
    }
}

}  // namespace

std::size_t refine_candidates(const Matrix& x, std::span<const std::uint32_t> order,
                              std::size_t rounds, std::size_t width, CandidateTable& table) {
    const std::size_t n = x.rows();
    const std::size_t s = table.per_point;
    const std::size_t w = std::min(width, s);
    if (w == 0 || n == 0) return 0;
    const std::size_t d = x.cols();
    const std::size_t positions = order.size();
    const std::size_t blocks = (positions + kRowBlock - 1) / kRowBlock;
    std::vector<std::uint32_t> nearest(n * w);
    std::size_t measured = 0;
    for (std::size_t round = 0; round < rounds; ++round) {
        parallel_for(0, (n + kRowBlock - 1) / kRowBlock, 1, [&](std::size_t block) {
            const std::size_t end = std::min(n, (block + 1) * kRowBlock);
            for (std::size_t i = block * kRowBlock; i < end; ++i) {
                std::copy_n(table.indices.begin() + i * s, w, nearest.begin() + i * w);
            }
        });
        std::vector<std::size_t> block_measured(blocks, 0);
        PerWorker<std::vector<RowScratch>> scratch;
        parallel_for(0, blocks, 1, [&](std::size_t block) {
            std::vector<RowScratch>& both = scratch.local();
            both.resize(2);
            RowScratch* now = &both[0];
            RowScratch* ahead = &both[1];
            const std::size_t end = std::min(positions, (block + 1) * kRowBlock);
            // Each row's offers are gathered, and their rows asked for, while the row before is
            // measured.
            std::uint32_t current = kPadding;
            auto take_current = [&] {
                block_measured[block] += now->offered.size();
                take_offers(x, current, *now, table);
            };
            for (std::size_t p = block * kRowBlock; p < end; ++p) {
                const std::uint32_t next = order[p];
                if (next == kPadding) continue;
                gather_offers(table, nearest, w, next, *ahead);
                for (const std::uint32_t j : ahead->offered) {
                    prefetch_row(x.data() + std::size_t{j} * d, d);
                }
                if (current != kPadding) take_current();
                current = next;
                std::swap(now, ahead);
            }
            if (current != kPadding) take_current();
        });
        for (const std::size_t pairs : block_measured) measured += pairs;
    }
    return measured;
}

}  // namespace vk::reducer
