// The approximate neighbour search: an inverted file searched with blocked matrix products.
//
// 1. k-means (Lloyd) on a sample of the rows drawn with a fixed seed gives the lists' centroids;
//    every row belongs to the list of its nearest centroid (its home list).
// 2. The rows are ordered by list: every list is a run of whole panels of positions (its last
//    panel padded). The rows themselves are not copied: the product kernel packs each member
//    panel from the rows where they lie as it reaches the panel.
// 3. How far each list's rows scan: for every fourth list of a chain of nearest lists, its first
//    few rows are measured against the rows of the lists whose centroids are nearest to the
//    list's own, nearest list first, one product per tile of member panels, until a tile hardly
//    changes what they keep (the adaptive probe rule below) or the largest share of the lists
//    allowed is reached; the other lists take the length of a probed list near them.
// 4. Every pair of rows within a list is measured first, once for both rows: each row then keeps
//    its nearest rows of its own list, and its bound refuses most later offers from the start.
// 5. Where the lengths of step 3 reach a small share of all row pairs (lists well apart), every
//    pair of lists that either side scans is measured once, in tiles. Otherwise every row
//    measures the lists nearest to the row itself (not to its list's centroid: a row near the
//    border of its list reaches across it), fewer than its list's probe scanned, the rows of a
//    run of neighbouring lists together. Either way each pair of rows is offered once and each
//    product serves both of its rows: each row keeps its nearest candidates.
//    The products of steps 3–5 are those of the rows rounded to 16-bit integers (about twice the
//    float kernel's rate); where two candidates' distances differ by less than the rounding, either
//    may be kept.
// 6. The kept candidates are re-measured directly (the summed squared differences, as in exact
//    search) and ranked by that distance, then by row index.
//
// Every partition of the work is fixed by the data alone (sample, lists, tiles), every ranking is
// by a unique key, and what a row keeps is the smallest keys offered to it, whatever their order:
// the table is the same on any pool.
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <limits>
#include <mutex>
#include <numeric>
#include <span>
#include <string>

#include "blas.hpp"
#include "distance_kernels.hpp"
#include "inner_products.hpp"
#include "reducer/memory.hpp"
#include "reducer/nearest_keys.hpp"
#include "reducer/neighbors.hpp"
#include "reducer/parallel.hpp"
#include "reducer/random.hpp"
#include "simd.hpp"

namespace vk::reducer {
namespace {

constexpr std::uint64_t kSampleSeed = 0x9d2c5680a1b3e4f7ULL;
constexpr std::size_t kRowBlock = 256;    // rows per product when finding the nearest centroid
constexpr std::size_t kQueryChunk = 384;  // rows of one list per search task at most
constexpr std::size_t kGroupRows = 768;   // rows per search task at most

const std::string kConstructFailure = "failed to construct index: ";
const std::string kReserveFailure = "failed to reserve space for vectors: ";

std::size_t list_count(std::size_t n, const InvertedFileOptions& options) {
    const double lists = std::round(options.lists_per_root * std::sqrt(static_cast<double>(n)));
    return std::clamp<std::size_t>(static_cast<std::size_t>(lists), 1, std::max<std::size_t>(n, 1));
}

void squared_norms(const float* rows, std::size_t count, std::size_t d, float* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = dot({rows + i * d, d}, {rows + i * d, d});
}

constexpr std::uint32_t kPadding = std::numeric_limits<std::uint32_t>::max();
// The most lists whose indices all fit 16 bits.
constexpr std::size_t kNarrowLists = std::size_t{1} << 16;

// What the search needs beyond the candidate table, allocated in one place so that running out
// of memory there is the index's own failure.
struct InvertedFile {
    std::size_t lists = 0;
    std::size_t scanned_lists = 0;      // lists a task scans at most
    Matrix centroids;                   // lists × d
    std::vector<float> centroid_norms;  // lists
    std::vector<std::uint32_t> home;    // n: each row's list
    // Each row's nearest lists, nearest first (its home list first), when rows measure their
    // own: only the lists it measures, by position, the rows of list l keeping row_lists_kept[l]
    // from row_lists_start[l] + (position − list_start[l]) · row_lists_kept[l] on. 16-bit while
    // every list index fits (up to about 10⁹ rows at two lists per root), else 32-bit.
    std::size_t row_lists_width = 0;           // lists kept per row at most
    std::vector<std::size_t> row_lists_start;  // lists + 1
    std::vector<std::size_t> row_lists_kept;   // lists
    std::vector<std::uint16_t> narrow_row_lists;
    std::vector<std::uint32_t> wide_row_lists;
    // Positions in list order, each list rounded up to whole panels of kMemberPanel rows.
    std::vector<std::size_t> list_start;  // lists + 1 offsets into `order`
    std::vector<std::size_t> list_rows;   // lists: rows of the list (the rest is padding)
    std::vector<std::uint32_t> order;     // per position: its row, or kPadding
    std::vector<float> ordered_norms;     // per position: its row's squared norm
    std::vector<std::uint32_t> nearby;    // lists × scanned_lists: nearest lists first

    bool narrow() const noexcept { return lists <= kNarrowLists; }
};

constexpr float kInfinity = std::numeric_limits<float>::infinity();

std::variant<InvertedFile, ReducerError> create_inverted_file(std::size_t dimensions,
                                                              std::size_t capacity,
                                                              const InvertedFileOptions& options) {
    InvertedFile file;
    file.lists = list_count(capacity, options);
    file.scanned_lists = std::clamp<std::size_t>(
        static_cast<std::size_t>(
            std::ceil(options.max_list_share * static_cast<double>(file.lists))),
        1, file.lists);
    file.row_lists_width = std::clamp<std::size_t>(options.row_lists_limit, 1, file.lists);
    try {
        file.centroids = Matrix(file.lists, dimensions);
        file.centroid_norms.resize(file.lists);
        file.list_start.resize(file.lists + 1);
        file.list_rows.resize(file.lists);
    } catch (const std::exception& e) {
        return ReducerError{kConstructFailure + e.what()};
    }
    // Row indices are 32-bit in the lists and in the candidate table.
    if (capacity > std::numeric_limits<std::uint32_t>::max()) {
        return ReducerError{kReserveFailure + "capacity " + std::to_string(capacity) +
                            " exceeds the index limit of " +
                            std::to_string(std::numeric_limits<std::uint32_t>::max()) + " vectors"};
    }
    // Room for the padding of every list's last panel as well.
    const std::size_t positions = capacity + (kMemberPanel - 1) * file.lists;
    try {
        file.home.reserve(capacity);
        if (file.narrow()) {
            file.narrow_row_lists.reserve(capacity * file.row_lists_width);
        } else {
            file.wide_row_lists.reserve(capacity * file.row_lists_width);
        }
        file.order.reserve(positions);
        file.ordered_norms.reserve(positions);
        file.nearby.reserve(file.lists * file.scanned_lists);
    } catch (const std::exception& e) {
        return ReducerError{kReserveFailure + e.what()};
    }
    return file;
}

// A task's query rows packed for the product kernel the options choose.
struct Queries {
    bool quantized = true;
    PackedRows floats;
    QuantizedRows integers;
};

// Packs the rows base + positions[i] · d, row i of squared norm squared_norms[i].
void pack_queries(const float* base, std::span<const std::uint32_t> positions,
                  std::span<const float> squared_norms, std::size_t d,
                  const InvertedFileOptions& options, Queries& out) {
    out.quantized = options.quantized_products;
    if (out.quantized) {
        quantize_rows_at(base, positions, squared_norms, d, out.integers);
    } else {
        pack_rows_at(base, positions, d, kQueryPanel, out.floats);
    }
}

// The queries at positions [first, first + count) in list order.
void pack_positions(const Matrix& x, const InvertedFile& file, std::size_t first, std::size_t count,
                    const InvertedFileOptions& options, Queries& out) {
    pack_queries(x.data(), {file.order.data() + first, count},
                 {file.ordered_norms.data() + first, count}, x.cols(), options, out);
}

// The products of the queries with the members at member_rows (squared norms member_norms).
void products_with_rows(const Queries& queries, std::span<const float* const> member_rows,
                        const float* member_norms, std::vector<float>& out) {
    if (queries.quantized) {
        quantized_products_with_rows(queries.integers, member_rows,
                                     {member_norms, member_rows.size()}, out);
    } else {
        inner_products_with_rows(queries.floats, member_rows, out);
    }
}

// The centroids as the members of the products: where they lie (nullptr up to whole panels),
// with their squared norms.
struct Centroids {
    std::vector<const float*> rows;
    std::vector<float> norms;
};

Centroids centroid_rows(const InvertedFile& file, std::size_t d) {
    Centroids out;
    const std::size_t columns = (file.lists + kMemberPanel - 1) / kMemberPanel * kMemberPanel;
    out.rows.assign(columns, nullptr);
    out.norms.assign(columns, 0.0f);
    for (std::size_t l = 0; l < file.lists; ++l) {
        out.rows[l] = file.centroids.data() + l * d;
        out.norms[l] = file.centroid_norms[l];
    }
    return out;
}

// The keys of the `keep` nearest centroids (packed in `centroids`) of each row r of `queries`,
// whose squared norm is norms[r], nearest first (equal distances by list index), given to
// take(r, keys).
template <class Take>
void rank_centroids(const Queries& queries, std::size_t rows, const float* norms,
                    const Centroids& centroids, const InvertedFile& file, std::size_t keep,
                    Take&& take) {
    std::vector<float> products;
    products_with_rows(queries, centroids.rows, centroids.norms.data(), products);
    std::vector<std::uint64_t> keys(file.lists);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* dots = products.data() + r * centroids.rows.size();
        for (std::size_t l = 0; l < file.lists; ++l) {
            const float squared = (norms[r] + file.centroid_norms[l]) - 2.0f * dots[l];
            keys[l] = candidate_key(squared, static_cast<std::uint32_t>(l));
        }
        if (keep == 1) {
            const std::uint64_t nearest = *std::min_element(keys.begin(), keys.end());
            take(r, std::span<const std::uint64_t>(&nearest, 1));
            continue;
        }
        std::nth_element(keys.begin(), keys.begin() + (keep - 1), keys.end());
        std::sort(keys.begin(), keys.begin() + keep);
        take(r, std::span<const std::uint64_t>(keys.data(), keep));
    }
}

// For each of `count` rows (row-major, with their squared norms), the `keep` nearest centroids,
// nearest first (equal distances by list index). Distances through one product per block.
void nearest_lists(const float* rows, const float* norms, std::size_t count, std::size_t d,
                   const InvertedFile& file, const InvertedFileOptions& options, std::size_t keep,
                   std::uint32_t* out) {
    const Centroids centroids = centroid_rows(file, d);
    const std::size_t blocks = (count + kRowBlock - 1) / kRowBlock;
    parallel_for(0, blocks, 1, [&](std::size_t block) {
        const std::size_t first = block * kRowBlock;
        const std::size_t size = std::min(kRowBlock, count - first);
        std::vector<std::uint32_t> positions(size);
        std::iota(positions.begin(), positions.end(), std::uint32_t{0});
        Queries queries;
        pack_queries(rows + first * d, positions, {norms + first, size}, d, options, queries);
        rank_centroids(queries, size, norms + first, centroids, file, keep,
                       [&](std::size_t r, std::span<const std::uint64_t> keys) {
                           for (std::size_t p = 0; p < keep; ++p) {
                               out[(first + r) * keep + p] = key_row(keys[p]);
                           }
                       });
    });
}

// Lloyd's k-means on a sample of the rows drawn with a fixed seed.
void train_centroids(const Matrix& x, const InvertedFileOptions& options, InvertedFile& file) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    const std::size_t lists = file.lists;
    const std::size_t sample_size = std::min(n, lists * options.sample_per_list);
    std::vector<std::uint32_t> pick(n);
    for (std::size_t i = 0; i < n; ++i) pick[i] = static_cast<std::uint32_t>(i);
    Random random(kSampleSeed);
    for (std::size_t i = 0; i < sample_size; ++i) {
        std::swap(pick[i], pick[i + random.uniform_index(n - i)]);
    }
    std::vector<float> sample(sample_size * d);
    for (std::size_t i = 0; i < sample_size; ++i) {
        std::copy_n(x.data() + std::size_t{pick[i]} * d, d, sample.data() + i * d);
    }
    std::vector<float> sample_norms(sample_size);
    squared_norms(sample.data(), sample_size, d, sample_norms.data());
    // The first `lists` sampled rows (a uniform draw) start as centroids.
    std::copy_n(sample.data(), lists * d, file.centroids.data());

    std::vector<std::uint32_t> nearest(sample_size);
    std::vector<double> sums(lists * d);
    std::vector<std::size_t> sizes(lists);
    for (std::size_t iteration = 0; iteration < options.lloyd_iterations; ++iteration) {
        squared_norms(file.centroids.data(), lists, d, file.centroid_norms.data());
        nearest_lists(sample.data(), sample_norms.data(), sample_size, d, file, options, 1,
                      nearest.data());
        std::fill(sums.begin(), sums.end(), 0.0);
        std::fill(sizes.begin(), sizes.end(), 0);
        for (std::size_t i = 0; i < sample_size; ++i) {
            const std::size_t l = nearest[i];
            ++sizes[l];
            const float* row = sample.data() + i * d;
            double* sum = sums.data() + l * d;
            for (std::size_t c = 0; c < d; ++c) sum[c] += row[c];
        }
        // A list that lost all its rows keeps its centroid (and may stay empty).
        for (std::size_t l = 0; l < lists; ++l) {
            if (sizes[l] == 0) continue;
            for (std::size_t c = 0; c < d; ++c) {
                file.centroids.data()[l * d + c] =
                    static_cast<float>(sums[l * d + c] / static_cast<double>(sizes[l]));
            }
        }
    }
    squared_norms(file.centroids.data(), lists, d, file.centroid_norms.data());
}

// Every row's home list, the positions in list order with their rows' norms, and each list's
// nearby lists.
void fill_lists(const Matrix& x, const InvertedFileOptions& options, InvertedFile& file) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    const std::size_t blocks = (n + kRowBlock - 1) / kRowBlock;
    std::vector<float> norms(n);
    parallel_for(0, blocks, 1, [&](std::size_t block) {
        const std::size_t first = block * kRowBlock;
        squared_norms(x.data() + first * d, std::min(kRowBlock, n - first), d,
                      norms.data() + first);
    });
    file.home.resize(n);
    nearest_lists(x.data(), norms.data(), n, d, file, options, 1, file.home.data());

    std::fill(file.list_rows.begin(), file.list_rows.end(), 0);
    for (std::size_t i = 0; i < n; ++i) ++file.list_rows[file.home[i]];
    file.list_start[0] = 0;
    for (std::size_t l = 0; l < file.lists; ++l) {
        const std::size_t panels = (file.list_rows[l] + kMemberPanel - 1) / kMemberPanel;
        file.list_start[l + 1] = file.list_start[l] + panels * kMemberPanel;
    }
    const std::size_t positions = file.list_start[file.lists];
    file.order.assign(positions, kPadding);
    std::vector<std::size_t> next(file.list_start.begin(), file.list_start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
        file.order[next[file.home[i]]++] = static_cast<std::uint32_t>(i);
    file.ordered_norms.resize(positions);
    for (std::size_t p = 0; p < positions; ++p) {
        file.ordered_norms[p] = file.order[p] == kPadding ? 0.0f : norms[file.order[p]];
    }

    file.nearby.resize(file.lists * file.scanned_lists);
    nearest_lists(file.centroids.data(), file.centroid_norms.data(), file.lists, d, file, options,
                  file.scanned_lists, file.nearby.data());
    // A list's own rows come first, whatever the rounding of its centroid's distance to itself.
    for (std::size_t l = 0; l < file.lists; ++l) {
        std::uint32_t* nearby = file.nearby.data() + l * file.scanned_lists;
        std::uint32_t* own = std::find(nearby, nearby + file.scanned_lists, l);
        if (own == nearby + file.scanned_lists) --own;
        std::rotate(nearby, own, own + 1);
        *nearby = static_cast<std::uint32_t>(l);
    }
}

// The first entry of the row lists of the row at `position` of list `list`.
std::size_t row_lists_entry(const InvertedFile& file, std::uint32_t list, std::size_t position) {
    return file.row_lists_start[list] +
           (position - file.list_start[list]) * file.row_lists_kept[list];
}

// The nearest lists of every row of every list l, nearest first: the first probed[l] (its home
// list first: the same keys as for the home list).
void fill_row_lists(const Matrix& x, const InvertedFileOptions& options, InvertedFile& file,
                    const std::vector<std::size_t>& probed) {
    const std::size_t d = x.cols();
    struct Block {
        std::uint32_t list;
        std::size_t first, count;  // positions
    };
    std::vector<Block> blocks;
    file.row_lists_start.assign(file.lists + 1, 0);
    file.row_lists_kept.assign(probed.begin(), probed.end());
    for (std::uint32_t l = 0; l < file.lists; ++l) {
        const std::size_t rows = file.list_rows[l];
        file.row_lists_start[l + 1] = file.row_lists_start[l] + rows * probed[l];
        for (std::size_t r = 0; r < rows; r += kRowBlock) {
            blocks.push_back({l, file.list_start[l] + r, std::min(kRowBlock, rows - r)});
        }
    }
    const std::size_t entries = file.row_lists_start[file.lists];
    if (file.narrow()) {
        file.narrow_row_lists.resize(entries);
    } else {
        file.wide_row_lists.resize(entries);
    }
    const Centroids centroids = centroid_rows(file, d);
    parallel_for(0, blocks.size(), 1, [&](std::size_t b) {
        const Block& block = blocks[b];
        const std::size_t keep = probed[block.list];
        const std::size_t at = row_lists_entry(file, block.list, block.first);
        Queries queries;
        pack_positions(x, file, block.first, block.count, options, queries);
        rank_centroids(queries, block.count, file.ordered_norms.data() + block.first, centroids,
                       file, keep, [&](std::size_t r, std::span<const std::uint64_t> keys) {
                           for (std::size_t p = 0; p < keep; ++p) {
                               const std::uint32_t list = key_row(keys[p]);
                               const std::size_t entry = at + r * keep + p;
                               if (file.narrow()) {
                                   file.narrow_row_lists[entry] = static_cast<std::uint16_t>(list);
                               } else {
                                   file.wide_row_lists[entry] = list;
                               }
                           }
                       });
    });
}

// Calls measured(lists) with the lists measured by the row at `position` of list `list` (a span
// of 16- or 32-bit list indices, nearest first) and answers what it answers.
template <class Measured>
decltype(auto) row_lists(const InvertedFile& file, std::uint32_t list, std::size_t position,
                         Measured&& measured) {
    const std::size_t kept = file.row_lists_kept[list];
    const std::size_t at = row_lists_entry(file, list, position);
    if (file.narrow()) {
        return measured(std::span<const std::uint16_t>(file.narrow_row_lists.data() + at, kept));
    }
    return measured(std::span<const std::uint32_t>(file.wide_row_lists.data() + at, kept));
}

// Writes row i's candidates into the table's entries of row `into` from the rows it kept (any
// order; `kept` may be those entries themselves): each re-measured directly, nearest first.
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
        table.distances[into * s + c] = key_distance(exact[c]);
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

// One candidate, as both kernels below take it: member m offered to the row's buffer `keep`
// unless it is the row itself or padding; or row `self` offered to member m's buffer *nearest[m],
// whose bound bounds[m] is then brought up to date.
template <class Keep>
inline void offer_member(Keep& keep, const float* values, const std::uint32_t* ids, std::size_t m,
                         std::uint32_t self) {
    if (ids[m] != self && ids[m] != kPadding) keep.offer(values[m], ids[m]);
}

inline void offer_to_member(std::uint32_t self, const float* values, const std::uint32_t* ids,
                            std::size_t m, NearestHeap* const* nearest, float* bounds) {
    if (ids[m] == kPadding) return;
    nearest[m]->offer(values[m], self);
    bounds[m] = nearest[m]->bound_distance();
}

// Most values are above the buffer's bound, so the AVX2 kernels compare eight at a time first
// (the comparison lets NaN through, as offer() does) and offer only the values that pass;
// offer() then decides, as it would for every value. Each answers where its whole blocks end.
template <class Keep>
__attribute__((target("avx2"))) std::size_t screened_row_avx2(Keep& keep, const float* values,
                                                              const std::uint32_t* ids,
                                                              std::size_t size,
                                                              std::uint32_t self) {
    std::size_t m = 0;
    for (; m + 8 <= size; m += 8) {
        const __m256 bound = _mm256_set1_ps(keep.bound_distance());
        auto mask = static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(values + m), bound, _CMP_NGT_UQ)));
        for (; mask != 0; mask &= mask - 1) {
            offer_member(keep, values, ids, m + static_cast<std::size_t>(__builtin_ctz(mask)),
                         self);
        }
    }
    return m;
}

__attribute__((target("avx2"))) std::size_t screened_column_avx2(
    std::uint32_t self, const float* values, const std::uint32_t* ids, std::size_t size,
    NearestHeap* const* nearest, float* bounds) {
    std::size_t m = 0;
    for (; m + 8 <= size; m += 8) {
        auto mask = static_cast<unsigned>(_mm256_movemask_ps(
            _mm256_cmp_ps(_mm256_loadu_ps(values + m), _mm256_loadu_ps(bounds + m), _CMP_NGT_UQ)));
        for (; mask != 0; mask &= mask - 1) {
            offer_to_member(self, values, ids, m + static_cast<std::size_t>(__builtin_ctz(mask)),
                            nearest, bounds);
        }
    }
    return m;
}

// Offers (values[m], ids[m]) for m < size to `keep`, skipping `self` and padding.
template <class Keep>
void offer_row(Keep& keep, const float* values, const std::uint32_t* ids, std::size_t size,
               std::uint32_t self) {
    static const bool avx2 = simd_allows_avx2();
    std::size_t m = avx2 ? screened_row_avx2(keep, values, ids, size, self) : 0;
    for (; m < size; ++m) offer_member(keep, values, ids, m, self);
}

// Offers row `self` at values[m] to the buffer of each member m < size whose id is not padding;
// the members' buffers are *nearest[m] and their bounds bounds[m], kept up to date here.
void offer_column(std::uint32_t self, const float* values, const std::uint32_t* ids,
                  std::size_t size, NearestHeap* const* nearest, float* bounds) {
    static const bool avx2 = simd_allows_avx2();
    std::size_t m = avx2 ? screened_column_avx2(self, values, ids, size, nearest, bounds) : 0;
    for (; m < size; ++m) offer_to_member(self, values, ids, m, nearest, bounds);
}

// Writes row i's table entries from what it kept; a row that kept fewer than s (the lists it met
// held too few other rows: few or coinciding rows) is measured against every row instead.
// The entries go to the table's row `into`.
void finish_row(const Matrix& x, std::size_t i, const NearestHeap& kept, std::size_t into,
                std::vector<std::uint64_t>& exact, CandidateTable& table) {
    const std::size_t d = x.cols();
    if (kept.size() < table.per_point) {
        NearestKeys all(table.per_point);
        for (std::size_t j = 0; j < x.rows(); ++j) {
            if (j == i) continue;
            all.offer(squared_distance(x.data() + i * d, x.data() + j * d, d),
                      static_cast<std::uint32_t>(j));
        }
        std::vector<std::uint32_t> rows;
        for (const std::uint64_t key : all.kept()) rows.push_back(key_row(key));
        write_candidates(x, i, rows, into, exact, table);
        return;
    }
    write_candidates(x, i, {kept.rows(), kept.size()}, into, exact, table);
}

// Where the rows of ids[0, count) lie in x (nullptr for padding): the product kernel packs them
// panel by panel as it needs them, so the search keeps no copy of the rows in list order.
void member_rows(const Matrix& x, const std::uint32_t* ids, std::size_t count,
                 std::vector<const float*>& out) {
    out.resize(count);
    for (std::size_t c = 0; c < count; ++c) {
        out[c] = ids[c] == kPadding ? nullptr : x.data() + std::size_t{ids[c]} * x.cols();
    }
}

// A tile of member panels taken from a sequence of lists, with what each column needs: the
// member's row (kPadding for padding) and its squared norm; and the columns of each list, whose
// positions in list order are consecutive.
struct Tile {
    struct Segment {
        std::uint32_t list;
        std::size_t begin, end;  // columns
        std::size_t position;    // the position of column `begin`
    };
    std::vector<const float*> rows;  // where each column's row lies (nullptr for padding)
    std::vector<std::uint32_t> ids;
    std::vector<float> norms;
    std::vector<Segment> segments;
};

// Refills `tile` with the next panels of lists[next], lists[next + 1], … from panel `panel` of
// lists[next], at most max_panels (a list may straddle two tiles), with where their rows lie in
// x, and moves next and panel on past them. The tile is empty only when the lists left have no
// panels.
void next_tile(const Matrix& x, const InvertedFile& file, std::span<const std::uint32_t> lists,
               std::size_t& next, std::size_t& panel, std::size_t max_panels, Tile& tile) {
    tile.ids.clear();
    tile.norms.clear();
    tile.segments.clear();
    while (next < lists.size() && tile.ids.size() < max_panels * kMemberPanel) {
        const std::uint32_t list = lists[next];
        const std::size_t end = file.list_start[list + 1] / kMemberPanel;
        const std::size_t take = std::min(end - panel, max_panels - tile.ids.size() / kMemberPanel);
        const std::size_t begin = tile.ids.size();
        for (std::size_t p = panel; p < panel + take; ++p) {
            const std::size_t position = p * kMemberPanel;
            tile.ids.insert(tile.ids.end(), file.order.begin() + position,
                            file.order.begin() + position + kMemberPanel);
            tile.norms.insert(tile.norms.end(), file.ordered_norms.begin() + position,
                              file.ordered_norms.begin() + position + kMemberPanel);
        }
        tile.segments.push_back({list, begin, tile.ids.size(), panel * kMemberPanel});
        panel += take;
        if (panel == end && ++next < lists.size()) {
            panel = file.list_start[lists[next]] / kMemberPanel;
        }
    }
    member_rows(x, tile.ids.data(), tile.ids.size(), tile.rows);
}

// Member panels per product: `rows` rounded up to whole panels, at least one.
std::size_t panels_for(std::size_t rows) {
    return std::max<std::size_t>(1, (rows + kMemberPanel - 1) / kMemberPanel);
}
std::size_t panels_per_tile(const InvertedFileOptions& options) {
    return panels_for(options.tile_rows);
}

// The `size` products of one query row become the expanded squared distances
// ‖q‖² + ‖m‖² − 2·q·m, with ‖q‖² `query_norm` and ‖m‖² member_norms[m].
void expand_row(float* row, std::size_t size, float query_norm, const float* member_norms) {
    for (std::size_t m = 0; m < size; ++m) row[m] = (query_norm + member_norms[m]) - 2.0f * row[m];
}

// Each product of `products` (queries × tile columns, row-major) becomes the expanded squared
// distance.
void expand_distances(const InvertedFile& file, std::size_t first, std::size_t count,
                      const Tile& tile, std::vector<float>& products) {
    const std::size_t size = tile.ids.size();
    for (std::size_t q = 0; q < count; ++q) {
        expand_row(products.data() + q * size, size, file.ordered_norms[first + q],
                   tile.norms.data());
    }
}

// The ids among ids[0, size) that are rows, not padding.
std::size_t rows_among(const std::uint32_t* ids, std::size_t size) {
    return static_cast<std::size_t>(
        std::count_if(ids, ids + size, [](std::uint32_t j) { return j != kPadding; }));
}

std::size_t members_in(const Tile& tile) {
    return rows_among(tile.ids.data(), tile.ids.size());
}

struct ScanResult {
    std::size_t pairs = 0;  // row pairs measured
    std::size_t lists = 0;  // nearby lists scanned to their end when the scan stopped
};

// How far the rows at positions [first, first + count) of one list scan by the adaptive rule,
// each keeping its s nearest: the nearby lists, nearest first, tile by tile, until a tile in
// which they took in fewer than settled_share of the candidates they keep.
ScanResult probe_scan(const Matrix& x, const InvertedFile& file, std::size_t first,
                      std::size_t count, const InvertedFileOptions& options, std::size_t s) {
    const std::uint32_t* nearby =
        file.nearby.data() + file.home[file.order[first]] * file.scanned_lists;
    const std::size_t min_lists = std::min(
        file.scanned_lists, static_cast<std::size_t>(std::ceil(options.min_list_share *
                                                               static_cast<double>(file.lists))));
    // The scan may stop after a tile in which the queries took in fewer new candidates than this.
    const double settled = options.settled_share * static_cast<double>(count * s);

    std::vector<NearestKeys> nearest(count, NearestKeys(s));
    Queries queries;
    pack_positions(x, file, first, count, options, queries);
    const std::size_t tile_panels = panels_per_tile(options);
    const std::span<const std::uint32_t> lists(nearby, file.scanned_lists);
    Tile tile;
    std::vector<float> products;
    std::size_t scanned = 0;
    std::size_t next_list = 0;  // lists before it are scanned to their end
    std::size_t panel = file.list_start[nearby[0]] / kMemberPanel;
    while (next_list < file.scanned_lists) {
        next_tile(x, file, lists, next_list, panel, tile_panels, tile);
        if (tile.ids.empty()) continue;
        products_with_rows(queries, tile.rows, tile.norms.data(), products);
        expand_distances(file, first, count, tile, products);
        const std::size_t size = tile.ids.size();
        std::size_t taken = 0;
        for (std::size_t q = 0; q < count; ++q) {
            NearestKeys& keep = nearest[q];
            const std::size_t before = keep.offers_taken();
            offer_row(keep, products.data() + q * size, tile.ids.data(), size,
                      file.order[first + q]);
            taken += keep.offers_taken() - before;
        }
        scanned += members_in(tile);
        if (next_list >= min_lists && static_cast<double>(taken) < settled) break;
    }

    return {scanned * count, std::min(next_list, file.scanned_lists)};
}

// The unordered pairs of distinct lists to measure: {A, B} for every list A with rows and each
// other list B with rows among the first scan_length[A] lists nearby A (A itself first). Each
// pair once, as partners[min(A, B)] holding max(A, B), ascending. (The pairs within a list are
// measured by the first pass.)
std::vector<std::vector<std::uint32_t>> list_pairs(const InvertedFile& file,
                                                   const std::vector<std::size_t>& scan_length) {
    std::vector<std::vector<std::uint32_t>> partners(file.lists);
    for (std::uint32_t a = 0; a < file.lists; ++a) {
        if (file.list_rows[a] == 0) continue;
        const std::uint32_t* nearby = file.nearby.data() + a * file.scanned_lists;
        for (std::size_t p = 0; p < scan_length[a]; ++p) {
            const std::uint32_t b = nearby[p];
            if (b == a || file.list_rows[b] == 0) continue;
            partners[std::min(a, b)].push_back(std::max(a, b));
        }
    }
    for (auto& list : partners) {
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    return partners;
}

// One task of the first pass: the rows at positions [first, first + count) of list `list`
// against the rows of the same list from `first` on, tile by tile. Each product serves both rows
// of its pair: the chunk's rows keep their nearest members, and the members after the chunk keep
// their nearest rows of the chunk (the chunk's own pairs are measured both ways). So every pair
// of rows of a list is offered to both once, before any other pair: each buffer holds its nearest
// rows of its own list, and its bound refuses most offers of the later pass from the first on.
// Answers the number of products.
std::size_t measure_own_list(const Matrix& x, const InvertedFile& file, std::uint32_t list,
                             std::size_t first, std::size_t count,
                             const InvertedFileOptions& options, std::vector<NearestHeap>& nearest,
                             std::vector<std::mutex>& locks) {
    const std::size_t tile_panels = panels_per_tile(options);
    Queries queries;
    pack_positions(x, file, first, count, options, queries);
    std::vector<const float*> rows;
    std::vector<float> products;
    std::vector<NearestHeap*> buffers;
    std::vector<float> bounds;
    const std::size_t end = file.list_start[list + 1];
    std::size_t measured = 0;
    for (std::size_t start = first; start < end; start += tile_panels * kMemberPanel) {
        const std::size_t stop = std::min(end, start + tile_panels * kMemberPanel);
        const std::size_t size = stop - start;
        const std::uint32_t* ids = file.order.data() + start;
        member_rows(x, ids, size, rows);
        const float* norms = file.ordered_norms.data() + start;
        products_with_rows(queries, rows, norms, products);
        for (std::size_t q = 0; q < count; ++q) {
            expand_row(products.data() + q * size, size, file.ordered_norms[first + q], norms);
        }
        // Members past the chunk: from column `after` of this tile on.
        const std::size_t after = std::clamp(first + count, start, stop) - start;
        const std::lock_guard held(locks[list]);
        for (std::size_t q = 0; q < count; ++q) {
            offer_row(nearest[first + q], products.data() + q * size, ids, size,
                      file.order[first + q]);
        }
        if (after < size) {
            buffers.resize(size - after);
            bounds.resize(size - after);
            for (std::size_t m = 0; m < buffers.size(); ++m) {
                buffers[m] = &nearest[start + after + m];
                bounds[m] = buffers[m]->bound_distance();
            }
            for (std::size_t q = 0; q < count; ++q) {
                offer_column(file.order[first + q], products.data() + q * size + after, ids + after,
                             size - after, buffers.data(), bounds.data());
            }
        }
        measured += count * rows_among(ids, size);
    }
    return measured;
}

// One task of the search by pairs of lists: the rows at positions [first, first + count) of list
// `list` against every row of its partner lists (ascending, each greater than `list`), tile by
// tile. Each product serves both rows of its pair: the chunk's rows keep their nearest members,
// and the members keep their nearest rows of the chunk. The buffers of a list are touched under
// its lock; what a buffer keeps in the end does not depend on the order of the offers (the
// smallest keys of all offered), so the result is the same on any pool. Answers the number of
// products.
std::size_t measure_partners(const Matrix& x, const InvertedFile& file, std::uint32_t list,
                             std::size_t first, std::size_t count,
                             const std::vector<std::uint32_t>& partners,
                             const InvertedFileOptions& options, std::vector<NearestHeap>& nearest,
                             std::vector<float>& bounds, std::vector<std::mutex>& locks) {
    Queries queries;
    pack_positions(x, file, first, count, options, queries);
    const std::size_t tile_panels = panels_for(options.partner_tile_rows);
    Tile tile;
    std::vector<float> products;
    std::vector<NearestHeap*> buffers;
    std::size_t measured = 0;
    std::size_t next = 0;  // the partner whose panels come next
    std::size_t panel = file.list_start[partners[0]] / kMemberPanel;
    while (next < partners.size()) {
        next_tile(x, file, partners, next, panel, tile_panels, tile);
        if (tile.ids.empty()) continue;
        products_with_rows(queries, tile.rows, tile.norms.data(), products);
        expand_distances(file, first, count, tile, products);
        const std::size_t size = tile.ids.size();
        {
            const std::lock_guard held(locks[list]);
            for (std::size_t q = 0; q < count; ++q) {
                offer_row(nearest[first + q], products.data() + q * size, tile.ids.data(), size,
                          file.order[first + q]);
                bounds[first + q] = nearest[first + q].bound_distance();
            }
        }
        for (const Tile::Segment& segment : tile.segments) {
            const std::lock_guard held(locks[segment.list]);
            const std::size_t position = segment.position;
            buffers.resize(segment.end - segment.begin);
            for (std::size_t m = 0; m < buffers.size(); ++m) buffers[m] = &nearest[position + m];
            for (std::size_t q = 0; q < count; ++q) {
                offer_column(file.order[first + q], products.data() + q * size + segment.begin,
                             tile.ids.data() + segment.begin, segment.end - segment.begin,
                             buffers.data(), bounds.data() + position);
            }
        }
        measured += count * members_in(tile);
    }
    return measured;
}

// Whether the row at position `position` of list `home` measures list `list`: one of its
// nearest lists that it measures.
bool measures(const InvertedFile& file, std::uint32_t home, std::size_t position,
              std::uint32_t list) {
    return row_lists(file, home, position, [list](auto lists) {
        return std::find(lists.begin(), lists.end(), list) != lists.end();
    });
}

// A run of rows of one list: positions [first, first + count) of `list`.
struct Segment {
    std::uint32_t list;
    std::size_t first, count;
};

// One task: the rows of a few neighbouring lists (`segments`). Each row measures the lists
// nearest to the row itself that fill_row_lists kept for it (its own list first, measured by the
// first pass): a row near the border of its list reaches across that border, a row deep inside does
// not look past its neighbours.
// The task's rows that measure one list are measured against its members together, one product
// per tile of member panels (neighbouring lists measure mostly the same lists, so a member panel
// read once serves many rows), and each product serves both rows of its pair: the task's rows
// keep their nearest members, and the members keep their nearest rows of the task. A pair of rows
// in lists A ≠ B is offered once: by the row of A when only it measures B, by the row of B when
// only it measures A, by the row of the list with the smaller index when both do (the other side
// may measure it too, but does not offer it). The buffers of a list are touched under its lock;
// what a buffer keeps in the end does not depend on the order of the offers (the smallest keys of
// all offered), so the result is the same on any pool. Answers the number of products.
std::size_t measure_group(const Matrix& x, const InvertedFile& file,
                          std::span<const Segment> segments, const InvertedFileOptions& options,
                          std::vector<NearestHeap>& nearest, std::vector<std::mutex>& locks) {
    const std::size_t d = x.cols();
    // The task's rows, by segment: their positions and lists.
    std::vector<std::size_t> row_position;
    std::vector<std::uint32_t> row_list;
    for (const Segment& segment : segments) {
        for (std::size_t p = segment.first; p < segment.first + segment.count; ++p) {
            row_position.push_back(p);
            row_list.push_back(segment.list);
        }
    }
    // (list measured, task row) for every list a row of the task measures, by list and row.
    std::vector<std::uint64_t> wanted;
    for (std::size_t t = 0; t < row_position.size(); ++t) {
        row_lists(file, row_list[t], row_position[t], [&](auto lists) {
            for (const std::uint32_t l : lists) {
                if (l != row_list[t] && file.list_rows[l] > 0) {
                    wanted.push_back((std::uint64_t{l} << 32) | t);
                }
            }
        });
    }
    std::sort(wanted.begin(), wanted.end());

    const std::size_t tile_panels = panels_per_tile(options);
    // The task's rows copied side by side: each is packed for many lists, and packing reads a
    // row from here rather than from anywhere in the data.
    std::vector<float> task_rows(row_position.size() * d);
    for (std::size_t t = 0; t < row_position.size(); ++t) {
        const float* row = x.data() + std::size_t{file.order[row_position[t]]} * d;
        std::copy(row, row + d, task_rows.data() + t * d);
    }
    std::vector<std::uint32_t> chosen;  // task rows measuring the list, ascending
    std::vector<std::uint32_t> chosen_rows;
    std::vector<std::uint32_t> mask_lists;  // the lists of the task's rows that mask members
    std::vector<std::vector<std::uint32_t>>
        masks;                                  // for each: the members it offers, kPadding else
    std::vector<const std::uint32_t*> row_ids;  // per chosen row: the member ids it offers
    std::vector<const float*> rows;
    std::vector<float> bounds;
    std::vector<NearestHeap*> buffers;
    std::vector<float> task_norms(row_position.size());
    for (std::size_t t = 0; t < row_position.size(); ++t) {
        task_norms[t] = file.ordered_norms[row_position[t]];
    }
    std::vector<float> chosen_norms;
    Queries queries;
    std::vector<float> products;
    std::size_t measured = 0;
    for (std::size_t g = 0; g < wanted.size();) {
        const auto other = static_cast<std::uint32_t>(wanted[g] >> 32);
        const std::size_t start = file.list_start[other];
        const std::size_t stop = file.list_start[other + 1];
        const std::uint32_t* whole = file.order.data() + start;
        chosen.clear();
        chosen_rows.clear();
        row_ids.clear();
        mask_lists.clear();
        for (; g < wanted.size() && (wanted[g] >> 32) == other; ++g) {
            const std::size_t t = static_cast<std::uint32_t>(wanted[g]);
            const std::uint32_t list = row_list[t];
            const std::uint32_t* ids = whole;
            if (other < list) {
                // The members that measure this row's list offer the pair themselves.
                std::size_t m = 0;
                while (m < mask_lists.size() && mask_lists[m] != list) ++m;
                if (m == mask_lists.size()) {
                    mask_lists.push_back(list);
                    if (masks.size() < mask_lists.size()) masks.emplace_back();
                    std::vector<std::uint32_t>& mask = masks[m];
                    mask.assign(whole, whole + (stop - start));
                    bool any = false;
                    for (std::size_t k = 0; k < file.list_rows[other]; ++k) {
                        if (measures(file, other, start + k, list)) {
                            mask[k] = kPadding;
                        } else {
                            any = true;
                        }
                    }
                    if (!any) mask.clear();
                }
                if (masks[m].empty()) continue;  // nothing left for this row to offer
                ids = masks[m].data();
            }
            chosen.push_back(static_cast<std::uint32_t>(t));
            chosen_rows.push_back(file.order[row_position[t]]);
            row_ids.push_back(ids);
        }
        if (chosen.empty()) continue;
        chosen_norms.clear();
        for (const std::uint32_t t : chosen) chosen_norms.push_back(task_norms[t]);
        pack_queries(task_rows.data(), chosen, chosen_norms, d, options, queries);
        for (std::size_t p0 = start / kMemberPanel; p0 < stop / kMemberPanel; p0 += tile_panels) {
            const std::size_t p1 = std::min(stop / kMemberPanel, p0 + tile_panels);
            const std::size_t position = p0 * kMemberPanel;
            member_rows(x, file.order.data() + position, (p1 - p0) * kMemberPanel, rows);
            const float* norms = file.ordered_norms.data() + position;
            products_with_rows(queries, rows, norms, products);
            const std::size_t column = position - start;
            const std::size_t size = (p1 - p0) * kMemberPanel;
            for (std::size_t r = 0; r < chosen.size(); ++r) {
                expand_row(products.data() + r * size, size,
                           file.ordered_norms[row_position[chosen[r]]], norms);
            }
            // The task's rows, under the lock of each one's list (consecutive in `chosen`).
            for (std::size_t r0 = 0; r0 < chosen.size();) {
                const std::uint32_t list = row_list[chosen[r0]];
                std::size_t r1 = r0;
                while (r1 < chosen.size() && row_list[chosen[r1]] == list) ++r1;
                const std::lock_guard held(locks[list]);
                for (std::size_t r = r0; r < r1; ++r) {
                    NearestHeap& keep = nearest[row_position[chosen[r]]];
                    offer_row(keep, products.data() + r * size, row_ids[r] + column, size,
                              chosen_rows[r]);
                }
                r0 = r1;
            }
            // The members.
            {
                const std::lock_guard held(locks[other]);
                buffers.resize(size);
                bounds.resize(size);
                for (std::size_t m = 0; m < size; ++m) {
                    buffers[m] = &nearest[position + m];
                    bounds[m] = buffers[m]->bound_distance();
                }
                for (std::size_t r = 0; r < chosen.size(); ++r) {
                    offer_column(chosen_rows[r], products.data() + r * size, row_ids[r] + column,
                                 size, buffers.data(), bounds.data());
                }
            }
            measured += chosen.size() * rows_among(whole + column, size);
        }
    }
    return measured;
}

// Runs `measure` on every task (each with its `work`), the largest first so that no large task
// starts last, and appends the products each task measured to `pairs`.
template <class Task, class Measure>
void run_largest_first(std::vector<Task>& tasks, Measure&& measure,
                       std::vector<std::size_t>& pairs) {
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const Task& a, const Task& b) { return a.work > b.work; });
    std::vector<std::size_t> measured(tasks.size());
    parallel_for(0, tasks.size(), 1, [&](std::size_t t) { measured[t] = measure(tasks[t]); });
    pairs.insert(pairs.end(), measured.begin(), measured.end());
}

// The first pass: every list's rows in chunks of at most kQueryChunk against the rows of the
// list from the chunk on; the largest first, so that no large task starts last. Appends the
// products of each task to `pairs`.
void measure_own_lists(const Matrix& x, const InvertedFile& file,
                       const InvertedFileOptions& options, std::vector<NearestHeap>& nearest,
                       std::vector<std::mutex>& locks, std::vector<std::size_t>& pairs) {
    struct Task {
        std::uint32_t list;
        std::size_t first, count, work;
    };
    std::vector<Task> tasks;
    for (std::uint32_t l = 0; l < file.lists; ++l) {
        const std::size_t end = file.list_start[l] + file.list_rows[l];
        for (std::size_t p = file.list_start[l]; p < end; p += kQueryChunk) {
            const std::size_t count = std::min(kQueryChunk, end - p);
            tasks.push_back({l, p, count, count * (end - p)});
        }
    }
    run_largest_first(
        tasks,
        [&](const Task& task) {
            return measure_own_list(x, file, task.list, task.first, task.count, options, nearest,
                                    locks);
        },
        pairs);
}

// The lists with rows chained nearest first: from a list to the nearest one not yet taken among
// its nearby lists, or else to the first one not yet taken.
std::vector<std::uint32_t> list_chain(const InvertedFile& file) {
    std::vector<std::uint32_t> chain;
    std::vector<bool> taken(file.lists, false);
    std::size_t scan = 0;
    for (std::uint32_t next = 0;;) {
        while (scan < file.lists && (taken[scan] || file.list_rows[scan] == 0)) ++scan;
        if (scan == file.lists) break;
        if (taken[next] || file.list_rows[next] == 0) next = static_cast<std::uint32_t>(scan);
        taken[next] = true;
        chain.push_back(next);
        const std::uint32_t* nearby = file.nearby.data() + std::size_t{next} * file.scanned_lists;
        for (std::size_t p = 0; p < file.scanned_lists; ++p) {
            if (!taken[nearby[p]] && file.list_rows[nearby[p]] > 0) {
                next = nearby[p];
                break;
            }
        }
    }
    return chain;
}

// Adds the seconds since the last lap (or construction) to the step given, when timing.
class StepClock {
  public:
    using Step = InvertedFileOptions::Seconds InvertedFileOptions::StepTimes::*;
    explicit StepClock(InvertedFileOptions::StepTimes* times) : times_(times) {}
    void lap(Step step) {
        if (!times_) return;
        const auto now = std::chrono::steady_clock::now();
        const std::clock_t processor = std::clock();
        (times_->*step).wall += std::chrono::duration<double>(now - wall_).count();
        (times_->*step).processor += static_cast<double>(processor - processor_) / CLOCKS_PER_SEC;
        wall_ = now;
        processor_ = processor;
    }

  private:
    InvertedFileOptions::StepTimes* times_;
    std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
    std::clock_t processor_ = std::clock();
};

}  // namespace

std::variant<std::monostate, ReducerError> check_index_capacity(std::size_t dimensions,
                                                                std::size_t capacity) {
    auto created = create_inverted_file(dimensions, capacity, InvertedFileOptions{});
    if (auto* error = std::get_if<ReducerError>(&created)) return std::move(*error);
    return std::monostate{};
}

std::variant<CandidateTable, ReducerError> approximate_candidates(
    const Matrix& x, std::size_t per_point, const InvertedFileOptions& options) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    auto created = create_inverted_file(d, n, options);
    if (auto* error = std::get_if<ReducerError>(&created)) return std::move(*error);
    InvertedFile& file = std::get<InvertedFile>(created);

    CandidateTable table;
    table.per_point = per_point;
    table.indices.assign(n * per_point, 0);
    table.distances.assign(n * per_point, 0.0f);
    if (per_point == 0 || n == 0) return table;

    StepClock clock(options.step_times);
    train_centroids(x, options, file);
    fill_lists(x, options, file);
    clock.lap(&InvertedFileOptions::StepTimes::lists);

    const std::vector<std::uint32_t> chain = list_chain(file);

    // How far each list's rows scan: the adaptive rule run for the first few rows of every
    // probe_every-th list of the chain; a list not probed takes the length of the nearest probed
    // list among its nearby lists, or else of the last probed list before it in the chain.
    std::vector<std::size_t> scan_length(file.lists, 0);
    std::vector<std::size_t> pairs(file.lists, 0);
    const std::size_t every = std::max<std::size_t>(options.probe_every, 1);
    std::vector<bool> probes(file.lists, false);
    for (std::size_t c = 0; c < chain.size(); c += every) probes[chain[c]] = true;
    parallel_for(0, file.lists, 1, [&](std::size_t l) {
        if (!probes[l]) return;
        const ScanResult probe =
            probe_scan(x, file, file.list_start[l], std::min(file.list_rows[l], options.probe_rows),
                       options, per_point);
        scan_length[l] = probe.lists;
        pairs[l] = probe.pairs;
    });
    for (std::size_t c = 0; c < chain.size(); ++c) {
        const std::uint32_t l = chain[c];
        if (probes[l]) continue;
        const std::uint32_t* nearby = file.nearby.data() + std::size_t{l} * file.scanned_lists;
        const std::uint32_t* found = std::find_if(nearby, nearby + file.scanned_lists,
                                                  [&](std::uint32_t b) { return probes[b]; });
        scan_length[l] = found != nearby + file.scanned_lists ? scan_length[*found]
                                                              : scan_length[chain[c - c % every]];
    }

    clock.lap(&InvertedFileOptions::StepTimes::probes);

    // How many lists the rows of each list measure: row_lists_factor times what its probe
    // scanned, at least the smallest share, at most the lists kept per row.
    const std::size_t min_lists = static_cast<std::size_t>(
        std::ceil(options.min_list_share * static_cast<double>(file.lists)));
    std::vector<std::size_t> probed(file.lists, 0);
    for (std::size_t l = 0; l < file.lists; ++l) {
        const double wanted =
            std::ceil(options.row_lists_factor *
                      static_cast<double>(std::max<std::size_t>(scan_length[l], 1)));
        probed[l] = std::clamp<std::size_t>(std::max(static_cast<std::size_t>(wanted), min_lists),
                                            1, file.row_lists_width);
    }

    // Where the probes scanned a small share of the rows, the lists are well apart and a list's
    // rows need about the same lists: every pair of lists that either side scans is measured
    // whole. Otherwise each row reaches the lists nearest to itself.
    double reached = 0.0;
    for (std::size_t l = 0; l < file.lists; ++l) {
        if (file.list_rows[l] == 0) continue;
        const std::uint32_t* nearby = file.nearby.data() + l * file.scanned_lists;
        std::size_t members = 0;
        for (std::size_t p = 0; p < scan_length[l]; ++p) members += file.list_rows[nearby[p]];
        reached += static_cast<double>(file.list_rows[l]) * static_cast<double>(members);
    }
    const bool by_rows =
        reached >= options.row_reach_share * static_cast<double>(n) * static_cast<double>(n);

    // Each row gathers its candidates in entries of the table, rows in list order (the rows of
    // a list are measured together, and their buffers lie together); they are re-measured and
    // put in row order at the end.
    std::vector<NearestHeap> nearest(file.order.size());
    std::vector<std::uint32_t> slot_of(file.order.size(), 0);
    std::vector<std::uint32_t> rows_at_slot;
    rows_at_slot.reserve(n);
    for (std::size_t p = 0; p < file.order.size(); ++p) {
        if (file.order[p] == kPadding) continue;
        const std::size_t slot = rows_at_slot.size();
        slot_of[p] = static_cast<std::uint32_t>(slot);
        rows_at_slot.push_back(file.order[p]);
        nearest[p] = NearestHeap(table.indices.data() + slot * per_point,
                                 table.distances.data() + slot * per_point, per_point);
    }
    std::vector<std::mutex> locks(file.lists);
    measure_own_lists(x, file, options, nearest, locks, pairs);
    clock.lap(&InvertedFileOptions::StepTimes::own_lists);
    if (by_rows) {
        fill_row_lists(x, options, file, probed);
        clock.lap(&InvertedFileOptions::StepTimes::row_lists);
        // Tasks: runs of neighbouring lists (chained as above), each list's rows in chunks of at
        // most kQueryChunk, a task at most kGroupRows rows; the largest first, so that no large
        // task starts last.
        std::vector<Segment> segments;
        struct Task {
            std::size_t begin, end, work;  // segments
        };
        std::vector<Task> tasks;
        std::size_t task_rows = 0;
        for (const std::uint32_t l : chain) {
            const std::uint32_t* nearby = file.nearby.data() + std::size_t{l} * file.scanned_lists;
            std::size_t members = 0;
            for (std::size_t p = 0; p < std::min(probed[l], file.scanned_lists); ++p) {
                members += file.list_rows[nearby[p]];
            }
            const std::size_t end = file.list_start[l] + file.list_rows[l];
            for (std::size_t p = file.list_start[l]; p < end; p += kQueryChunk) {
                const std::size_t count = std::min(kQueryChunk, end - p);
                if (tasks.empty() || task_rows + count > kGroupRows) {
                    tasks.push_back({segments.size(), segments.size(), 0});
                    task_rows = 0;
                }
                segments.push_back({l, p, count});
                tasks.back().end = segments.size();
                tasks.back().work += count * members;
                task_rows += count;
            }
        }
        run_largest_first(
            tasks,
            [&](const Task& task) {
                return measure_group(
                    x, file,
                    std::span<const Segment>(segments).subspan(task.begin, task.end - task.begin),
                    options, nearest, locks);
            },
            pairs);
    } else {
        const std::vector<std::vector<std::uint32_t>> partners = list_pairs(file, scan_length);
        // Tasks: each list's rows in chunks of at most kQueryChunk, against the list's partners;
        // the largest first, so that no large task starts last.
        struct Task {
            std::uint32_t list;
            std::size_t first, count, work;
        };
        std::vector<Task> tasks;
        for (std::uint32_t l = 0; l < file.lists; ++l) {
            if (partners[l].empty()) continue;
            std::size_t members = 0;
            for (const std::uint32_t b : partners[l]) members += file.list_rows[b];
            const std::size_t end = file.list_start[l] + file.list_rows[l];
            for (std::size_t p = file.list_start[l]; p < end; p += kQueryChunk) {
                const std::size_t count = std::min(kQueryChunk, end - p);
                tasks.push_back({l, p, count, count * members});
            }
        }
        std::vector<float> bounds(file.order.size());
        for (std::size_t p = 0; p < bounds.size(); ++p) bounds[p] = nearest[p].bound_distance();
        run_largest_first(
            tasks,
            [&](const Task& task) {
                return measure_partners(x, file, task.list, task.first, task.count,
                                        partners[task.list], options, nearest, bounds, locks);
            },
            pairs);
    }

    clock.lap(&InvertedFileOptions::StepTimes::measure);
    const std::size_t blocks = (file.order.size() + kRowBlock - 1) / kRowBlock;
    parallel_for(0, blocks, 1, [&](std::size_t block) {
        std::vector<std::uint64_t> exact;
        const std::size_t end = std::min(file.order.size(), (block + 1) * kRowBlock);
        for (std::size_t p = block * kRowBlock; p < end; ++p) {
            if (file.order[p] == kPadding) continue;
            finish_row(x, file.order[p], nearest[p], slot_of[p], exact, table);
        }
    });
    move_to_row_order(rows_at_slot, table);
    clock.lap(&InvertedFileOptions::StepTimes::finish);
    if (options.scanned_share) {
        double total = 0.0;
        for (const std::size_t p : pairs) total += static_cast<double>(p);
        *options.scanned_share = total / (static_cast<double>(n) * static_cast<double>(n));
    }
    return table;
}

}  // namespace vk::reducer
