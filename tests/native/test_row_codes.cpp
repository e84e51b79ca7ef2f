// The distance screen's layer: 8-bit row codes, their integer products, and the bounds drawn
// from them, which must hold for the measured distance itself on every hard case.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "distance_bounds.hpp"
#include "distance_kernels.hpp"
#include "inner_products.hpp"
#include "row_codes.hpp"
#include "support.hpp"

namespace vk {
namespace {

// Checks the chain from float rows to distance bounds. RowCodes is built from a matrix, a query is
// coded either like a row or finely, products() gives integer dot products over a range of rows,
// and DistanceBounds turns those with the stored summaries into a lower and an upper limit on
// half_squared_distance. Each stage is tested alone against wider arithmetic, then the whole chain
// is run pair by pair. A query must be coded before products() takes it, and its summary and
// products must come from the same coding.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A fixed seed repeats the same matrix on each run with a given standard library, so a failing
// pair can be found again.
Matrix gaussian(std::size_t n, std::size_t d, unsigned seed, float spread = 1.0f,
                float offset = 0.0f) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, spread);
    Matrix m(n, d);
    for (std::size_t i = 0; i < n; ++i) {
        for (auto& v : m.row(i)) v = offset + normal(generator);
    }
    return m;
}

// Sets of rows on which a bound is easily wrong: each is checked pair by pair.
std::vector<Matrix> hard_sets() {
    std::vector<Matrix> sets;
    // The first two rows are equal, so their distance is exactly 0; the third is one float step
    // away from them.
    sets.push_back(testing::matrix({{1, 2, 3}, {1, 2, 3}, {1, 2, 3.0000002f}, {0, 0, 0}}));
    // Rows far from the origin that differ in the last bits, and one dominant column.
    Matrix offset = gaussian(12, 37, 1, 1e-3f, 1e4f);
    // Codes up to 127 need a step of about 23,600 to reach 3e6, so the neighbours near 1e4 round
    // to 0 and the coding error carries nearly all their size.
    offset.row(3)[5] = 3e6f;
    sets.push_back(std::move(offset));
    // Finite inputs whose distances overflow float: opposite rows differ by twice FLT_MAX, and
    // 1e38 is representable while its square is not.
    sets.push_back(testing::matrix(
        {{FLT_MAX, -FLT_MAX}, {-FLT_MAX, FLT_MAX}, {FLT_MAX, FLT_MAX}, {1e38f, 0}, {0, 0}}));
    // The other extreme: subnormal entries whose squares underflow to 0 in float, and 1e-20, whose
    // square is itself subnormal.
    sets.push_back(testing::matrix({{1e-45f, 0, 0},
                                    {0, 1e-44f, 2e-45f},
                                    {1e-39f, 1e-38f, 0},
                                    {0, 0, 0},
                                    {1e-20f, -1e-20f, 1e-20f}}));
    sets.push_back(testing::matrix({{0}, {1}, {-1}, {1e-30f}, {3.5f}, {3.5000002f}}));
    // The infinite entry minus itself is NaN, so even a row paired with itself has no usable
    // distance here.
    sets.push_back(testing::matrix({{kNaN, 1}, {kInf, 0}, {1, -kInf}, {1, 1}}));
    sets.push_back(gaussian(9, 17, 2));
    sets.push_back(gaussian(9, 385, 3, 100.0f));
    return sets;
}

// Euclidean length of what coding loses, x minus scale times code. With scale 0.1, codes {10, 3}
// and x {1.0, 0.33} the result is 0.03. The loop stops at x.size(), so padding codes play no part.
double exact_coding_error(std::span<const float> x, const CodeSummary& s,
                          std::span<const std::int8_t> codes) {
    long double sum = 0;
    for (std::size_t j = 0; j < x.size(); ++j) {
        const long double diff =
            static_cast<long double>(x[j]) - static_cast<long double>(s.scale) * codes[j];
        sum += diff * diff;
    }
    return static_cast<double>(std::sqrt(sum));
}

TEST(RowCodes, CodesAndTheirErrorBound) {
    for (const Matrix& set : hard_sets()) {
        const RowCodes codes(set.view());
        ASSERT_EQ(codes.rows(), set.rows());
        EXPECT_EQ(codes.stride() % kCodeBlock, 0u);
        for (std::size_t i = 0; i < set.rows(); ++i) {
            const auto row = set.row(i);
            const CodeSummary& s = codes.summary(i);
            const auto c = codes.codes(i);
            bool finite = true;
            for (float v : row) finite = finite && std::isfinite(v);
            if (!finite) {
                EXPECT_EQ(s.error, kInf);
                continue;
            }
            std::int64_t norm = 0;
            for (std::size_t j = 0; j < c.size(); ++j) {
                EXPECT_LE(std::abs(int{c[j]}), kCodeLimit);
                if (j >= row.size()) {
                    EXPECT_EQ(c[j], 0);
                }
                norm += std::int64_t{c[j]} * c[j];
            }
            EXPECT_EQ(norm, s.code_norm);
            const double exact = exact_coding_error(row, s, c);
            EXPECT_GE(static_cast<double>(s.error), exact) << "row " << i;
            // Tight: a bound of the rounding, not a loose estimate.
            EXPECT_LE(static_cast<double>(s.error), exact * (1 + 1e-6) + 1e-44) << "row " << i;
            // Coarser codes, as the probes take them, by the same rule.
            for (const int limit : {63, 31}) {
                std::vector<std::int8_t> coarse(row.size());
                const CodeSummary q = code_values(row, coarse, limit);
                std::int32_t coarse_norm = 0;
                for (const std::int8_t code : coarse) {
                    EXPECT_LE(std::abs(int{code}), limit);
                    coarse_norm += std::int32_t{code} * code;
                }
                EXPECT_EQ(coarse_norm, q.code_norm);
                const double coarse_exact = exact_coding_error(row, q, coarse);
                EXPECT_GE(static_cast<double>(q.error), coarse_exact) << "row " << i;
                EXPECT_LE(static_cast<double>(q.error), coarse_exact * (1 + 1e-6) + 1e-44);
            }
        }
    }
}

TEST(RowCodes, ProductsAreExactOnEveryKernelPath) {
    std::mt19937 generator(7);
    std::uniform_int_distribution<int> code(-127, 127);
    for (std::size_t d : {1u, 31u, 32u, 100u, 384u}) {
        Matrix rows(11, d);
        for (std::size_t i = 0; i < rows.rows(); ++i) {
            for (auto& v : rows.row(i)) v = static_cast<float>(code(generator));
        }
        rows.row(0)[0] = 127;  // extremes of the code range meet in the products
        rows.row(1)[0] = -127;
        const RowCodes codes(rows.view());
        CodedVector query;
        codes.code_row(0, query);
        std::vector<std::int32_t> out(rows.rows());
        codes.products(query, 0, rows.rows(), out.data());
        // A range starting at row 3 writes its first result to tail[0], and gives eight rows
        // instead of eleven, so results must not depend on where the range starts.
        std::vector<std::int32_t> tail(rows.rows() - 3);
        codes.products(query, 3, rows.rows(), tail.data());
        for (std::size_t i = 0; i < rows.rows(); ++i) {
            std::int64_t expected = 0;
            for (std::size_t j = 0; j < d; ++j) {
                expected += std::int64_t{codes.codes(i)[j]} * query.codes[j];
            }
            EXPECT_EQ(out[i], expected) << "d " << d << " row " << i;
            if (i >= 3) {
                EXPECT_EQ(tail[i - 3], expected);
            }
        }
    }
}

// lower ≤ measured ≤ upper for every pair, the measured value being the kernel's float, with
// the query coded as a row and coded finely.
void expect_bounds_hold(const Matrix& set, const RowCodes& codes, const DistanceBounds& bounds) {
    // Reused for each query, so coding must fully replace what the previous one left.
    CodedVector query;
    FineQuery fine;
    std::vector<std::int32_t> products(set.rows()), fine_products(set.rows());
    for (std::size_t q = 0; q < set.rows(); ++q) {
        codes.code_vector(set.row(q), query);
        codes.code_fine_query(set.row(q), fine);
        codes.products(query, 0, set.rows(), products.data());
        codes.products(fine, 0, set.rows(), fine_products.data());
        for (std::size_t i = 0; i < set.rows(); ++i) {
            // Half the squared distance: {1, 2, 3} against the origin gives 14 / 2 = 7. Each row
            // also meets itself, where the lower bound may not exceed 0.
            const double measured =
                half_squared_distance(set.row(i).data(), set.row(q).data(), set.cols());
            const auto& x = codes.summary(i);
            const double lower[] = {bounds.lower(x, query.summary, products[i]),
                                    bounds.lower(x, fine, fine_products[i])};
            const double upper[] = {bounds.upper(x, query.summary, products[i]),
                                    bounds.upper(x, fine, fine_products[i])};
            for (int k = 0; k < 2; ++k) {
                // NaN fails every ordered comparison, so the bounds must be fully open instead. An
                // infinite distance takes the normal path, which forces the upper bound to
                // infinity.
                if (std::isnan(measured)) {
                    EXPECT_EQ(lower[k], -INFINITY);
                    EXPECT_EQ(upper[k], INFINITY);
                    continue;
                }
                EXPECT_LE(lower[k], measured) << "pair " << i << ", " << q << (k ? " fine" : "");
                EXPECT_GE(upper[k], measured) << "pair " << i << ", " << q << (k ? " fine" : "");
            }
        }
    }
}

TEST(RowCodes, FineQueryProductsStayExactAtTheirLargest) {
    // Rows of equal values code to ±127 and so does a query to ±its limit: the largest products
    // the limit allows, near 2³¹ for the wider rows.
    for (std::size_t d : {5u, 384u, 600u, 5000u}) {
        Matrix rows(3, d);
        for (std::size_t j = 0; j < d; ++j) {
            rows.row(0)[j] = 2.0f;
            rows.row(1)[j] = -2.0f;
            rows.row(2)[j] = j % 2 ? 1.0f : -3.0f;
        }
        const RowCodes codes(rows.view());
        FineQuery fine;
        codes.code_fine_query(rows.row(0), fine);
        const int limit = fine_code_limit(d);
        EXPECT_EQ(fine.codes[0], limit);
        // The norm passes 4·10¹¹ at d = 600, beyond 32 bits but still exact in a double, so
        // equality is fair.
        EXPECT_EQ(fine.code_norm, static_cast<double>(limit) * limit * static_cast<double>(d));
        std::vector<std::int32_t> out(3);
        codes.products(fine, 0, 3, out.data());
        for (std::size_t i = 0; i < 3; ++i) {
            std::int64_t expected = 0;
            for (std::size_t j = 0; j < d; ++j) {
                expected += std::int64_t{codes.codes(i)[j]} * fine.codes[j];
            }
            EXPECT_EQ(out[i], expected) << "d " << d << " row " << i;
        }
        // With row codes of 127, passing 2·10⁹ yet fitting 32 bits puts the limit between 26,247
        // and 28,182 at d = 600, and between 3,150 and 3,381 at d = 5000. A needlessly small limit
        // fails here.
        EXPECT_GT(std::abs(std::int64_t{out[0]}), d >= 600 ? 2'000'000'000 : 0);
    }
}

TEST(DistanceBounds, HoldOnHardCases) {
    for (const Matrix& set : hard_sets()) {
        // Widths differ between sets, so each gets its own bounds object.
        expect_bounds_hold(set, RowCodes(set.view()), DistanceBounds(set.cols()));
    }
}

TEST(DistanceBounds, HoldAndScreenOnClusteredData) {
    // Clusters with near-copies: distances from 0 up, rows at every scale.
    std::mt19937 generator(11);
    std::normal_distribution<float> normal;
    const std::size_t d = 384;
    Matrix set(200, d);
    Matrix centres = gaussian(5, d, 12, 4.0f);
    for (std::size_t i = 0; i < set.rows(); ++i) {
        // Rows 0, 35, 70 and so on share a centre and this tiny spread, so they differ only in the
        // last bits.
        const float spread = i % 7 == 0 ? 1e-6f : 0.3f;
        for (std::size_t j = 0; j < d; ++j) {
            set.row(i)[j] = centres.row(i % 5)[j] + spread * normal(generator);
        }
    }
    const RowCodes codes(set.view());
    const DistanceBounds bounds(d);
    expect_bounds_hold(set, codes, bounds);
    // Useful as a screen: between clusters the bounds are within a few per cent, and a finely
    // coded query leaves about half the gap of one coded as a row.
    CodedVector query;
    FineQuery fine;
    std::vector<std::int32_t> products(set.rows()), fine_products(set.rows());
    codes.code_row(0, query);
    codes.code_fine_query(set.row(0), fine);
    EXPECT_LT(fine.error, 0.01f * codes.summary(0).error);
    codes.products(query, 0, set.rows(), products.data());
    codes.products(fine, 0, set.rows(), fine_products.data());
    // Steps of 5 from 1 stay in the second cluster while the query is in the first, so the
    // distances are large, around 384 · 32 / 2 = 6144, and a percentage of them is meaningful.
    for (std::size_t i = 1; i < set.rows(); i += 5) {
        const double measured = half_squared_distance(set.row(i).data(), set.row(0).data(), d);
        const auto& x = codes.summary(i);
        const double coarse_gap = measured - bounds.lower(x, query.summary, products[i]);
        EXPECT_LE(coarse_gap, 0.05 * measured);
        EXPECT_LE(bounds.upper(x, query.summary, products[i]), 1.05 * measured);
        // Fine coding shrinks only the query's error; the row's own 8-bit error remains, so the
        // gap narrows without closing.
        EXPECT_LE(measured - bounds.lower(x, fine, fine_products[i]), 0.6 * coarse_gap);
    }
}

TEST(DistanceBounds, UnchangedBelowHoldsAtTheTriangleEdge) {
    // A row x at distance r from a registered sample q, and a pick p at 2ρr from q: with x
    // between them (ρ = 1 puts x as far from p as from q, so rounding decides), beyond q, or off
    // the line. Whenever x's entry D_c(x, q) is at or below the limit drawn from D_c(q, p), the
    // pick must measure no nearer; and for ρ well above 1 the limit must let the entry pass.
    std::mt19937 generator(21);
    std::normal_distribution<float> normal;
    for (const std::size_t d : {1u, 3u, 17u, 384u}) {
        const DistanceBounds bounds(d);
        for (const float offset : {0.0f, 1e4f}) {
            for (const float scale : {1e-20f, 1.0f, 1e3f, 1e15f}) {
                std::size_t passed_far = 0, far = 0;
                for (const double ratio : {0.5, 0.999, 0.999999, 1.0, 1.000001, 1.001, 1.1, 3.0}) {
                    for (int trial = 0; trial < 12; ++trial) {
                        std::vector<float> q(d), u(d), x(d), p(d);
                        double norm = 0;
                        for (std::size_t j = 0; j < d; ++j) {
                            q[j] = offset + scale * normal(generator);
                            u[j] = normal(generator);
                            norm += double{u[j]} * u[j];
                        }
                        const double r = scale * (1 + trial % 4);
                        const double side = trial % 3 == 1 ? -1.0 : 1.0;
                        for (std::size_t j = 0; j < d; ++j) {
                            const double step = u[j] / std::sqrt(norm);
                            p[j] = static_cast<float>(q[j] + 2 * ratio * r * step);
                            x[j] = trial % 3 == 2
                                       ? q[j] + static_cast<float>(r * normal(generator) /
                                                                   std::sqrt(double(d)))
                                       : static_cast<float>(q[j] + side * r * step);
                        }
                        const float entry = half_squared_distance(x.data(), q.data(), d);
                        const float limit =
                            bounds.unchanged_below(half_squared_distance(q.data(), p.data(), d));
                        const bool passes = entry <= limit;
                        if (passes) {
                            EXPECT_GE(half_squared_distance(x.data(), p.data(), d), entry)
                                << "d " << d << " offset " << offset << " scale " << scale
                                << " ratio " << ratio << " trial " << trial;
                        }
                        if (ratio == 3.0 && trial % 3 == 0) {
                            ++far;
                            passed_far += passes;
                        }
                    }
                }
                // Where the coordinates resolve the distances, far picks pass their rows.
                if (offset == 0.0f || scale >= 1.0f) {
                    EXPECT_EQ(passed_far, far)
                        << "d " << d << " offset " << offset << " scale " << scale;
                }
            }
        }
    }
    // Nothing passes below a distance that is not finite, or too small to tell from rounding.
    const DistanceBounds bounds(384);
    for (const float distance : {kNaN, -kNaN, kInf, 0.0f, 1e-45f, -1.0f}) {
        EXPECT_EQ(bounds.unchanged_below(distance), -kInf) << distance;
    }
    EXPECT_GT(bounds.unchanged_below(FLT_MAX), 0.2f * FLT_MAX);
    EXPECT_LT(bounds.unchanged_below(FLT_MAX), 0.25f * FLT_MAX);
    EXPECT_LT(bounds.unchanged_below(8.0f), 2.0f);
    EXPECT_GT(bounds.unchanged_below(8.0f), 1.99f);
}

TEST(DistanceBounds, CodesTakeAQuarterOfTheRows) {
    const Matrix set = gaussian(100, 384, 5);
    const RowCodes codes(set.view());
    // The floats take 153,600 bytes and the limit is 46,080. Codes alone need 38,400, leaving
    // about 76 bytes a row for summaries and padding.
    EXPECT_LE(codes.bytes(), 0.3 * set.rows() * set.cols() * sizeof(float));
    EXPECT_EQ(codes.bytes(), RowCodes::bytes_for(set.rows(), set.cols()));
}

}  // namespace
}  // namespace vk
