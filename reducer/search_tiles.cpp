#include "reducer/search_tiles.hpp"

#include <algorithm>

namespace vk::reducer {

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

void products_with_rows(const Queries& queries, std::span<const float* const> member_rows,
                        const float* member_norms, std::vector<float>& out) {
    if (queries.quantized) {
        quantized_products_with_rows(queries.integers, member_rows,
                                     {member_norms, member_rows.size()}, out);
    } else {
        inner_products_with_rows(queries.floats, member_rows, out);
    }
}

void QueryRows::clear() {
    norms.clear();
    ids.clear();
    positions.clear();
    lists.clear();
}

void QueryRows::add(const InvertedFile& file, std::uint32_t list, std::size_t position) {
    norms.push_back(file.ordered_norms[position]);
    ids.push_back(file.order[position]);
    positions.push_back(position);
    lists.push_back(list);
}

void take_queries(const Matrix& x, const InvertedFile& file, Segment rows,
                  const InvertedFileOptions& options, QueryRows& out) {
    out.clear();
    for (std::size_t p = rows.first; p < rows.first + rows.count; ++p) out.add(file, rows.list, p);
    pack_queries(x.data(), out.ids, out.norms, x.cols(), options, out.packed);
}

std::size_t Tile::members() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(ids.begin(), ids.end(), [](std::uint32_t j) { return j != kPadding; }));
}

std::size_t panels_for(std::size_t rows) {
    return std::max<std::size_t>(1, (rows + kMemberPanel - 1) / kMemberPanel);
}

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
