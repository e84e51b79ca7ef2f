/*
 * Finds, for a group of probes, which stored rows could still lie within a distance limit, using
 * 8-bit codes instead of the full vectors. code_probes and pack_codes lay out the two sides,
 * probe_products multiplies them exactly in integers, and coded_squared_lower turns the products
 * into lower estimates of the squared distance. The pairs_not_ruled_out functions then compare
 * those estimates with a bound built from probe_reach and the coding errors, and append the
 * columns left to measure. Roundings are arranged to err towards keeping a pair, and a vector
 * outside the screened range carries an infinite error so that it is kept as well. The AVX2 and
 * plain paths must make the same decisions.
 */
#include "code_screen.hpp"

#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "simd.hpp"

namespace vk {
namespace {

// As a coding error or a reach, this makes the bound of the test infinite, so a pair with an
// ordinary estimate stays a hit.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// The smallest float at or above `value`.
float float_at_or_above(double value) {
    float rounded = static_cast<float>(value);
    // The cast rounds to nearest and may land below the value. The comparison is exact because
    // every float is also a double. For 1 + 2⁻³⁰ the cast gives 1.0f, which is too small, so the
    // bits 0x3f800000 become 0x3f800001, which is 1 + 2⁻²³.
    if (static_cast<double>(rounded) <
        value) {  // value ≥ 0: the next float up, +∞ past the largest
        rounded = std::bit_cast<float>(std::bit_cast<std::uint32_t>(rounded) + 1);
    }
    return rounded;
}

// A NaN scale fails every comparison here and a NaN error is not finite, so both count as not
// screened.
bool screened(const CodeSummary& summary) {
    const float s = summary.scale;
    return std::isfinite(summary.error) && (s == 0.0f || (s >= 0x1p-40f && s <= 0x1p40f));
}

// The products of one group of kProbeGroup probes with a packed block, in plain integers: the
// same sums as the vector kernel, which computes them exactly too.
void probe_products_generic(const std::int8_t* probes, std::size_t depth, const PackedCodes& packed,
                            std::size_t first_step, std::int32_t* out,
                            std::size_t out_stride) noexcept {
    // padded_rows() is a multiple of kKernelRows, so the number of panels is even and whole kernel
    // steps cover them.
    const std::size_t panels = packed.padded_rows() / kPanelRows;
    for (std::size_t p = 0; p < kProbeGroup; ++p) {
        const std::int8_t* probe = probes + p * depth;
        // first_step counts steps of 16 rows while this loop counts panels of 8, so step 3 begins
        // at panel 6, which is row 48.
        for (std::size_t panel = first_step * (kKernelRows / kPanelRows); panel < panels; ++panel) {
            const std::uint8_t* bytes = packed.bytes.data() + panel * depth * kPanelRows;
            std::int32_t sums[kPanelRows] = {};
            for (std::size_t group = 0; group < depth / 4; ++group) {
                for (std::size_t r = 0; r < kPanelRows; ++r) {
                    for (std::size_t k = 0; k < 4; ++k) {
                        // Must follow the byte layout that pack_codes writes: 32 bytes per group
                        // of 4 columns, and in them 4 bytes per row.
                        sums[r] += std::int32_t{bytes[group * 32 + r * 4 + k]} *
                                   std::int32_t{probe[group * 4 + k]};
                    }
                }
            }
            for (std::size_t r = 0; r < kPanelRows; ++r) {
                // Entries are overwritten, not added to, so the caller need not clear `out` first.
                out[p * out_stride + panel * kPanelRows + r] = sums[r];
            }
        }
    }
}

// Repeats four consecutive probe codes in all eight 32-bit lanes, so that each of the eight rows
// in a 32-byte group meets the same four codes. The copy through memcpy is there because probe
// codes have no 4-byte alignment.
__attribute__((target("avx2"))) inline __m256i broadcast(const std::int8_t* at) noexcept {
    std::int32_t word;
    std::memcpy(&word, at, sizeof word);
    return _mm256_set1_epi32(word);
}

// Four probes against two panels (16 stored rows) per step, each 32-bit lane the sum of one
// row's products: vpmaddubsw pairs products into 16 bits (no saturation, see the header); for
// coarse probes two such results add without overflow before vpmaddwd with ones widens them to
// 32 bits, for fine probes each is widened on its own.
template <bool kAddInSixteenBits>
__attribute__((target("avx2"))) void probe_products_avx2(const std::int8_t* probes,
                                                         std::size_t depth,
                                                         const PackedCodes& packed,
                                                         std::size_t first_step, std::int32_t* out,
                                                         std::size_t out_stride) noexcept {
    const std::size_t steps = packed.padded_rows() / kKernelRows;
    const std::size_t panel_bytes = depth * kPanelRows;
    // Multiplying by ones with vpmaddwd adds neighbouring 16-bit sums into 32-bit lanes without
    // changing their values.
    const __m256i ones = _mm256_set1_epi16(1);
    const std::int8_t* q0 = probes;
    const std::int8_t* q1 = probes + depth;
    const std::int8_t* q2 = probes + 2 * depth;
    const std::int8_t* q3 = probes + 3 * depth;
    for (std::size_t step = first_step; step < steps; ++step) {
        // One step takes two neighbouring panels: `low` holds the first 8 rows of the step and
        // `high` the next 8.
        const std::uint8_t* low = packed.bytes.data() + 2 * step * panel_bytes;
        const std::uint8_t* high = low + panel_bytes;
        __m256i acc[4][2];
        for (auto& row : acc) row[0] = row[1] = _mm256_setzero_si256();
        // Each pass reads 8 columns, that is two groups of 32 bytes per panel, hence the offset k
        // * 8. The depth must be a multiple of 8, or the last pass would read beyond the panel and
        // the probe's codes.
        for (std::size_t k = 0; k < depth; k += 8) {
            const __m256i l0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low + k * 8));
            const __m256i l1 =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(low + k * 8 + 32));
            const __m256i h0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + k * 8));
            const __m256i h1 =
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + k * 8 + 32));
            const std::int8_t* rows[4] = {q0 + k, q1 + k, q2 + k, q3 + k};
            for (std::size_t p = 0; p < 4; ++p) {
                const __m256i b0 = broadcast(rows[p]);
                const __m256i b1 = broadcast(rows[p] + 4);
                if constexpr (kAddInSixteenBits) {
                    // A lane here collects four products, at most 4 · 255 · 31 = 31,620. With
                    // codes up to 63 it could reach 64,260 and wrap, so this branch must not be
                    // used for fine probes.
                    const __m256i sum_low = _mm256_add_epi16(_mm256_maddubs_epi16(l0, b0),
                                                             _mm256_maddubs_epi16(l1, b1));
                    const __m256i sum_high = _mm256_add_epi16(_mm256_maddubs_epi16(h0, b0),
                                                              _mm256_maddubs_epi16(h1, b1));
                    acc[p][0] = _mm256_add_epi32(acc[p][0], _mm256_madd_epi16(sum_low, ones));
                    acc[p][1] = _mm256_add_epi32(acc[p][1], _mm256_madd_epi16(sum_high, ones));
                } else {
                    // Two products of fine codes already come close to the 16-bit limit, so each
                    // pair sum is widened before anything is added to it.
                    const __m256i low_sums =
                        _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(l0, b0), ones),
                                         _mm256_madd_epi16(_mm256_maddubs_epi16(l1, b1), ones));
                    const __m256i high_sums =
                        _mm256_add_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(h0, b0), ones),
                                         _mm256_madd_epi16(_mm256_maddubs_epi16(h1, b1), ones));
                    acc[p][0] = _mm256_add_epi32(acc[p][0], low_sums);
                    acc[p][1] = _mm256_add_epi32(acc[p][1], high_sums);
                }
            }
        }
        // The results of a probe go to its own row of `out`, so out_stride must be at least
        // padded_rows() or the rows of neighbouring probes would overlap.
        for (std::size_t p = 0; p < 4; ++p) {
            std::int32_t* row = out + p * out_stride + step * kKernelRows;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row), acc[p][0]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(row + 8), acc[p][1]);
        }
    }
}

}  // namespace

// Every entry starts as not screened, whatever the vectors held before, so an entry that is not
// set afterwards cannot rule out a pair.
void ScreenNumbers::resize(std::size_t count) {
    double_scale.assign(count, 0.0f);
    scale.assign(count, 0.0f);
    coded_norm.assign(count, 0.0f);
    error.assign(count, kInfinity);
}

void ScreenNumbers::set(std::size_t i, const CodeSummary& summary) {
    if (!screened(summary)) {
        // Zeros rather than the raw numbers keep the lower estimate from turning into NaN. A NaN
        // compares false with even an infinite bound, and the pair would then be dropped instead
        // of kept.
        double_scale[i] = scale[i] = coded_norm[i] = 0.0f;
        error[i] = kInfinity;
        return;
    }
    const double s = summary.scale;
    double_scale[i] = 2.0f * summary.scale;
    scale[i] = summary.scale;
    // The norm is worked out in double and narrowed at the end, because the margin in
    // lower_estimates allows for one single-precision rounding of it.
    coded_norm[i] = static_cast<float>(s * s * static_cast<double>(summary.code_norm));
    error[i] = summary.error;
}

// Entry i belongs to stored row i of the whole set, while the products of a packed block count
// from the block's first row. For a block that begins at row 64, the scales, norms and errors must
// be read from entry 64 on.
ScreenNumbers stored_numbers(const RowCodes& codes) {
    ScreenNumbers numbers;
    numbers.resize(codes.rows());
    for (std::size_t i = 0; i < codes.rows(); ++i) numbers.set(i, codes.summary(i));
    return numbers;
}

void code_probes(MatrixView rows, std::size_t depth, int limit, CodedProbes& out) {
    out.rows = rows.rows;
    out.depth = depth;
    out.limit = limit;
    // padded_rows() reads out.rows, so the row count has to be set before this. Five probes are
    // padded to eight.
    const std::size_t padded = out.padded_rows();
    // Assigning clears what an earlier use of `out` left behind. Padding probes get zero codes and
    // a zero sum, so their products come out as 0, and their numbers keep the infinite error set
    // by resize.
    out.codes.assign(padded * depth, 0);
    out.sums.assign(padded, 0);
    out.summaries.assign(padded, CodeSummary{});
    out.numbers.resize(padded);
    for (std::size_t i = 0; i < rows.rows; ++i) {
        const std::span<std::int8_t> codes(out.codes.data() + i * depth, depth);
        const CodeSummary summary = code_values(rows.row(i), codes, limit);
        out.summaries[i] = summary;
        out.numbers.set(i, summary);
        // The sum runs over the whole depth, as the kernels do, because the bias of 128 sits in
        // every stored column, padding included.
        std::int32_t sum = 0;
        for (const std::int8_t code : codes) sum += code;
        out.sums[i] = sum;
    }
}

void pack_codes(const RowCodes& codes, std::size_t begin, std::size_t end, PackedCodes& out) {
    // The depth of a packed block is the stride of the stored codes. Probes multiplied with it
    // must have been coded with the same depth, since the kernels compute panel offsets from the
    // probes' depth.
    const std::size_t depth = codes.stride();
    out.rows = end - begin;
    out.depth = depth;
    const std::size_t padded = out.padded_rows();
    // A byte of 128 stands for code 0, so padding rows give a product of 0 once the bias is off.
    // Bytes of 0 would act as codes of −128.
    out.bytes.assign(padded * depth, 128);
    for (std::size_t r = 0; r < out.rows; ++r) {
        const auto row = codes.codes(begin + r);
        std::uint8_t* panel = out.bytes.data() + (r / kPanelRows) * depth * kPanelRows;
        const std::size_t lane = r % kPanelRows;
        for (std::size_t group = 0; group < depth / 4; ++group) {
            for (std::size_t k = 0; k < 4; ++k) {
                // Row 13, column 6 goes to panel 1, lane 5, group 1, k = 2, which is byte 32 + 20
                // + 2 = 54 of that panel. A stored code of −3 becomes 125 there.
                panel[group * 32 + lane * 4 + k] =
                    static_cast<std::uint8_t>(std::int32_t{row[group * 4 + k]} + 128);
            }
        }
    }
}

// Fills the products for all packed rows by starting at row 0.
void probe_products(const CodedProbes& probes, std::size_t first, const PackedCodes& packed,
                    std::int32_t* out, std::size_t out_stride) noexcept {
    probe_products_from(probes, first, packed, 0, out, out_stride);
}

// Runs one kernel over a group of four probes and then removes the bias, so the products are exact
// whichever kernel ran. `first` + 4 must not exceed the padded probe count.
void probe_products_from(const CodedProbes& probes, std::size_t first, const PackedCodes& packed,
                         std::size_t from_row, std::int32_t* out, std::size_t out_stride) noexcept {
    // Decided at the first call and kept for the rest of the process; the initialisation of a
    // local static is thread-safe.
    static const bool avx2 = simd_allows_avx2();
    const std::int8_t* group = probes.codes.data() + first * probes.depth;
    // Rounded down to a whole step: from_row 37 gives step 2, so rows 32 to 36 are computed and
    // written too.
    const std::size_t first_step = from_row / kKernelRows;
    // The choice rests on the limit recorded by code_probes, so the codes must not exceed it.
    if (avx2 && probes.limit <= kCoarseProbes) {
        probe_products_avx2<true>(group, probes.depth, packed, first_step, out, out_stride);
    } else if (avx2) {
        probe_products_avx2<false>(group, probes.depth, packed, first_step, out, out_stride);
    } else {
        probe_products_generic(group, probes.depth, packed, first_step, out, out_stride);
    }
    // Take the bias off: Σ_k q_k (c_k + 128) − 128 Σ_k q_k.
    const std::size_t count = packed.padded_rows();
    for (std::size_t p = 0; p < kProbeGroup; ++p) {
        // With probe codes (2, −1) and stored codes (3, 5) the product is 1. The kernel sees bytes
        // 131 and 133 and gets 262 − 133 = 129, and taking off 128 · (2 − 1) leaves 1.
        const std::int32_t bias = 128 * probes.sums[first + p];
        std::int32_t* row = out + p * out_stride;
        // Starts at the same row as the kernel. Beginning earlier would subtract the bias from
        // entries the kernel left untouched.
        for (std::size_t c = first_step * kKernelRows; c < count; ++c) row[c] -= bias;
    }
}

namespace {

// Lanes of the test, lowered to AVX2 or to the baseline by the clone that runs.
typedef float Wide __attribute__((vector_size(32)));
// Comparing two Wide vectors gives one of these, with −1 in lanes where the comparison holds and 0
// elsewhere.
typedef std::int32_t WideMask __attribute__((vector_size(32)));
constexpr std::size_t kWide = 8;

// Helpers take and give vectors by reference: by value, the calling convention would change
// with the instruction set of the caller.
[[gnu::always_inline]] inline void load_wide(Wide& v, const float* at) noexcept {
    // Copying with memcpy allows any address, as the loops may begin at a column that is not
    // aligned to 32 bytes.
    std::memcpy(&v, at, sizeof v);
}

// ruled_out_above, lane by lane.
[[gnu::always_inline]] inline void ruled_out_above_wide(Wide& bound, const Wide& reach,
                                                        const Wide& error) noexcept {
    // Keeps the order of operations of the scalar ruled_out_above, so a column gets the same bound
    // in a full vector and in the tail loop.
    const Wide r = reach + error;
    bound = r * r * (1.0f + 0x1p-19f) + 0x1p-120f;
}

// A lane that holds has all bits set, so the OR of the lanes is nonzero as soon as one of them is
// a hit.
[[gnu::always_inline]] inline bool any_lane(const WideMask& mask) noexcept {
    std::int32_t any = 0;
    for (std::size_t l = 0; l < kWide; ++l) any |= mask[l];
    return any != 0;
}

// Tests eight columns at a time and the remainder one by one, appending hits in ascending order.
// For begin 3 and end 21 the vectors cover 3 to 10 and 11 to 18, and the tail loop takes 19 and
// 20.
[[gnu::always_inline]] inline void hits_one_end(const float* lower, const float* error, float reach,
                                                std::size_t begin, std::size_t end,
                                                std::vector<std::uint32_t>& hits) {
    std::size_t c = begin;
    // Adding a scalar to a zero vector spreads it over all lanes.
    const Wide reach_lanes = Wide{} + reach;
    for (; c + kWide <= end; c += kWide) {
        Wide value, error_lanes, bound;
        load_wide(value, lower + c);
        load_wide(error_lanes, error + c);
        ruled_out_above_wide(bound, reach_lanes, error_lanes);
        const WideMask hit = value <= bound;
        if (!any_lane(hit)) continue;
        for (std::size_t l = 0; l < kWide; ++l) {
            if (hit[l]) hits.push_back(static_cast<std::uint32_t>(c + l));
        }
    }
    for (; c < end; ++c) {
        if (lower[c] <= ruled_out_above(reach, error[c]))
            hits.push_back(static_cast<std::uint32_t>(c));
    }
}

// A pair is dropped when both ends rule it out. Each reach already includes the coding error of
// its own end, so the probe's reach is joined with the column's error, and the column's reach with
// the probe's error.
[[gnu::always_inline]] inline void hits_either_end(const float* lower, const float* error,
                                                   float reach, const float* column_reach,
                                                   float probe_error, std::size_t begin,
                                                   std::size_t end,
                                                   std::vector<std::uint32_t>& hits) {
    std::size_t c = begin;
    const Wide reach_lanes = Wide{} + reach;
    const Wide probe_error_lanes = Wide{} + probe_error;
    for (; c + kWide <= end; c += kWide) {
        Wide value, error_lanes, column_lanes, bound, column_bound;
        load_wide(value, lower + c);
        load_wide(error_lanes, error + c);
        load_wide(column_lanes, column_reach + c);
        ruled_out_above_wide(bound, reach_lanes, error_lanes);
        ruled_out_above_wide(column_bound, column_lanes, probe_error_lanes);
        const WideMask hit = (value <= bound) | (value <= column_bound);
        if (!any_lane(hit)) continue;
        for (std::size_t l = 0; l < kWide; ++l) {
            if (hit[l]) hits.push_back(static_cast<std::uint32_t>(c + l));
        }
    }
    for (; c < end; ++c) {
        if (lower[c] <= ruled_out_above(reach, error[c]) ||
            lower[c] <= ruled_out_above(column_reach[c], probe_error)) {
            hits.push_back(static_cast<std::uint32_t>(c));
        }
    }
}

// Take probe codes (4, 0) with scale 0.5 and stored codes (8, 4) with scale 0.25, that is (2, 0)
// and (2, 1). The norms are 4 and 5, the product is 32, and 9 − 1 · 0.25 · 32 = 1 is the squared
// distance. The result is 1 − 9 · 2⁻¹⁹, slightly below it.
[[gnu::always_inline]] inline void lower_estimates(float probe_double_scale, float probe_coded_norm,
                                                   const std::int32_t* products, const float* scale,
                                                   const float* coded_norm, std::size_t count,
                                                   float* lower) noexcept {
    for (std::size_t c = 0; c < count; ++c) {
        const float sum = probe_coded_norm + coded_norm[c];
        const float cross = (probe_double_scale * scale[c]) * static_cast<float>(products[c]);
        // The margin follows the sum of the norms, not the difference, because the rounding errors
        // keep that size even when the two terms nearly cancel. For close vectors the result may
        // be negative, which simply makes the pair a hit, as the bound is positive.
        lower[c] = (sum - cross) - 0x1p-19f * sum;
    }
}

// The tests with AVX2 intrinsics: the same operations lane by lane, and the hits of eight lanes
// taken from one mask.
__attribute__((target("avx2"))) inline __m256 ruled_out_above_avx2(__m256 reach,
                                                                   __m256 error) noexcept {
    // Separate multiplications and additions, grouped as in ruled_out_above, give the same
    // roundings as the scalar tail.
    const __m256 r = _mm256_add_ps(reach, error);
    return _mm256_add_ps(_mm256_mul_ps(_mm256_mul_ps(r, r), _mm256_set1_ps(1.0f + 0x1p-19f)),
                         _mm256_set1_ps(0x1p-120f));
}

// Bit l of the mask stands for column c + l. With c = 16 and mask 0b10100 this appends 18 and then
// 20.
__attribute__((target("avx2"))) inline void append_lanes(unsigned mask, std::size_t c,
                                                         std::vector<std::uint32_t>& hits) {
    while (mask != 0) {
        hits.push_back(static_cast<std::uint32_t>(c + static_cast<unsigned>(__builtin_ctz(mask))));
        // Clears the lowest set bit, so the loop runs once per hit and not at all for an empty
        // mask.
        mask &= mask - 1;
    }
}

__attribute__((target("avx2"))) void hits_one_end_avx2(const float* lower, const float* error,
                                                       float reach, std::size_t begin,
                                                       std::size_t end,
                                                       std::vector<std::uint32_t>& hits) {
    std::size_t c = begin;
    const __m256 reach_lanes = _mm256_set1_ps(reach);
    for (; c + kWide <= end; c += kWide) {
        const __m256 bound = ruled_out_above_avx2(reach_lanes, _mm256_loadu_ps(error + c));
        // The ordered comparison is false for NaN, just as <= is in the tail loop below.
        const __m256 hit = _mm256_cmp_ps(_mm256_loadu_ps(lower + c), bound, _CMP_LE_OQ);
        append_lanes(static_cast<unsigned>(_mm256_movemask_ps(hit)), c, hits);
    }
    for (; c < end; ++c) {
        if (lower[c] <= ruled_out_above(reach, error[c]))
            hits.push_back(static_cast<std::uint32_t>(c));
    }
}
// Builds the shared vector loop for the baseline instruction set.
void hits_one_end_generic(const float* lower, const float* error, float reach, std::size_t begin,
                          std::size_t end, std::vector<std::uint32_t>& hits) {
    hits_one_end(lower, error, reach, begin, end, hits);
}
__attribute__((target("avx2"))) void hits_either_end_avx2(const float* lower, const float* error,
                                                          float reach, const float* column_reach,
                                                          float probe_error, std::size_t begin,
                                                          std::size_t end,
                                                          std::vector<std::uint32_t>& hits) {
    std::size_t c = begin;
    const __m256 reach_lanes = _mm256_set1_ps(reach);
    const __m256 probe_error_lanes = _mm256_set1_ps(probe_error);
    for (; c + kWide <= end; c += kWide) {
        const __m256 value = _mm256_loadu_ps(lower + c);
        const __m256 bound = ruled_out_above_avx2(reach_lanes, _mm256_loadu_ps(error + c));
        const __m256 column_bound =
            ruled_out_above_avx2(_mm256_loadu_ps(column_reach + c), probe_error_lanes);
        // Either comparison is enough to keep the column, and joining them in one mask appends a
        // column that passes both just once.
        const __m256 hit = _mm256_or_ps(_mm256_cmp_ps(value, bound, _CMP_LE_OQ),
                                        _mm256_cmp_ps(value, column_bound, _CMP_LE_OQ));
        append_lanes(static_cast<unsigned>(_mm256_movemask_ps(hit)), c, hits);
    }
    for (; c < end; ++c) {
        if (lower[c] <= ruled_out_above(reach, error[c]) ||
            lower[c] <= ruled_out_above(column_reach[c], probe_error)) {
            hits.push_back(static_cast<std::uint32_t>(c));
        }
    }
}
void hits_either_end_generic(const float* lower, const float* error, float reach,
                             const float* column_reach, float probe_error, std::size_t begin,
                             std::size_t end, std::vector<std::uint32_t>& hits) {
    hits_either_end(lower, error, reach, column_reach, probe_error, begin, end, hits);
}
// The loop is inlined into this function, so the compiler may use AVX2 for it. The arithmetic is
// the same for each entry as in the generic build.
__attribute__((target("avx2"))) void lower_estimates_avx2(
    float probe_double_scale, float probe_coded_norm, const std::int32_t* products,
    const float* scale, const float* coded_norm, std::size_t count, float* lower) noexcept {
    lower_estimates(probe_double_scale, probe_coded_norm, products, scale, coded_norm, count,
                    lower);
}
void lower_estimates_generic(float probe_double_scale, float probe_coded_norm,
                             const std::int32_t* products, const float* scale,
                             const float* coded_norm, std::size_t count, float* lower) noexcept {
    lower_estimates(probe_double_scale, probe_coded_norm, products, scale, coded_norm, count,
                    lower);
}

}  // namespace

// Hits are added behind what the vector already holds, so a caller who wants a fresh list has to
// clear it. The positions index `lower` and `error` directly and are not relative to `begin`.
void pairs_not_ruled_out(const float* lower, const float* error, float reach, std::size_t begin,
                         std::size_t end, std::vector<std::uint32_t>& hits) {
    static const bool avx2 = simd_allows_avx2();
    (avx2 ? hits_one_end_avx2 : hits_one_end_generic)(lower, error, reach, begin, end, hits);
}

void pairs_not_ruled_out_either(const float* lower, const float* error, float reach,
                                const float* column_reach, float probe_error, std::size_t begin,
                                std::size_t end, std::vector<std::uint32_t>& hits) {
    static const bool avx2 = simd_allows_avx2();
    (avx2 ? hits_either_end_avx2 : hits_either_end_generic)(lower, error, reach, column_reach,
                                                            probe_error, begin, end, hits);
}

// The first pass finds the smallest value without tracking positions, which keeps the loop simple
// to vectorise, and the second finds where it first occurs. For the values 3, 1, 1 from position 0
// the result is 1.
std::size_t position_of_smallest(const float* values, std::size_t begin, std::size_t end) noexcept {
    float smallest = kInfinity;
    for (std::size_t c = begin; c < end; ++c)
        smallest = values[c] < smallest ? values[c] : smallest;
    for (std::size_t c = begin; c < end; ++c) {
        if (values[c] == smallest) return c;
    }
    // Reached when the range is empty or holds nothing but NaN.
    return begin;
}

// Entry c of products, scale and coded_norm must describe the same stored row. `count` may be any
// number, as the loop has no block size.
void coded_squared_lower(float probe_double_scale, float probe_coded_norm,
                         const std::int32_t* products, const float* scale, const float* coded_norm,
                         std::size_t count, float* lower) noexcept {
    static const bool avx2 = simd_allows_avx2();
    (avx2 ? lower_estimates_avx2 : lower_estimates_generic)(
        probe_double_scale, probe_coded_norm, products, scale, coded_norm, count, lower);
}

float probe_reach(const DistanceBounds& bounds, float limit, float probe_error) noexcept {
    // Written as negated comparisons so that a NaN limit or error also ends here. An infinite
    // reach makes the bound infinite, which keeps the pairs.
    if (!(limit < kInfinity) || !(probe_error < kInfinity)) return kInfinity;
    // Very small limits, 0 among them, take the double-precision path below, because the rounding
    // argument for single precision needs normal values throughout.
    if (limit >= 0x1p-100f) {
        // In single precision (u = 2⁻²⁴), every value normal: t = fl(U + tiny_f) ≥ (U + tiny)(1 −
        // u), q = fl(t · c) ≥ t (1/lower_factor)(1 − u) (c ≥ 1/lower_factor), r = fl(√q) ≥ √q (1 −
        // u), so ρ(U) = √((U + tiny)/lower_factor) ≤ r / (1 − u)² ≤ r (1 + 2.1u). The result
        // fl(fl(r + e_p) · (1 + 2⁻²¹)) ≥ (r + e_p)(1 − u)² (1 + 8u) ≥ r (1 + 2.1u) + e_p. Overflow
        // gives +∞, which rules nothing out.
        const float root = std::sqrt((limit + bounds.tiny_float()) * bounds.separating_scale());
        return (root + probe_error) * (1.0f + 0x1p-21f);
    }
    const double rho = bounds.separating_distance(static_cast<double>(limit));
    // The factor covers the roundings of the double operations, and the narrowing goes upwards. A
    // reach rounded to nearest could come out too short and rule out a pair that lies within the
    // limit.
    return float_at_or_above((rho + static_cast<double>(probe_error)) * (1.0 + 0x1p-50));
}

}  // namespace vk
