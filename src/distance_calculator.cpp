/*
 * Measures half squared Euclidean distances from one vector to the rows of a matrix, and lowers a
 * running minimum per row as new rows are picked. The constructor may also build compact codes of
 * the rows. With them, lower_min_distances works in blocks: integer products of the codes give
 * lower bounds, the bounds mark survivors, and only survivors are measured from the full floats. A
 * row is skipped only when its bound shows that measuring could not lower its entry. The running
 * minimum belongs to the caller.
 */
#include "distance_calculator.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cfloat>
#include <limits>
#include <string>
#include <utility>

#include "distance_bounds.hpp"
#include "distance_kernels.hpp"
#include "failure.hpp"
#include "simd.hpp"

namespace vk {
namespace {

// Rows taken at a time by the measuring and screening loops: their distances, products and
// entries stay in the first-level cache.
constexpr std::size_t kRowBlock = 512;

std::string shape(std::size_t rows, std::size_t cols) {
    return std::to_string(rows) + " x " + std::to_string(cols);
}

// out[i] = D(row i, vector) for every row, directly.
void measure_all(const Matrix& rows, const float* vector, float* out) {
    squared_distances(vector, 1, rows.data(), rows.rows(), rows.cols(), out, 0);
    // The kernel writes plain squared distances; halving them here gives the D that the bounds are
    // proved for.
    for (std::size_t i = 0; i < rows.rows(); ++i) out[i] *= 0.5f;
}

// Asks for every cache line of `row` ahead of its use.
void prefetch_row(std::span<const float> row) {
    // 64 bytes hold 16 floats, so a row of 40 values is requested at offsets 0, 16 and 32.
    constexpr std::size_t kLine = 64 / sizeof(float);
    for (std::size_t j = 0; j < row.size(); j += kLine) __builtin_prefetch(row.data() + j);
}

// survivors[r] = whether row r may come nearer than min_distances[r]: all but the rows whose
// lower bound shows that their measured distance is not below their entry.
[[gnu::always_inline]] inline void mark_survivors_body(
    const DistanceBounds& bounds, const CodeSummary* rows, const FineQuery& query,
    const std::int32_t* products, const float* min_distances, std::size_t count,
    unsigned char* survivors) {
    for (std::size_t r = 0; r < count; ++r) {
        // The negated ≥ is not the same as <: a NaN entry makes the comparison false, so the row
        // is measured. A bound equal to the entry skips the row, since only a strictly smaller
        // distance would change it.
        survivors[r] = !(bounds.lower(rows[r], query, products[r]) >= min_distances[r]);
    }
}

// The same, four rows at a time: every lane computes DistanceBounds::lower with its operations
// in its order (no fused multiply-adds), so the bound and its proof are the same.
__attribute__((target("avx2"))) void mark_survivors_avx2(
    const DistanceBounds& bounds, const CodeSummary* rows, const FineQuery& query,
    const std::int32_t* products, const float* min_distances, std::size_t count,
    unsigned char* survivors) {
    const double sq = query.scale;
    // (2 s_x) · s_q = s_x · (2 s_q) exactly: doubling is exact.
    const __m256d two_sq = _mm256_set1_pd(2.0 * sq);
    // This term and the query error depend on the query alone, so they are computed once for the
    // whole block.
    const __m256d t3 = _mm256_set1_pd((sq * sq) * query.code_norm);
    const __m256d query_error = _mm256_set1_pd(static_cast<double>(query.error));
    const __m256d zero = _mm256_setzero_pd();
    const __m256d largest = _mm256_set1_pd(DBL_MAX);
    const __m256d minus_infinity = _mm256_set1_pd(-std::numeric_limits<double>::infinity());
    std::size_t r = 0;
    for (; r + 4 <= count; r += 4) {
        const CodeSummary* x = rows + r;
        // The set intrinsics take the highest lane first. Listing x[3] to x[0] puts row r in lane
        // 0, in step with the products and entries loaded from memory and with the mask bits
        // below.
        const __m256d sx = _mm256_set_pd(x[3].scale, x[2].scale, x[1].scale, x[0].scale);
        const __m256d ex = _mm256_set_pd(x[3].error, x[2].error, x[1].error, x[0].error);
        const __m256d nx = _mm256_cvtepi32_pd(
            _mm_set_epi32(x[3].code_norm, x[2].code_norm, x[1].code_norm, x[0].code_norm));
        const __m256d t =
            _mm256_cvtepi32_pd(_mm_loadu_si128(reinterpret_cast<const __m128i*>(products + r)));
        const __m256d t1 = _mm256_mul_pd(_mm256_mul_pd(sx, sx), nx);
        const __m256d t2 = _mm256_mul_pd(_mm256_mul_pd(sx, two_sq), t);
        const __m256d square = _mm256_add_pd(_mm256_sub_pd(t1, t2), t3);
        const __m256d error = _mm256_mul_pd(_mm256_set1_pd(0x1p-49), _mm256_add_pd(t1, t3));
        // For nearly equal codes the square minus its error can fall below zero; the clamp keeps
        // the square root from giving NaN.
        const __m256d root =
            _mm256_mul_pd(_mm256_sqrt_pd(_mm256_max_pd(_mm256_sub_pd(square, error), zero)),
                          _mm256_set1_pd(1.0 - 0x1p-50));
        const __m256d errors =
            _mm256_mul_pd(_mm256_add_pd(ex, query_error), _mm256_set1_pd(1.0 + 0x1p-50));
        const __m256d reach = _mm256_sub_pd(root, errors);
        const __m256d bound = _mm256_sub_pd(
            _mm256_mul_pd(_mm256_mul_pd(reach, reach), _mm256_set1_pd(bounds.lower_factor())),
            _mm256_set1_pd(bounds.tiny()));
        // Squaring would hide a negative reach: root 2 and errors 5 give −3, whose square would
        // yield a bound near 4.5. Such lanes take 0 instead.
        __m256d lower = _mm256_blendv_pd(zero, bound, _mm256_cmp_pd(reach, zero, _CMP_GT_OQ));
        // Infinite errors fail this comparison, and NaN does too because it is ordered. The lane
        // then gets minus infinity, so the row is measured unless its entry is itself minus
        // infinity.
        lower = _mm256_blendv_pd(minus_infinity, lower, _mm256_cmp_pd(errors, largest, _CMP_LE_OQ));
        const __m256d entries = _mm256_cvtps_pd(_mm_loadu_ps(min_distances + r));
        // Survivor: not (lower ≥ entry), NaN never being ≥.
        const int skipped = _mm256_movemask_pd(_mm256_cmp_pd(lower, entries, _CMP_GE_OQ));
        // Bit k of the mask belongs to row r + k: a mask of 0101 in binary gives survivors 0, 1,
        // 0, 1.
        for (int lane = 0; lane < 4; ++lane) survivors[r + lane] = !((skipped >> lane) & 1);
    }
    // The last zero to three rows take the scalar path: with a count of 10, rows 8 and 9.
    mark_survivors_body(bounds, rows + r, query, products + r, min_distances + r, count - r,
                        survivors + r);
}

// Carries no target attribute, so the inlined body is built here for the baseline instruction set,
// and it has an address to choose at run time.
void mark_survivors_generic(const DistanceBounds& bounds, const CodeSummary* rows,
                            const FineQuery& query, const std::int32_t* products,
                            const float* min_distances, std::size_t count,
                            unsigned char* survivors) {
    mark_survivors_body(bounds, rows, query, products, min_distances, count, survivors);
}

// Which kernel runs changes only the speed: the bounds are sound on either.
void mark_survivors(const DistanceBounds& bounds, const CodeSummary* rows, const FineQuery& query,
                    const std::int32_t* products, const float* min_distances, std::size_t count,
                    unsigned char* survivors) {
    // Decided on the first call and kept for the life of the process.
    static const bool avx2 = simd_allows_avx2();
    (avx2 ? mark_survivors_avx2 : mark_survivors_generic)(bounds, rows, query, products,
                                                          min_distances, count, survivors);
}

}  // namespace

DistanceCalculator::DistanceCalculator(RowList rows, ScreenSettings screen)
    : DistanceCalculator(matrix_of_rows(std::move(rows)), screen) {}

DistanceCalculator::DistanceCalculator(Matrix embeddings, ScreenSettings screen)
    : embeddings_(std::move(embeddings)) {
    // Reads the member, because the parameter has already been moved from.
    if (screen.applies_to(dimensions())) codes_ = RowCodes(embeddings_.view());
}

void DistanceCalculator::check_index(std::uint64_t index) const {
    if (index >= size()) fail_index_out_of_range(size(), index);
}

std::vector<float> DistanceCalculator::distances_from_sample(std::uint64_t index) const {
    check_index(index);
    std::vector<float> out(size());
    distances_from_sample(index, out);
    return out;
}

// The caller provides room for size() floats in `out`.
void DistanceCalculator::distances_from_sample(std::uint64_t index, std::span<float> out) const {
    check_index(index);
    measure_all(embeddings_, embeddings_.row(index).data(), out.data());
}

void DistanceCalculator::check_query_width(std::size_t width) const {
    if (width != dimensions()) {
        // The query is reported as a column: 5 values against 10 rows of 4 give "10 x 4 and 5 x
        // 1".
        fail("the operands are not compatible for matrix multiplication: " +
             shape(size(), dimensions()) + " and " + shape(width, 1));
    }
}

std::vector<float> DistanceCalculator::distances_to_query(std::span<const float> query) const {
    check_query_width(query.size());
    std::vector<float> out(size());
    measure_all(embeddings_, query.data(), out.data());
    return out;
}

// Expects one entry per row in `min_distances` and returns how many rows were measured, which is
// all of them without screening.
std::size_t DistanceCalculator::lower_min_distances(std::uint64_t index,
                                                    std::span<float> min_distances) const {
    check_index(index);
    const std::size_t n = size();
    const std::size_t d = dimensions();
    const float* pick = embeddings_.row(index).data();
    float distances[kRowBlock];
    if (!screened()) {
        for (std::size_t begin = 0; begin < n; begin += kRowBlock) {
            // The last block may be short: 1200 rows run as 512, 512 and 176.
            const std::size_t count = std::min(kRowBlock, n - begin);
            squared_distances(pick, 1, embeddings_.row(begin).data(), count, d, distances, 0);
            for (std::size_t r = 0; r < count; ++r) {
                const float distance = 0.5f * distances[r];
                // The strict comparison leaves the entry alone when the distance is equal or NaN.
                if (min_distances[begin + r] > distance) min_distances[begin + r] = distance;
            }
        }
        return n;
    }
    // The pick coded finely: the bounds then lose about one row's coding error, not two.
    FineQuery query;
    codes_.code_fine_query(embeddings_.row(index), query);
    const DistanceBounds bounds(d);
    std::int32_t products[kRowBlock];
    unsigned char survivors[kRowBlock];
    std::uint16_t offsets[kRowBlock];
    std::size_t measured = 0;
    for (std::size_t begin = 0; begin < n; begin += kRowBlock) {
        const std::size_t count = std::min(kRowBlock, n - begin);
        codes_.products(query, begin, begin + count, products);
        // Marks for the whole block are made before any of its entries change. They stay valid
        // because measuring a row touches only that row's own entry.
        mark_survivors(bounds, &codes_.summary(begin), query, products,
                       min_distances.data() + begin, count, survivors);
        std::size_t found = 0;
        for (std::size_t r = 0; r < count; ++r) {
            // Packs the survivors without a branch: the offset is always written, but `found`
            // moves on only for a survivor, so the next row overwrites a skipped one. Survivors 1,
            // 0, 1, 1 leave offsets 0, 2, 3 and `found` at 3.
            offsets[found] = static_cast<std::uint16_t>(r);
            found += survivors[r];
        }
        // The survivors lie scattered: each row is fetched while the one before is measured.
        if (found > 0) prefetch_row(embeddings_.row(begin + offsets[0]));
        for (std::size_t k = 0; k < found; ++k) {
            if (k + 1 < found) prefetch_row(embeddings_.row(begin + offsets[k + 1]));
            const std::size_t i = begin + offsets[k];
            const float distance = half_squared_distance(embeddings_.row(i).data(), pick, d);
            if (min_distances[i] > distance) min_distances[i] = distance;
        }
        measured += found;
    }
    return measured;
}

}  // namespace vk
