// The products of the search: a task's query rows packed once, list members read where they
// lie, in tiles of whole panels; and the one tile loop that every pass and the probe rule run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "inner_products.hpp"
#include "matrix.hpp"
#include "reducer/inverted_file.hpp"
#include "reducer/inverted_lists.hpp"

namespace vk::reducer {

// Query rows packed for the product kernel the options choose.
struct Queries {
    bool quantized = true;
    PackedRows floats;
    QuantizedRows integers;
};

// Packs the rows base + at[i] · d, row i of squared norm squared_norms[i].
void pack_queries(const float* base, std::span<const std::uint32_t> at,
                  std::span<const float> squared_norms, std::size_t d,
                  const InvertedFileOptions& options, Queries& out);

// The products of the queries with the members at member_rows (nullptr: padding; a multiple of
// kMemberPanel of them), of squared norms member_norms: queries.padded_rows × members,
// row-major.
void products_with_rows(const Queries& queries, std::span<const float* const> member_rows,
                        const float* member_norms, std::vector<float>& out);

// The `size` products of one query row become the expanded squared distances
// ‖q‖² + ‖m‖² − 2·q·m, with ‖q‖² `query_norm` and ‖m‖² member_norms[m].
inline void expand_row(float* row, std::size_t size, float query_norm, const float* member_norms) {
    for (std::size_t m = 0; m < size; ++m) row[m] = (query_norm + member_norms[m]) - 2.0f * row[m];
}

// A run of consecutive positions of one list: [first, first + count).
struct Segment {
    std::uint32_t list;
    std::size_t first, count;
};

// A task's query rows: packed for the products, with each one's squared norm, row, position in
// list order (where its heap is) and list. The rows of one list are consecutive.
struct QueryRows {
    Queries packed;
    std::vector<float> norms;
    std::vector<std::uint32_t> ids;
    std::vector<std::size_t> positions;
    std::vector<std::uint32_t> lists;

    std::size_t size() const noexcept { return ids.size(); }
    void clear();
    void add(const InvertedFile& file, std::uint32_t list, std::size_t position);
};

// The rows of `rows` (positions of one list) as the queries of a task.
void take_queries(const Matrix& x, const InvertedFile& file, Segment rows,
                  const InvertedFileOptions& options, QueryRows& out);

// A tile of member panels taken from a sequence of lists, with what each column needs: the
// member's row (kPadding for padding), where it lies and its squared norm; and the columns of
// each list in column order (a segment of positions per list, none empty).
struct Tile {
    std::vector<std::uint32_t> ids;
    std::vector<const float*> rows;  // nullptr for padding
    std::vector<float> norms;
    std::vector<Segment> segments;

    std::size_t size() const noexcept { return ids.size(); }
    std::size_t members() const noexcept;  // the columns that are rows, not padding
};

// Member panels per tile: `rows` rounded up to whole panels, at least one.
std::size_t panels_for(std::size_t rows);

// The panels of a sequence of lists, from position `from` of the first (a multiple of
// kMemberPanel) to the end of the last, in tiles of at most `panels` panels: a tile may hold the
// ends of several lists, a list may straddle two tiles.
class TileWalk {
  public:
    TileWalk(std::span<const std::uint32_t> lists, std::size_t from, std::size_t panels)
        : lists_(lists), panel_(from / kMemberPanel), panels_(panels) {}

    // Refills `tile` with the next panels; false (and an empty tile) when none are left.
    bool next(const Matrix& x, const InvertedFile& file, Tile& tile);

    // The lists before this one in the sequence are walked to their end.
    std::size_t lists_walked() const noexcept { return next_; }

  private:
    std::span<const std::uint32_t> lists_;
    std::size_t next_ = 0;  // the list whose panels come next
    std::size_t panel_;     // the panel of lists_[next_] that comes next
    std::size_t panels_;
};

// Buffers of one task's tile loop, kept across its calls.
struct TileScratch {
    Tile tile;
    std::vector<float> distances;
};

// The one tile loop of the search: the queries against every tile of `walk`, one product per
// tile, expanded to squared distances (queries × tile columns, row-major) and handed to
// offer(tile, distances), which answers whether to go on. Answers the row pairs measured: the
// queries times the members of the tiles.
template <class Offer>
std::size_t measure_tiles(const Matrix& x, const InvertedFile& file, const QueryRows& queries,
                          TileWalk& walk, TileScratch& scratch, Offer&& offer) {
    Tile& tile = scratch.tile;
    std::vector<float>& distances = scratch.distances;
    std::size_t measured = 0;
    while (walk.next(x, file, tile)) {
        products_with_rows(queries.packed, tile.rows, tile.norms.data(), distances);
        const std::size_t size = tile.size();
        for (std::size_t q = 0; q < queries.size(); ++q) {
            expand_row(distances.data() + q * size, size, queries.norms[q], tile.norms.data());
        }
        measured += queries.size() * tile.members();
        if (!offer(static_cast<const Tile&>(tile), static_cast<const float*>(distances.data()))) {
            break;
        }
    }
    return measured;
}

}  // namespace vk::reducer
