// Screening many probe vectors against coded stored rows at once: blocked 8-bit products of
// their codes, and the single-precision test that rules out a pair without measuring it.
//
// Stored rows keep their 8-bit codes (row_codes.hpp). Probes (queries, or the stored rows in
// their role as queries) are coded coarser, |c| ≤ 31 (kCoarseProbes) or |c| ≤ 63 (kFineProbes),
// so that the product kernel may multiply unsigned stored codes (c + 128 ∈ [1, 255]) by signed
// probe codes with vpmaddubsw without saturating its 16-bit sums of two products: at most
// 2 · 255 · 63 = 32,130 < 2¹⁵. With |c| ≤ 31 a pair sum is at most 15,810, so two of them still
// add to at most 31,620 in 16 bits before they are widened, which saves a third of the
// multiplications; finer probes rule out more pairs. The 32-bit sums reach at most
// kMaxCodedWidth · 255 · 63 < 2³¹. The bias is taken off exactly (128 · Σ probe codes), so every
// kernel path computes the same integers.
//
// The test. For a probe p and a stored row x with codes p̂ = s_p c_p, x̂ = s_x c_x, coding errors
// e_p ≥ ‖p − p̂‖, e_x ≥ ‖x − x̂‖ and the exact integer product P = c_p · c_x, the coded squared
// distance is Q = a + b − 2 s_p s_x P with a = ‖p̂‖², b = ‖x̂‖² (|2 s_p s_x P| ≤ a + b). Given a
// limit U on the measured half squared distance, DistanceBounds::separating_distance gives ρ with
// ‖x − p‖ > ρ ⇒ D_c(x, p) > U. With reach = ρ + e_p the pair is ruled out when
//     lower_estimate(Q) > fl(fl(fl(reach + e_x)² · (1 + 2⁻¹⁹)) + 2⁻¹²⁰),
// which implies Q > (reach + e_x)², so ‖x̂ − p̂‖ > ρ + e_p + e_x, so ‖x − p‖ > ρ (triangle
// inequality), so D_c > U: the pair cannot measure at or below U.
//
// Proof of the two single-precision bounds (u = 2⁻²⁴). Every quantity is a normal float or 0:
// screened vectors have s = 0 or 2⁻⁴⁰ ≤ s ≤ 2⁴⁰ (others are never ruled out), so a, b and the
// products stay within [2⁻⁸⁰, 2¹¹²] or are 0.
// - lower_estimate: a_f, b_f are a, b rounded once (from double); t = fl(fl(fl(2s_p) · s_x) ·
// fl(P))
//   errs by at most 3.01u |2 s_p s_x P| ≤ 3.01u (a + b); σ = fl(a_f + b_f) by 2.01u (a + b);
//   Q_f = fl(σ − t) by u |σ − t| ≤ 2.01u (a + b) more, so |Q_f − Q| ≤ 7.1u (a + b) < 2⁻²¹ (a + b).
//   lower_estimate = fl(Q_f − 2⁻¹⁹ σ) (2⁻¹⁹ σ is exact) is at most
//   Q_f − 2⁻¹⁹ σ + u (|Q_f| + 2⁻¹⁹ σ) ≤ Q + 2⁻²¹ (a + b) − 2⁻¹⁹ (1 − 2.01u)(a + b) + 2.1u (a + b)
//   < Q (|Q_f| ≤ 2.01 (a + b), as Q ≤ 2 (a + b)).
// - the bound: fl(reach + e_x)² rounded three times is ≥ (reach + e_x)² (1 − 3.01u); times
//   (1 + 2⁻¹⁹) and rounded it stays above (reach + e_x)² (2⁻¹⁹ > 5u). Results below the normal
//   range err by at most 2⁻¹⁴⁹ per operation, which the added 2⁻¹²⁰ covers. Overflow only makes
//   the bound +∞ (nothing ruled out); a non-screened vector has e = +∞, with the same effect.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "distance_bounds.hpp"
#include "matrix.hpp"
#include "row_codes.hpp"

namespace vk {

// Whether similarity and typicality rule out pairs by their codes before measuring (`codes`),
// or measure every pair (`off`, for tests and benchmarks). The results are the same bits.
enum class Screening { codes, off };

inline constexpr int kCoarseProbes = 31;
inline constexpr int kFineProbes = 63;
inline constexpr std::size_t kProbeGroup = 4;   // probes per kernel pass
inline constexpr std::size_t kPanelRows = 8;    // stored rows per packed panel
inline constexpr std::size_t kKernelRows = 16;  // stored rows per kernel step

// Per vector, the single-precision numbers the test reads.
struct ScreenNumbers {
    std::vector<float> double_scale;  // 2s (0 for a vector that is not screened)
    std::vector<float> scale;         // s (0 for a vector that is not screened)
    std::vector<float> coded_norm;    // ‖x̂‖² rounded once (0 for a vector not screened)
    std::vector<float> error;         // e ≥ ‖x − x̂‖, +∞ for a vector not screened

    void resize(std::size_t count);
    // Sets entry i from a code summary: screened when the error is finite and s = 0 or
    // 2⁻⁴⁰ ≤ s ≤ 2⁴⁰.
    void set(std::size_t i, const CodeSummary& summary);
};

// The numbers of every stored row.
ScreenNumbers stored_numbers(const RowCodes& codes);

// Probe codes, |c| ≤ limit (kCoarseProbes or kFineProbes), `depth` per row (zeros past the row's
// values), rows padded to a multiple of kProbeGroup with zero codes.
struct CodedProbes {
    std::size_t rows = 0;
    std::size_t depth = 0;
    int limit = kCoarseProbes;
    std::vector<std::int8_t> codes;
    std::vector<std::int32_t> sums;  // Σ codes of each row, for taking the bias off
    std::vector<CodeSummary> summaries;
    ScreenNumbers numbers;

    std::size_t padded_rows() const noexcept {
        return (rows + kProbeGroup - 1) / kProbeGroup * kProbeGroup;
    }
};

// Codes `rows` as probes with `depth` ≥ rows.cols codes per row (a multiple of 8), |c| ≤ limit.
void code_probes(MatrixView rows, std::size_t depth, int limit, CodedProbes& out);

// Stored rows [begin, end) packed for the kernel: panels of kPanelRows rows; in a panel, for each
// group of 4 columns, the 4 codes + 128 of each of its rows side by side (32 bytes). Rows past
// `end` up to a multiple of kKernelRows hold codes 0.
struct PackedCodes {
    std::size_t rows = 0;
    std::size_t depth = 0;
    std::vector<std::uint8_t> bytes;

    std::size_t padded_rows() const noexcept {
        return (rows + kKernelRows - 1) / kKernelRows * kKernelRows;
    }
};

void pack_codes(const RowCodes& codes, std::size_t begin, std::size_t end, PackedCodes& out);

// out[p · out_stride + c] = Σ_k probe (first + p) code k · stored row (begin + c) code k, exact,
// for p < kProbeGroup and c < packed.padded_rows(); first is a multiple of kProbeGroup.
void probe_products(const CodedProbes& probes, std::size_t first, const PackedCodes& packed,
                    std::int32_t* out, std::size_t out_stride) noexcept;

// The same for the stored rows from `from_row` on: the kernel steps holding no row at or after
// it are skipped and their entries of `out` left as they were.
void probe_products_from(const CodedProbes& probes, std::size_t first, const PackedCodes& packed,
                         std::size_t from_row, std::int32_t* out, std::size_t out_stride) noexcept;

// lower[c] = lower_estimate of the coded squared distance between a probe (2s_p, ‖p̂‖²) and the
// stored rows c < count, from their products; never above the exact coded squared distance.
void coded_squared_lower(float probe_double_scale, float probe_coded_norm,
                         const std::int32_t* products, const float* scale, const float* coded_norm,
                         std::size_t count, float* lower) noexcept;

// The bound a lower estimate must exceed to rule out a pair: fl(fl(fl(reach + e)² · (1 + 2⁻¹⁹)) +
// 2⁻¹²⁰).
inline float ruled_out_above(float reach, float error) noexcept {
    const float r = reach + error;
    return r * r * (1.0f + 0x1p-19f) + 0x1p-120f;
}

// Appends to `hits` every c in [begin, end) whose pair is not ruled out:
// lower[c] ≤ ruled_out_above(reach, error[c]).
void pairs_not_ruled_out(const float* lower, const float* error, float reach, std::size_t begin,
                         std::size_t end, std::vector<std::uint32_t>& hits);

// The same for pairs seen from both ends: c is a hit when lower[c] ≤ ruled_out_above(reach,
// error[c]) or lower[c] ≤ ruled_out_above(column_reach[c], probe_error).
void pairs_not_ruled_out_either(const float* lower, const float* error, float reach,
                                const float* column_reach, float probe_error, std::size_t begin,
                                std::size_t end, std::vector<std::uint32_t>& hits);

// The position of the smallest of values[begin, end) (the first of equals; begin when none is
// below +∞).
std::size_t position_of_smallest(const float* values, std::size_t begin, std::size_t end) noexcept;

// The reach of a probe with coding error `probe_error` for a limit U ≥ 0 on the measured half
// squared distance: ρ(U) + e_p rounded up; +∞ when the probe is not screened or U = +∞.
float probe_reach(const DistanceBounds& bounds, float limit, float probe_error) noexcept;

}  // namespace vk
