#include "reducer/inverted_lists.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <numeric>
#include <optional>
#include <string>

#include "blas.hpp"
#include "reducer/nearest_keys.hpp"
#include "reducer/parallel.hpp"
#include "reducer/random.hpp"
#include "reducer/search_tiles.hpp"

namespace vk::reducer {
namespace {

constexpr std::uint64_t kSampleSeed = 0x9d2c5680a1b3e4f7ULL;

const std::string kConstructFailure = "failed to construct index: ";
const std::string kReserveFailure = "failed to reserve space for vectors: ";

// Grows with the square root of n: at lists_per_root = 2, 10000 rows give 2 · 100 = 200 lists. The
// cap at n leaves a distinct starting row for each list in training; for n = 0 the cap is raised
// to 1, because std::clamp needs its lower bound not to exceed the upper one.
std::size_t list_count(std::size_t n, const InvertedFileOptions& options) {
    const double lists = std::round(options.lists_per_root * std::sqrt(static_cast<double>(n)));
    return std::clamp<std::size_t>(static_cast<std::size_t>(lists), 1, std::max<std::size_t>(n, 1));
}

void squared_norms(const float* rows, std::size_t count, std::size_t d, float* out) {
    for (std::size_t i = 0; i < count; ++i) out[i] = dot({rows + i * d, d}, {rows + i * d, d});
}

// The centroids as the members of the products: where they lie (nullptr up to whole panels),
// and the squared norms of their offsets from `origin` (nullptr: of the centroids themselves).
struct Centroids {
    std::vector<const float*> rows;
    std::vector<float> norms;
    const float* origin = nullptr;
};

Centroids centroid_rows(const InvertedFile& file, std::size_t d) {
    Centroids out;
    // Rounds up to whole panels: with panels of 8, 13 lists would give 16 columns, the last 3 with
    // a null row and a zero norm.
    const std::size_t columns = (file.lists + kMemberPanel - 1) / kMemberPanel * kMemberPanel;
    out.rows.assign(columns, nullptr);
    out.norms.assign(columns, 0.0f);
    for (std::size_t l = 0; l < file.lists; ++l) {
        // Pointers into file.centroids, not copies: the matrix must stay in place while the result
        // is in use. The norms are copied as they stand, so the caller must have refreshed them
        // after the centroids last changed.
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
    products_with_rows(queries, centroids.rows, centroids.norms.data(), products, centroids.origin);
    std::vector<std::uint64_t> keys(file.lists);
    for (std::size_t r = 0; r < rows; ++r) {
        // The stride is the padded column count, not file.lists; the loop below stops at
        // file.lists, so padding columns never become candidates.
        const float* dots = products.data() + r * centroids.rows.size();
        for (std::size_t l = 0; l < file.lists; ++l) {
            // ‖q − c‖² = ‖q‖² + ‖c‖² − 2 q·c. For q = (1, 2) and c = (3, 1) that is 5 + 10 − 2 · 5
            // = 5. It holds only if both norms and the product are taken from the same origin.
            // Rounding can leave a row's distance to an equal centroid slightly off zero.
            const float squared = (norms[r] + centroids.norms[l]) - 2.0f * dots[l];
            keys[l] = candidate_key(squared, static_cast<std::uint32_t>(l));
        }
        // One nearest list, the case of training and home lists, needs just a linear scan. The
        // span given to `take` points at a local here and at the reused `keys` below, so `take`
        // must read it before it returns.
        if (keep == 1) {
            const std::uint64_t nearest = *std::min_element(keys.begin(), keys.end());
            take(r, std::span<const std::uint64_t>(&nearest, 1));
            continue;
        }
        // Moves the `keep` smallest keys to the front in linear time, so that only those are
        // sorted. Needs 1 <= keep <= file.lists: a keep of 0 would step before the start of the
        // keys.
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
        // With 256 rows per block, 600 rows make blocks of 256, 256 and 88.
        const std::size_t first = block * kRowBlock;
        const std::size_t size = std::min(kRowBlock, count - first);
        std::vector<std::uint32_t> positions(size);
        // Positions count from the block's first row, because the row and norm pointers handed to
        // pack_queries are already moved there.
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

// List l's origin: element by element the median of its members' values (the lower one of an
// even count, in the total order of floats), or its centroid when it has no members.
void fill_origin(const Matrix& x, InvertedFile& file, std::uint32_t l) {
    const std::size_t d = x.cols();
    float* origin = file.origins.data() + std::size_t{l} * d;
    const std::size_t count = file.list_rows[l];
    // Besides giving an empty list a usable origin, this return keeps `count - 1` below from
    // wrapping around.
    if (count == 0) {
        std::copy_n(file.centroids.data() + std::size_t{l} * d, d, origin);
        return;
    }
    const std::uint32_t* members = file.order.data() + file.list_start[l];
    std::vector<std::int32_t> keys(count);
    // Index of the lower median: 1 (the second smallest) for 4 members, 2 for 5. The iterator
    // stays valid for all columns because `keys` is refilled in place and never resized.
    const auto middle = keys.begin() + static_cast<std::ptrdiff_t>((count - 1) / 2);
    for (std::size_t k = 0; k < d; ++k) {
        for (std::size_t m = 0; m < count; ++m) {
            // Integer keys compare consistently even when a value is NaN, which plain float
            // comparison would not, and nth_element relies on a consistent order.
            keys[m] = total_order_key(x.data()[std::size_t{members[m]} * d + k]);
        }
        std::nth_element(keys.begin(), middle, keys.end());
        origin[k] = from_total_order_key(*middle);
    }
}

// A list holding more than this many times the mean rows is split while empty lists remain.
constexpr std::size_t kOversizedShare = 8;

// The rows of a list being split, with the list they go on being.
struct ListPart {
    std::uint32_t list;
    std::vector<std::uint32_t> rows;
};

// The column in which the rows' values spread widest (their variance, in double), the lowest one
// of equal spreads; none (d) when every column holds one value (the rows are copies).
std::size_t widest_column(const Matrix& x, std::span<const std::uint32_t> rows) {
    const std::size_t d = x.cols();
    // Row by row, as the rows lie: the means, then the sums of squared offsets from them.
    std::vector<double> mean(d, 0.0);
    for (const std::uint32_t r : rows) {
        const float* row = x.data() + std::size_t{r} * d;
        for (std::size_t k = 0; k < d; ++k) mean[k] += row[k];
    }
    for (double& m : mean) m /= static_cast<double>(rows.size());
    std::vector<double> spread(d, 0.0);
    for (const std::uint32_t r : rows) {
        const float* row = x.data() + std::size_t{r} * d;
        for (std::size_t k = 0; k < d; ++k) {
            const double offset = row[k] - mean[k];
            spread[k] += offset * offset;
        }
    }
    std::size_t widest = d;
    double widest_spread = 0.0;
    for (std::size_t k = 0; k < d; ++k) {
        if (spread[k] > widest_spread) widest_spread = spread[k], widest = k;
    }
    return widest;
}

// The centroid of list l: its rows' mean, summed in double in row order.
void set_centroid(const Matrix& x, std::span<const std::uint32_t> rows, std::uint32_t l,
                  InvertedFile& file) {
    const std::size_t d = x.cols();
    std::vector<double> sum(d, 0.0);
    for (const std::uint32_t r : rows) {
        for (std::size_t k = 0; k < d; ++k) sum[k] += x.data()[std::size_t{r} * d + k];
    }
    float* centroid = file.centroids.data() + std::size_t{l} * d;
    for (std::size_t k = 0; k < d; ++k) {
        centroid[k] = static_cast<float>(sum[k] / static_cast<double>(rows.size()));
    }
    file.centroid_norms[l] = dot({centroid, d}, {centroid, d});
}

// Splits `part` at the median of its widest column, rows of equal values on one side (copies are
// never parted: their neighbours rank by row index, so a copy must find its copies in its own
// list): the rows below the cut stay, those above move to list `empty`, whose rows are returned.
// Both lists' centroids become their rows' means. None when the rows are all copies.
std::optional<ListPart> split_part(const Matrix& x, ListPart& part, std::uint32_t empty,
                                   InvertedFile& file) {
    const std::size_t d = x.cols();
    const std::size_t column = widest_column(x, part.rows);
    if (column == d) return std::nullopt;
    auto key = [&](std::uint32_t r) { return total_order_key(x.data()[std::size_t{r} * d + column]); };
    std::sort(part.rows.begin(), part.rows.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::int32_t ka = key(a);
        const std::int32_t kb = key(b);
        return ka != kb ? ka < kb : a < b;
    });
    // The run of the median value goes to the side that leaves the halves closer in size; the
    // column holds two values at least, so neither side is empty.
    const std::int32_t median = key(part.rows[part.rows.size() / 2]);
    const auto run_begin = std::partition_point(part.rows.begin(), part.rows.end(),
                                                [&](std::uint32_t r) { return key(r) < median; });
    const auto run_end = std::partition_point(run_begin, part.rows.end(),
                                              [&](std::uint32_t r) { return key(r) <= median; });
    const auto middle = part.rows.begin() + static_cast<std::ptrdiff_t>(part.rows.size() / 2);
    auto cut = (middle - run_begin <= run_end - middle) ? run_begin : run_end;
    if (cut == part.rows.begin()) cut = run_end;
    if (cut == part.rows.end()) cut = run_begin;
    ListPart upper{empty, std::vector<std::uint32_t>(cut, part.rows.end())};
    part.rows.erase(cut, part.rows.end());
    std::sort(part.rows.begin(), part.rows.end());
    std::sort(upper.rows.begin(), upper.rows.end());
    for (const std::uint32_t r : upper.rows) file.home[r] = empty;
    set_centroid(x, part.rows, part.list, file);
    set_centroid(x, upper.rows, empty, file);
    return upper;
}

// Lists that k-means left empty take half of the largest list, as long as that one holds more
// than kOversizedShare times the mean rows (faiss's split_clusters, there during training).
// Copies and near-copies whose differences the products of whole rows cannot resolve otherwise
// all fall in the list of one centroid among the several they drew, and that list would be
// measured against itself at a cost far above the others. Rows are split at the median of their
// widest column; which lists and rows take part depends on the data alone. Updates home rows, list_rows and the centroids of the lists involved.
void split_oversized_lists(const Matrix& x, InvertedFile& file) {
    const std::size_t n = x.rows();
    const std::size_t limit = std::max<std::size_t>(
        kOversizedShare * ((n + file.lists - 1) / file.lists), 2 * kMemberPanel);
    std::vector<std::uint32_t> empty;
    for (std::uint32_t l = 0; l < file.lists; ++l) {
        if (file.list_rows[l] == 0) empty.push_back(l);
    }
    if (empty.empty()) return;
    std::vector<ListPart> parts;
    std::vector<std::size_t> part_of(file.lists, SIZE_MAX);
    for (std::uint32_t l = 0; l < file.lists; ++l) {
        if (file.list_rows[l] > limit) {
            part_of[l] = parts.size();
            parts.push_back({l, {}});
        }
    }
    if (parts.empty()) return;
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::size_t at = part_of[file.home[i]];
        if (at != SIZE_MAX) parts[at].rows.push_back(i);
    }
    // The largest part first (equal sizes by list index), each empty list in index order.
    auto smaller = [](const ListPart& a, const ListPart& b) {
        return a.rows.size() != b.rows.size() ? a.rows.size() < b.rows.size() : a.list > b.list;
    };
    std::make_heap(parts.begin(), parts.end(), smaller);
    auto next_empty = empty.begin();
    while (!parts.empty() && next_empty != empty.end()) {
        std::pop_heap(parts.begin(), parts.end(), smaller);
        ListPart largest = std::move(parts.back());
        parts.pop_back();
        std::optional<ListPart> upper = split_part(x, largest, *next_empty, file);
        if (!upper) continue;
        ++next_empty;
        file.list_rows[largest.list] = largest.rows.size();
        file.list_rows[upper->list] = upper->rows.size();
        for (ListPart* half : {&largest, &*upper}) {
            if (half->rows.size() <= limit) continue;
            parts.push_back(std::move(*half));
            std::push_heap(parts.begin(), parts.end(), smaller);
        }
    }
}

}  // namespace

std::variant<InvertedFile, ReducerError> create_inverted_file(std::size_t dimensions,
                                                              std::size_t capacity,
                                                              const InvertedFileOptions& options) {
    InvertedFile file;
    file.lists = list_count(capacity, options);
    // Shares are rounded up and kept in range: of 200 lists, a max_list_share of 0.25 gives 50
    // probes and a min_list_share of 0.0625 gives ceil(12.5) = 13. Clamping the minimum by
    // max_probes keeps min_probes <= max_probes whatever the options say.
    file.max_probes = std::clamp<std::size_t>(
        static_cast<std::size_t>(
            std::ceil(options.max_list_share * static_cast<double>(file.lists))),
        1, file.lists);
    file.min_probes = std::clamp<std::size_t>(
        static_cast<std::size_t>(
            std::ceil(options.min_list_share * static_cast<double>(file.lists))),
        1, file.max_probes);
    file.max_row_probes = std::clamp<std::size_t>(options.row_lists_limit, 1, file.lists);
    try {
        file.centroids = Matrix(file.lists, dimensions);
        file.origins = Matrix(file.lists, dimensions);
        file.centroid_norms.resize(file.lists);
        file.list_start.resize(file.lists + 1);
        file.list_rows.resize(file.lists);
    } catch (const std::exception& e) {
        return ReducerError{kConstructFailure + e.what()};
    }
    // Row indices are 32-bit in the lists and in the candidate table.
    if (capacity > std::numeric_limits<std::uint32_t>::max()) {
        // A capacity equal to the limit still passes: its last row index is one below the limit,
        // so no row index can equal kPadding.
        return ReducerError{kReserveFailure + "capacity " + std::to_string(capacity) +
                            " exceeds the index limit of " +
                            std::to_string(std::numeric_limits<std::uint32_t>::max()) + " vectors"};
    }
    // Room for the padding of every list's last panel as well.
    const std::size_t positions = capacity + (kMemberPanel - 1) * file.lists;
    // Reserves without filling. While x has no more than `capacity` rows, the later resizing of
    // these vectors stays within this room and does not reallocate; for the row lists, that also
    // takes row_probes of at most max_row_probes.
    try {
        file.home.reserve(capacity);
        if (file.narrow()) {
            file.narrow_row_lists.reserve(capacity * file.max_row_probes);
        } else {
            file.wide_row_lists.reserve(capacity * file.max_row_probes);
        }
        file.order.reserve(positions);
        file.ordered_norms.reserve(positions);
        file.nearby.reserve(file.lists * file.max_probes);
    } catch (const std::exception& e) {
        return ReducerError{kReserveFailure + e.what()};
    }
    return file;
}

// Needs at least file.lists rows in x and a sample_per_list of at least 1, since the first
// file.lists sampled rows are copied out as the starting centroids.
void train_centroids(const Matrix& x, const InvertedFileOptions& options, InvertedFile& file) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    const std::size_t lists = file.lists;
    const std::size_t sample_size = std::min(n, lists * options.sample_per_list);
    std::vector<std::uint32_t> pick(n);
    for (std::size_t i = 0; i < n; ++i) pick[i] = static_cast<std::uint32_t>(i);
    Random random(kSampleSeed);
    // A partial Fisher-Yates shuffle: step i swaps in one of the n − i rows not drawn yet, so no
    // row is sampled twice and the work stops at the sample's size.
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
    // Summed in double, so that adding up many float rows loses little precision before the mean
    // is rounded back to float.
    std::vector<double> sums(lists * d);
    std::vector<std::size_t> sizes(lists);
    for (std::size_t iteration = 0; iteration < options.lloyd_iterations; ++iteration) {
        // Ranking reads these norms, so they must match the centroids moved by the previous
        // iteration.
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
    // The last iteration moved the centroids after their norms were taken, and with zero
    // iterations none were taken at all; fill_lists relies on them.
    squared_norms(file.centroids.data(), lists, d, file.centroid_norms.data());
}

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
    split_oversized_lists(x, file);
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
    parallel_for(0, file.lists, 1, [&](std::size_t l) {
        fill_origin(x, file, static_cast<std::uint32_t>(l));
        const float* origin = file.origin(static_cast<std::uint32_t>(l));
        for (std::size_t p = file.list_start[l]; p < file.list_start[l + 1]; ++p) {
            file.ordered_norms[p] =
                file.order[p] == kPadding
                    ? 0.0f
                    : offset_squared_norm(x.data() + std::size_t{file.order[p]} * d, origin, d);
        }
    });

    file.nearby.resize(file.lists * file.max_probes);
    nearest_lists(file.centroids.data(), file.centroid_norms.data(), file.lists, d, file, options,
                  file.max_probes, file.nearby.data());
    // A list's own rows come first, whatever the rounding of its centroid's distance to itself.
    for (std::size_t l = 0; l < file.lists; ++l) {
        std::uint32_t* nearby = file.nearby.data() + l * file.max_probes;
        std::uint32_t* own = std::find(nearby, nearby + file.max_probes, l);
        if (own == nearby + file.max_probes) --own;
        std::rotate(nearby, own, own + 1);
        *nearby = static_cast<std::uint32_t>(l);
    }
}

// Run after fill_lists, with one entry in `row_probes` per list, each from 1 to file.lists.
void fill_row_lists(const Matrix& x, const InvertedFileOptions& options, InvertedFile& file,
                    const std::vector<std::size_t>& row_probes) {
    const std::size_t d = x.cols();
    // A block never spans two lists, because the origin and the number of lists kept belong to the
    // list.
    struct Block {
        std::uint32_t list;
        std::size_t first, count;  // positions
    };
    std::vector<Block> blocks;
    file.row_lists_start.assign(file.lists + 1, 0);
    file.row_probes.assign(row_probes.begin(), row_probes.end());
    for (std::uint32_t l = 0; l < file.lists; ++l) {
        const std::size_t rows = file.list_rows[l];
        // Counts rows, not positions, so padding takes no entries. Lists of 300 and 5 rows keeping
        // 4 and 2 start at 0 and 1200 and end at 1210; their blocks hold 256, 44 and 5 rows.
        file.row_lists_start[l + 1] = file.row_lists_start[l] + rows * row_probes[l];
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
    // Each block's rows and the centroids as offsets from the origin of the rows' list, as the
    // products of the search are taken.
    parallel_for(0, blocks.size(), 1, [&](std::size_t b) {
        const Block& block = blocks[b];
        const std::size_t keep = row_probes[block.list];
        const std::size_t at = row_lists_entry(file, block.list, block.first);
        // A copy for each block, since the norms are replaced by those of offsets from this list's
        // origin. Shifting both sides leaves distances unchanged but keeps the terms small: for
        // row 101, centroid 103 and origin 100, 1 + 9 − 2 · 3 = 4, instead of 10201 + 10609 −
        // 20806 = 4.
        Centroids centroids = centroid_rows(file, d);
        centroids.origin = file.origin(block.list);
        for (std::size_t l = 0; l < file.lists; ++l) {
            centroids.norms[l] = offset_squared_norm(centroids.rows[l], centroids.origin, d);
        }
        std::vector<float> offsets(block.count * d);
        std::vector<std::uint32_t> offset_rows(block.count);
        for (std::size_t r = 0; r < block.count; ++r) {
            // Blocks cover a list's rows only, so `order` never yields kPadding here.
            const float* row = x.data() + std::size_t{file.order[block.first + r]} * d;
            for (std::size_t k = 0; k < d; ++k) offsets[r * d + k] = row[k] - centroids.origin[k];
            offset_rows[r] = static_cast<std::uint32_t>(r);
        }
        Queries queries;
        pack_queries(offsets.data(), offset_rows,
                     {file.ordered_norms.data() + block.first, block.count}, d, options, queries);
        rank_centroids(queries, block.count, file.ordered_norms.data() + block.first, centroids,
                       file, keep, [&](std::size_t r, std::span<const std::uint64_t> keys) {
                           for (std::size_t p = 0; p < keep; ++p) {
                               const std::uint32_t list = key_row(keys[p]);
                               const std::size_t entry = at + r * keep + p;
                               if (file.narrow()) {
                                   // Loses nothing: narrow() means at most 65536 lists, so the
                                   // largest index is 65535.
                                   file.narrow_row_lists[entry] = static_cast<std::uint16_t>(list);
                               } else {
                                   file.wide_row_lists[entry] = list;
                               }
                           }
                       });
    });
}

}  // namespace vk::reducer
