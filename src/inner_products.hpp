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

namespace vk {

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
// less member_origin (d floats; nullptr: zeros), each element a float subtraction (nullptr
// member: a row of zeros), ldc = member_rows.size(), a multiple of kMemberPanel. Each member
// panel's share of a depth block is packed just before it is used, as pack_rows packs it, into a
// buffer of the call that stays in the first-level cache: the products are exactly those of the
// members (offsets) packed whole, without a packed copy of them.
void inner_products_with_rows(const PackedRows& queries, std::span<const float* const> member_rows,
                              std::vector<float>& out, const float* member_origin = nullptr);

// The search's products in 16-bit integers, for twice the multiply-adds per instruction of the
// float kernel. A row is scaled so that its Euclidean norm becomes kQuantizedNorm and rounded
// to the nearest integer (ties to even), each element then within ±kQuantizedNorm: an element
// is off by half a unit |x|/kQuantizedNorm at most, a product of rows a and b by about
// √d·|a|·|b|/kQuantizedNorm at most. The sums, exact in 32 bits (at most (kQuantizedNorm + √d/2)²
// in magnitude), are scaled back by the two rows' units. Given the same squared norms, every path
// computes the same integers and scales them back with the same operations: the products are the
// same bits on every kernel path. Like the float products they only pick candidates.
inline constexpr float kQuantizedNorm = 32767.0f;

// Rows quantized and packed in panels of kQueryPanel rows: element pairs (2p, 2p + 1) of a row
// share one 32-bit unit (element 2p in the low half; an odd d ends in a zero element), and a
// panel stores unit p of its rows side by side. Rows past the end are zero, their unit 0.
struct QuantizedRows {
    std::size_t rows = 0;               // rows packed
    std::size_t d = 0;                  // elements per row
    std::size_t pairs = 0;              // units per row: (d + 1) / 2
    std::vector<std::uint32_t> values;  // panels × pairs × kQueryPanel
    std::vector<float> units;           // per padded row: |x| / kQuantizedNorm

    std::size_t panels() const noexcept { return (rows + kQueryPanel - 1) / kQueryPanel; }
    std::size_t padded_rows() const noexcept { return panels() * kQueryPanel; }
};

// Quantizes and packs the rows base + positions[i] · d, in the order of `positions`, row i's
// squared norm being squared_norms[i].
void quantize_rows_at(const float* base, std::span<const std::uint32_t> positions,
                      std::span<const float> squared_norms, std::size_t d, QuantizedRows& out);

// out[q · ldc + m] ≈ Σ_k query q[k] · member m[k] for every padded query row and member
// m < ldc = member_rows.size() (a multiple of kMemberPanel): member m is the d floats at
// member_rows[m] less member_origin (d floats; nullptr: zeros), each element a float
// subtraction (nullptr member: a row of zeros), with squared norm member_squared_norms[m],
// quantized as a query is, panel by panel as the kernel reaches it. Offsets from an origin near
// the members keep the rounding in proportion to the offsets rather than to the rows. `out` is
// resized to queries.padded_rows() · ldc.
void quantized_products_with_rows(const QuantizedRows& queries,
                                  std::span<const float* const> member_rows,
                                  std::span<const float> member_squared_norms,
                                  std::vector<float>& out, const float* member_origin = nullptr);

// Products of 8-bit codes with a vector of 16-bit codes, for the distance screen (row_codes.hpp):
// out[r] = Σ_k codes[r · stride + k] · query[k] for k < stride and r < count. `stride` is a
// multiple of kCodeBlock and both operands hold zeros past their values. The sums are integers,
// exact in 32 bits while stride · 127 · |query| stays below 2³¹ (the caller keeps it so), so every
// kernel path gives the same results.
inline constexpr std::size_t kCodeBlock = 32;
void code_products(const std::int8_t* codes, std::size_t count, std::size_t stride,
                   const std::int16_t* query, std::int32_t* out) noexcept;

}  // namespace vk
