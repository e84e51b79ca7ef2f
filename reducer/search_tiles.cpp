/*
 * Turns queries and list members into squared distances, one tile at a time. A tile is filled with
 * whole panels of members, the queries are offset from a list's origin and packed, and the
 * products of the two are expanded with both squared norms into a table with one row per query.
 * Queries, members and norms must all be taken from the same origin, so the packed queries are
 * kept until the origin or the set of queries changes. Padding stays in the tile as a null row and
 * takes up a column of the table.
 */
#include "reducer/search_tiles.hpp"

#include <algorithm>

namespace vk::reducer {

// Fills only one of the two packed forms and records which in `out.quantized`, the flag
// products_with_rows later goes by. The squared norms are read only when quantizing.
void pack_queries(const float* base, std::span<const std::uint32_t> at,
                  std::span<const float> squared_norms, std::size_t d,
                  const InvertedFileOptions& options, Queries& out) {
    out.quantized = options.quantized_products;
    if (out.quantized) {
        quantize_rows_at(base, at, squared_norms, d, out.integers);
    } else {
        pack_rows_at(base, at, d, kQueryPanel, out.floats);
    }
}

// The queries must already be offset from `member_origin`, while the member rows are passed as
// they lie in the data, together with that origin.
void products_with_rows(const Queries& queries, std::span<const float* const> member_rows,
                        const float* member_norms, std::vector<float>& out,
                        const float* member_origin) {
    if (queries.quantized) {
        quantized_products_with_rows(queries.integers, member_rows,
                                     {member_norms, member_rows.size()}, out, member_origin);
    } else {
        inner_products_with_rows(queries.floats, member_rows, out, member_origin);
    }
}

void QueryRows::clear() {
    at_.clear();
    ids_.clear();
    lists_.clear();
    positions_.clear();
    origin_ = kNone;
}

// `at` counts rows from base_ and `position` indexes the list order. The two differ when the
// queries were copied elsewhere, as in the pass by rows.
void QueryRows::add(const InvertedFile& file, std::uint32_t list, std::size_t position,
                    std::uint32_t at) {
    at_.push_back(at);
    ids_.push_back(file.order[position]);
    lists_.push_back(list);
    positions_.push_back(position);
    // A new query makes the packed offsets stale, so the next offset_from must rebuild them even
    // for the same list.
    origin_ = kNone;
}

void QueryRows::offset_from(const InvertedFile& file, std::uint32_t list) {
    if (origin_ == list) return;
    origin_ = list;
    const float* origin = file.origin(list);
    offsets_.resize(size() * d_);
    norms_.resize(size());
    offset_rows_.resize(size());
    for (std::size_t r = 0; r < size(); ++r) {
        const float* row = base_ + std::size_t{at_[r]} * d_;
        float* offset = offsets_.data() + r * d_;
        for (std::size_t k = 0; k < d_; ++k) offset[k] = row[k] - origin[k];
        norms_[r] = offset_squared_norm(row, origin, d_);
        // The offsets already lie side by side in query order, so packing takes rows 0, 1, 2 and
        // so on, not at_.
        offset_rows_[r] = static_cast<std::uint32_t>(r);
    }
    packed_.quantized = quantized_;
    if (quantized_) {
        quantize_rows_at(offsets_.data(), offset_rows_, norms_, d_, packed_.integers);
    } else {
        pack_rows_at(offsets_.data(), offset_rows_, d_, kQueryPanel, packed_.floats);
    }
}

// Passes row ids as `at`, so `out` must have been built over the whole matrix, not over a copy of
// some rows.
void take_queries(const InvertedFile& file, Segment rows, QueryRows& out) {
    out.clear();
    for (std::size_t p = rows.first; p < rows.first + rows.count; ++p) {
        out.add(file, rows.list, p, file.order[p]);
    }
}

namespace {

// Rows [0, rows) of `products` (each `count` wide) expanded into columns [column, column + count)
// of `distances` (each `size` wide).
void expand_into(const std::vector<float>& products, std::size_t count, const float* query_norms,
                 std::size_t rows, const float* member_norms, float* distances, std::size_t size,
                 std::size_t column) {
    for (std::size_t q = 0; q < rows; ++q) {
        const float* product = products.data() + q * count;
        float* distance = distances + q * size + column;
        for (std::size_t m = 0; m < count; ++m) {
            // |q - m|² = |q|² + |m|² - 2q·m: offsets 3 and 2 in one dimension give 9 + 4 - 12 = 1.
            distance[m] = (query_norms[q] + member_norms[m]) - 2.0f * product[m];
        }
    }
}

}  // namespace

void tile_distances(const InvertedFile& file, QueryRows& queries, std::uint32_t origin, Tile& tile,
                    TileScratch& scratch) {
    const std::size_t size = tile.size();
    scratch.distances.resize(queries.size() * size);
    std::size_t column = 0;
    if (origin == kMembersLists) {
        // Here the stored norms fit as they are, but the queries are offset and packed anew for
        // each segment whose list differs from the last.
        for (const Segment& segment : tile.segments) {
            queries.offset_from(file, segment.list);
            products_with_rows(queries.packed(), {tile.rows.data() + column, segment.count},
                               tile.norms.data() + column, scratch.products,
                               file.origin(segment.list));
            expand_into(scratch.products, segment.count, queries.norms().data(), queries.size(),
                        tile.norms.data() + column, scratch.distances.data(), size, column);
            column += segment.count;
        }
        return;
    }
    const std::size_t d = file.centroids.cols();
    const float* at = file.origin(origin);
    for (const Segment& segment : tile.segments) {
        // The stored norms are measured from each member's own list, so those of other lists are
        // recomputed from `origin`. Overwriting them is fine because TileWalk::next refills the
        // tile.
        if (segment.list != origin) {
            for (std::size_t c = column; c < column + segment.count; ++c) {
                tile.norms[c] = tile.rows[c] ? offset_squared_norm(tile.rows[c], at, d) : 0.0f;
            }
        }
        column += segment.count;
    }
    queries.offset_from(file, origin);
    products_with_rows(queries.packed(), tile.rows, tile.norms.data(), scratch.products, at);
    expand_into(scratch.products, size, queries.norms().data(), queries.size(), tile.norms.data(),
                scratch.distances.data(), size, 0);
}

std::size_t Tile::members() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(ids.begin(), ids.end(), [](std::uint32_t j) { return j != kPadding; }));
}

std::size_t panels_for(std::size_t rows) {
    // Rounds up to whole panels, and gives at least one, since a walk with zero panels per tile
    // would end before its first member.
    return std::max<std::size_t>(1, (rows + kMemberPanel - 1) / kMemberPanel);
}

// A tile may span several lists and a list several tiles: with 4 panels per tile, lists of 3 and 5
// panels give tiles of 3 + 1 and 4 panels, then false.
bool TileWalk::next(const Matrix& x, const InvertedFile& file, Tile& tile) {
    tile.ids.clear();
    tile.norms.clear();
    tile.segments.clear();
    while (next_ < lists_.size() && tile.ids.size() < panels_ * kMemberPanel) {
        const std::uint32_t list = lists_[next_];
        const std::size_t end = file.list_start[list + 1] / kMemberPanel;
        const std::size_t take = std::min(end - panel_, panels_ - tile.ids.size() / kMemberPanel);
        if (take > 0) {
            const std::size_t first = panel_ * kMemberPanel;
            const std::size_t count = take * kMemberPanel;
            tile.ids.insert(tile.ids.end(), file.order.begin() + first,
                            file.order.begin() + first + count);
            tile.norms.insert(tile.norms.end(), file.ordered_norms.begin() + first,
                              file.ordered_norms.begin() + first + count);
            tile.segments.push_back({list, first, count});
        }
        panel_ += take;
        // An empty list takes no panels and is passed over here. next_ moves on only once the list
        // is used up, and panel_ is reset only if another list follows.
        if (panel_ == end && ++next_ < lists_.size()) {
            panel_ = file.list_start[lists_[next_]] / kMemberPanel;
        }
    }
    // Where the members lie in x: the product kernel packs them panel by panel as it needs
    // them, so the search keeps no copy of the rows in list order.
    tile.rows.resize(tile.ids.size());
    for (std::size_t c = 0; c < tile.ids.size(); ++c) {
        tile.rows[c] =
            tile.ids[c] == kPadding ? nullptr : x.data() + std::size_t{tile.ids[c]} * x.cols();
    }
    return !tile.ids.empty();
}

}  // namespace vk::reducer
