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
// kMemberPanel of them) less member_origin (nullptr: zeros), of squared norms member_norms:
// queries.padded_rows × members, row-major.
void products_with_rows(const Queries& queries, std::span<const float* const> member_rows,
                        const float* member_norms, std::vector<float>& out,
                        const float* member_origin = nullptr);

// A run of consecutive positions of one list: [first, first + count).
struct Segment {
    std::uint32_t list;
    std::size_t first, count;
};

// A task's query rows: each one's row, position in list order (where its heap is) and list (the
// rows of one list consecutive), and where its values lie (base + at · d). Packed for the
// products as offsets from the origin of one list at a time, with their squared norms.
class QueryRows {
  public:
    QueryRows(const float* base, std::size_t d, const InvertedFileOptions& options)
        : base_(base), d_(d), quantized_(options.quantized_products) {}

    std::size_t size() const noexcept { return ids_.size(); }
    std::uint32_t id(std::size_t r) const noexcept { return ids_[r]; }
    std::size_t position(std::size_t r) const noexcept { return positions_[r]; }
    std::uint32_t list(std::size_t r) const noexcept { return lists_[r]; }

    void clear();
    // Adds the row at `position` of list `list`, its values at base + at · d.
    void add(const InvertedFile& file, std::uint32_t list, std::size_t position, std::uint32_t at);

    // Packs the rows as offsets from the origin of `list` (each element a float subtraction),
    // unless they are packed so already.
    void offset_from(const InvertedFile& file, std::uint32_t list);
    const Queries& packed() const noexcept { return packed_; }
    const std::vector<float>& norms() const noexcept { return norms_; }

  private:
    static constexpr std::uint32_t kNone = kPadding;
    const float* base_;
    std::size_t d_;
    bool quantized_;
    std::vector<std::uint32_t> at_, ids_, lists_;
    std::vector<std::size_t> positions_;
    std::uint32_t origin_ = kNone;  // the list whose origin `packed_` is offset from
    Queries packed_;
    std::vector<float> norms_;    // of the offsets
    std::vector<float> offsets_;  // size() × d
    std::vector<std::uint32_t> offset_rows_;
};

// The rows of `rows` (positions of one list) as the queries of a task.
void take_queries(const InvertedFile& file, Segment rows, QueryRows& out);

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
    std::vector<float> products;
    std::vector<float> distances;
};

// Where the offsets of a tile loop are taken from: the origin of one list for every tile (the
// queries' own list, say), or of each member's own list (kMembersLists).
inline constexpr std::uint32_t kMembersLists = kPadding;

// The squared distances of the queries to the members of the tile, queries × tile columns,
// row-major: the products of their offsets from the origin o of list `origin`, expanded as
// ‖q − o‖² + ‖m − o‖² − 2·(q − o)·(m − o). With a fixed origin, one product for the tile, the
// norms of the members of other lists measured here (in the tile); with kMembersLists, one
// product per list of the tile, the queries packed again for each.
void tile_distances(const InvertedFile& file, QueryRows& queries, std::uint32_t origin, Tile& tile,
                    TileScratch& scratch);

// The one tile loop of the search: the queries against every tile of `walk`, the offsets of both
// sides taken from `origin` (a list near both: the queries' own, or kMembersLists), expanded to
// squared distances (queries × tile columns, row-major) and handed to offer(tile, distances),
// which answers whether to go on. Answers the row pairs measured: the queries times the members
// of the tiles. A fixed origin costs a norm per member of another list, kMembersLists a packing
// of the queries per list: the fewer of the two.
template <class Offer>
std::size_t measure_tiles(const Matrix& x, const InvertedFile& file, QueryRows& queries,
                          std::uint32_t origin, TileWalk& walk, TileScratch& scratch,
                          Offer&& offer) {
    Tile& tile = scratch.tile;
    std::vector<float>& distances = scratch.distances;
    std::size_t measured = 0;
    while (walk.next(x, file, tile)) {
        tile_distances(file, queries, origin, tile, scratch);
        measured += queries.size() * tile.members();
        if (!offer(static_cast<const Tile&>(tile), static_cast<const float*>(distances.data()))) {
            break;
        }
    }
    return measured;
}

}  // namespace vk::reducer
