// The inverted file's lists: k-means centroids, every row's home list, the rows in list order,
// each list's nearby lists and, when rows rank the lists themselves, each row's nearest lists.
// The glossary of the search is at the top of reducer/inverted_file.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "distance_kernels.hpp"
#include "inner_products.hpp"
#include "matrix.hpp"
#include "reducer/inverted_file.hpp"

namespace vk::reducer {

// The row of a padding position (past the end of a list, up to its last whole panel).
inline constexpr std::uint32_t kPadding = std::numeric_limits<std::uint32_t>::max();
// The most lists whose indices all fit 16 bits.
inline constexpr std::size_t kNarrowLists = std::size_t{1} << 16;
// Rows per block of the work that goes row by row (ranking centroids, finishing candidates).
inline constexpr std::size_t kRowBlock = 256;

// What the search needs beyond the candidate table, allocated in one place so that running out
// of memory there is the index's own failure.
struct InvertedFile {
    std::size_t lists = 0;
    // The fewest and the most nearby lists that a list's rows probe.
    std::size_t min_probes = 0;
    std::size_t max_probes = 0;
    Matrix centroids;  // lists × d
    // lists × d: the point each list's offsets are taken from, its members' median element by
    // element (its centroid while it has none). Near-copies are most of any list they fall in,
    // so the median lies among them and their offsets stay as small as their differences.
    Matrix origins;
    std::vector<float> centroid_norms;  // lists
    std::vector<std::uint32_t> home;    // n: each row's list
    // Positions in list order, each list rounded up to whole panels of kMemberPanel rows.
    std::vector<std::size_t> list_start;  // lists + 1 offsets into `order`
    std::vector<std::size_t> list_rows;   // lists: rows of the list (the rest is padding)
    std::vector<std::uint32_t> order;     // per position: its row, or kPadding
    // Per position: the squared norm of its row's offset from its list's origin (0 for
    // padding). The products of the search are those of such offsets (faiss's by_residual), so
    // that their rounding follows the distances between rows, not the rows' size.
    std::vector<float> ordered_norms;
    std::vector<std::uint32_t> nearby;  // lists × max_probes: nearest lists first
    // Each row's nearest lists, nearest first, when rows rank the lists themselves (home list
    // included, where its rounding ranks it): only the lists it measures, by position, the rows of
    // list l keeping row_probes[l] from row_lists_start[l] + (position − list_start[l]) ·
    // row_probes[l] on. 16-bit while every list index fits (up to about 10⁹ rows at two lists per
    // root), else 32-bit.
    std::size_t max_row_probes = 0;
    std::vector<std::size_t> row_lists_start;  // lists + 1
    std::vector<std::size_t> row_probes;       // lists
    std::vector<std::uint16_t> narrow_row_lists;
    std::vector<std::uint32_t> wide_row_lists;

    bool narrow() const noexcept { return lists <= kNarrowLists; }

    // The point the offsets of list l's members are taken from.
    const float* origin(std::uint32_t l) const noexcept {
        return origins.data() + std::size_t{l} * origins.cols();
    }

    // List l's nearby lists, nearest first (l itself first), max_probes of them.
    std::span<const std::uint32_t> nearby_lists(std::uint32_t l) const noexcept {
        return {nearby.data() + std::size_t{l} * max_probes, max_probes};
    }
};

// ‖row − origin‖² over d elements: each offset a float subtraction, summed in the one fixed order
// of squared_distance (the same bits on every processor).
inline float offset_squared_norm(const float* row, const float* origin, std::size_t d) noexcept {
    return squared_distance(row, origin, d);
}

// An inverted file for `capacity` rows of `dimensions` columns, with room reserved for them; or
// the index's failure when that room cannot be had.
std::variant<InvertedFile, ReducerError> create_inverted_file(std::size_t dimensions,
                                                              std::size_t capacity,
                                                              const InvertedFileOptions& options);

// The centroids: Lloyd's k-means on a sample of the rows drawn with a fixed seed.
void train_centroids(const Matrix& x, const InvertedFileOptions& options, InvertedFile& file);

// Every row's home list, the positions in list order, each list's origin and its members' norms
// of their offsets from it, and each list's nearby lists.
void fill_lists(const Matrix& x, const InvertedFileOptions& options, InvertedFile& file);

// The nearest lists of every row of every list l, nearest first: the first row_probes[l], by
// the products of the offsets from the origin of list l.
void fill_row_lists(const Matrix& x, const InvertedFileOptions& options, InvertedFile& file,
                    const std::vector<std::size_t>& row_probes);

// The first entry of the row lists of the row at `position` of list `list`.
inline std::size_t row_lists_entry(const InvertedFile& file, std::uint32_t list,
                                   std::size_t position) {
    return file.row_lists_start[list] + (position - file.list_start[list]) * file.row_probes[list];
}

// Calls measured(lists) with the lists measured by the row at `position` of list `list` (a span
// of 16- or 32-bit list indices, nearest first) and answers what it answers.
template <class Measured>
decltype(auto) row_lists(const InvertedFile& file, std::uint32_t list, std::size_t position,
                         Measured&& measured) {
    const std::size_t probes = file.row_probes[list];
    const std::size_t at = row_lists_entry(file, list, position);
    if (file.narrow()) {
        return measured(std::span<const std::uint16_t>(file.narrow_row_lists.data() + at, probes));
    }
    return measured(std::span<const std::uint32_t>(file.wide_row_lists.data() + at, probes));
}

}  // namespace vk::reducer
