// Inner products of two sets of rows by a register-blocked kernel of our own, for the neighbour
// search's tiles. Unlike the serial BLAS build, it holds no shared state, so every worker of the
// pool can run it at once.
//
// Both operands are packed first into panels: the queries in panels of kQueryPanel rows, the
// members in panels of kMemberPanel rows, each panel storing element k of its rows side by side.
// A product of a query panel with a member panel then keeps its whole result in registers. Rows
// past the end of a set are zero in the last panel, so the kernel never handles a partial panel.
//
// The result is deterministic on one machine (fixed order of every sum); the AVX2 path fuses its
// multiply-adds and the baseline path does not, so the two differ in the last bits. The products
// only pick candidates: every kept distance is measured again directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vk::reducer {

inline constexpr std::size_t kQueryPanel = 6;
inline constexpr std::size_t kMemberPanel = 16;

struct PackedRows {
    std::size_t rows = 0;         // rows packed
    std::size_t d = 0;            // elements per row
    std::size_t panel_width = 0;  // rows per panel
    std::vector<float> values;    // panels × d × panel_width

    std::size_t panels() const noexcept { return (rows + panel_width - 1) / panel_width; }
    std::size_t padded_rows() const noexcept { return panels() * panel_width; }
};

// Packs `count` contiguous row-major rows of width d into panels of `panel_width` rows.
void pack_rows(const float* rows, std::size_t count, std::size_t d, std::size_t panel_width,
               PackedRows& out);

// Packs the rows base + positions[i] · d, in the order of `positions`.
void pack_rows_at(const float* base, std::span<const std::uint32_t> positions, std::size_t d,
                  std::size_t panel_width, PackedRows& out);

// out[q · ldc + kMemberPanel · p + m] = Σ_k query q[k] · member m of panel p [k] for every
// padded query row, every panel p of `member_panels` and every m < kMemberPanel, where
// ldc = kMemberPanel · member_panels.size(); `out` is resized to queries.padded_rows() · ldc.
// The queries are packed with kQueryPanel; each member panel holds kMemberPanel rows of the
// same d, packed as by pack_rows (d × kMemberPanel floats, element k of the rows side by side).
void inner_products(const PackedRows& queries, std::span<const float* const> member_panels,
                    std::vector<float>& out);

// The same for members packed with kMemberPanel: ldc = members.padded_rows().
void inner_products(const PackedRows& queries, const PackedRows& members, std::vector<float>& out);

// The same for members given as rows where they lie: member m is the d floats at member_rows[m]
// (nullptr: a row of zeros), ldc = member_rows.size(), a multiple of kMemberPanel. Each member
// panel's share of a depth block is packed just before it is used, as pack_rows packs it, into a
// buffer of the call that stays in the first-level cache: the products are exactly those of the
// members packed whole, without a packed copy of them.
void inner_products_with_rows(const PackedRows& queries, std::span<const float* const> member_rows,
                              std::vector<float>& out);

}  // namespace vk::reducer
