// The reducer's stages one by one: counts, normalisation, distance kernels, neighbour search,
// pair sampling and the optimiser's pieces.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <set>
#include <stdexcept>
#include <vector>

#include "distance_kernels.hpp"
#include "inner_products.hpp"
#include "reducer/copies.hpp"
#include "reducer/nearest_keys.hpp"
#include "reducer/neighbors.hpp"
#include "reducer/normalization.hpp"
#include "reducer/optimization.hpp"
#include "reducer/pairs.hpp"
#include "reducer/parallel.hpp"
#include "reducer/probe_policy.hpp"
#include "reducer/random.hpp"
#include "reducer/search_refine.hpp"
#include "reducer/settings.hpp"

namespace vk::reducer {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

Matrix matrix(std::size_t rows, std::size_t cols, std::vector<float> values) {
    return Matrix(rows, cols, std::move(values));
}

Matrix random_rows(std::size_t rows, std::size_t cols, std::uint64_t seed) {
    Random random(seed);
    Matrix x(rows, cols);
    for (std::size_t v = 0; v < rows * cols; ++v) x.data()[v] = random.standard_normal();
    return x;
}

// ---------------------------------------------------------------------------------------------
// Counts

struct CountsCase {
    std::size_t rows;
    PairCounts expected;  // k, m, f, s, k′
};

TEST(ReducerCounts, FollowTheTableForTheEmbeddingSettings) {
    const CountsCase cases[] = {
        {2, {1, 1, 2, 1, 1}},           {7, {3, 2, 6, 6, 3}},
        {13, {6, 3, 12, 12, 6}},        {14, {10, 5, 20, 13, 10}},
        {10000, {10, 5, 20, 60, 10}},   {10001, {10, 5, 20, 60, 10}},
        {20000, {15, 8, 30, 65, 15}},   {70000, {23, 12, 46, 73, 23}},
        {100000, {25, 13, 50, 75, 25}}, {1000000, {40, 20, 80, 90, 40}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pair_counts(c.rows, embedding_settings(c.rows)), c.expected) << c.rows << " rows";
    }
}

TEST(ReducerCounts, NeighbourPairsAndCandidatesAreCappedByTheOtherRows) {
    ReducerSettings settings;
    settings.neighbor_override = 9;
    EXPECT_EQ(pair_counts(5, settings), (PairCounts{9, 5, 18, 4, 4}));
    EXPECT_FALSE(embedding_settings(14).neighbor_override.has_value());
    EXPECT_EQ(embedding_settings(2).neighbor_override, 1u);
}

// ---------------------------------------------------------------------------------------------
// Normalisation

struct NormalizationCase {
    const char* name;
    std::size_t rows;
    std::size_t cols;
    std::vector<float> input;
    std::vector<float> expected;
};

TEST(ReducerNormalization, ShiftsByTheMinimumDividesByTheMaximumAndCentresColumns) {
    const NormalizationCase cases[] = {
        // m = 1, M = 5: (x − 1) / 5 = [0, .2; .4, .8], column means .2 and .5.
        {"global extremes",
         2,
         2,
         {1, 2, 3, 5},
         {0.0f - 0.2f, 0.2f - 0.5f, 0.4f - 0.2f, 0.8f - 0.5f}},
        // One minimum and maximum for all columns: the narrow column stays narrow.
        {"no standardising", 2, 2, {0, 100, 1, 200}, {-0.0025f, -0.25f, 0.0025f, 0.25f}},
        // M = 0: divided by the range 4 instead.
        {"largest entry zero", 2, 2, {-4, 0, -2, -1}, {-0.25f, 0.125f, 0.25f, -0.125f}},
        // −0 is the largest entry in total order and counts as 0.
        {"largest entry minus zero", 2, 1, {-0.0f, -2}, {0.5f, -0.5f}},
        // M = m = 0: no division at all.
        {"all zero", 2, 2, {0, 0, 0, 0}, {0, 0, 0, 0}},
        // Negative M divides as it is (the sign does not change any distance).
        {"all negative", 2, 1, {-3, -1}, {1.0f, -1.0f}},
    };
    for (const auto& c : cases) {
        const Matrix input = matrix(c.rows, c.cols, c.input);
        auto result = normalized_copy(input.view());
        ASSERT_TRUE(std::holds_alternative<Matrix>(result)) << c.name;
        const Matrix& x = std::get<Matrix>(result);
        ASSERT_EQ(x.rows(), c.rows);
        ASSERT_EQ(x.cols(), c.cols);
        for (std::size_t v = 0; v < c.expected.size(); ++v) {
            EXPECT_NEAR(x.data()[v], c.expected[v], 1e-6f) << c.name << " entry " << v;
        }
    }
}

TEST(ReducerNormalization, NoEntriesIsTheEmptyArrayError) {
    const float unused = 0.0f;
    auto result = normalized_copy(MatrixView{&unused, 3, 0});
    ASSERT_TRUE(std::holds_alternative<ReducerError>(result));
    EXPECT_EQ(std::get<ReducerError>(result).message,
              "Failed to compute min or max of X: the array is empty");
}

// ---------------------------------------------------------------------------------------------
// Distance kernels

double reference_squared_distance(const float* a, const float* b, std::size_t d) {
    double sum = 0.0;
    for (std::size_t c = 0; c < d; ++c) sum += (double(a[c]) - b[c]) * (double(a[c]) - b[c]);
    return sum;
}

TEST(ReducerDistance, KernelsAgreeBitForBitAndMatchTheDefinition) {
    for (const std::size_t d : {1u, 15u, 16u, 17u, 100u, 784u}) {
        const Matrix x = random_rows(9, d, d);
        std::vector<float> block(9 * 9);
        squared_distances(x.data(), 9, x.data(), 9, d, block.data(), 9);
        // One row against others where they lie, in any order and any number of them.
        std::vector<const float*> others;
        for (std::size_t j = 0; j < 9; ++j) others.push_back(x.row((j * 4) % 9).data());
        for (std::size_t count = 0; count <= 9; ++count) {
            std::vector<float> to_rows(count);
            squared_distances_to_rows(x.row(2).data(), others.data(), count, d, to_rows.data());
            for (std::size_t m = 0; m < count; ++m) {
                EXPECT_EQ(to_rows[m], block[2 * 9 + (m * 4) % 9]) << "d " << d << ", " << count;
            }
        }
        for (std::size_t i = 0; i < 9; ++i) {
            for (std::size_t j = 0; j < 9; ++j) {
                const float single = squared_distance(x.row(i).data(), x.row(j).data(), d);
                EXPECT_EQ(block[i * 9 + j], single) << "d " << d << " (" << i << ", " << j << ")";
                EXPECT_EQ(single, squared_distance(x.row(j).data(), x.row(i).data(), d));
                const double expected =
                    reference_squared_distance(x.row(i).data(), x.row(j).data(), d);
                EXPECT_NEAR(single, expected, 1e-5 * expected + 1e-30) << "d " << d;
            }
        }
    }
}

// The search's product kernel: every real entry is the inner product within the rounding of
// its d products and sums; padded rows give 0. Widths cover partial panels on either side and
// more than one depth block (256 elements).
TEST(ReducerInnerProducts, MatchTheDefinitionWithPartialPanelsAndDeepRows) {
    struct Shape {
        std::size_t queries, members, d;
    };
    for (const Shape shape : {Shape{1, 1, 1}, Shape{6, 16, 256}, Shape{7, 17, 3},
                              Shape{13, 33, 300}, Shape{5, 40, 784}}) {
        const Matrix a = random_rows(shape.queries, shape.d, 1 + shape.d);
        const Matrix b = random_rows(shape.members, shape.d, 2 + shape.d);
        PackedRows queries, members;
        pack_rows(a.data(), shape.queries, shape.d, kQueryPanel, queries);
        pack_rows(b.data(), shape.members, shape.d, kMemberPanel, members);
        std::vector<float> out;
        inner_products(queries, members, out);
        const std::size_t ldc = members.padded_rows();
        ASSERT_EQ(out.size(), queries.padded_rows() * ldc);
        for (std::size_t q = 0; q < queries.padded_rows(); ++q) {
            for (std::size_t m = 0; m < ldc; ++m) {
                const float value = out[q * ldc + m];
                if (q >= shape.queries || m >= shape.members) {
                    EXPECT_EQ(value, 0.0f);
                    continue;
                }
                double exact = 0.0, magnitude = 0.0;
                for (std::size_t k = 0; k < shape.d; ++k) {
                    exact += double(a.row(q)[k]) * b.row(m)[k];
                    magnitude += std::fabs(double(a.row(q)[k]) * b.row(m)[k]);
                }
                EXPECT_NEAR(value, exact, (shape.d + 2) * 0x1p-24 * magnitude)
                    << "d " << shape.d << " (" << q << ", " << m << ")";
            }
        }
    }
}

TEST(ReducerInnerProducts, GatheredRowsAndPanelListsGiveTheSameProducts) {
    const std::size_t d = 37;
    const Matrix a = random_rows(9, d, 5);
    const Matrix b = random_rows(40, d, 6);
    PackedRows queries, all_members, picked;
    pack_rows(a.data(), 9, d, kQueryPanel, queries);
    pack_rows(b.data(), 40, d, kMemberPanel, all_members);
    const std::vector<std::uint32_t> positions = {39, 0, 17, 17, 5};
    pack_rows_at(b.data(), positions, d, kMemberPanel, picked);
    std::vector<float> all, some;
    inner_products(queries, all_members, all);
    inner_products(queries, picked, some);
    for (std::size_t q = 0; q < 9; ++q) {
        for (std::size_t p = 0; p < positions.size(); ++p) {
            EXPECT_EQ(some[q * kMemberPanel + p], all[q * 48 + positions[p]]);
        }
    }
    // Panels named one by one, in any order: the third panel, then the first.
    const std::vector<const float*> panels = {all_members.values.data() + 2 * kMemberPanel * d,
                                              all_members.values.data()};
    std::vector<float> listed;
    inner_products(queries, panels, listed);
    for (std::size_t q = 0; q < 9; ++q) {
        for (std::size_t m = 0; m < kMemberPanel; ++m) {
            EXPECT_EQ(listed[q * 32 + m], all[q * 48 + 32 + m]);
            EXPECT_EQ(listed[q * 32 + 16 + m], all[q * 48 + m]);
        }
    }
}

// The 16-bit products, computed again from their definition: each row scaled to norm 32767 and
// rounded (ties to even), the integers summed exactly, the sum scaled back by the two rows'
// units. Every kernel path must give these bits (the test command runs this test on each).
float quantized_product_by_definition(const float* a, float a_squared, const float* b,
                                      float b_squared, std::size_t d) {
    auto integers = [d](const float* row, float squared) {
        const float norm = std::sqrt(squared);
        const float scale = norm > 0.0f ? 32767.0f / norm : 0.0f;
        std::vector<std::int64_t> q(d);
        for (std::size_t k = 0; k < d; ++k) {
            const float v = std::clamp(row[k] * scale, -32767.0f, 32767.0f);
            q[k] = static_cast<std::int64_t>(std::nearbyint(v));
        }
        return std::pair{q, norm > 0.0f ? norm / 32767.0f : 0.0f};
    };
    const auto [qa, unit_a] = integers(a, a_squared);
    const auto [qb, unit_b] = integers(b, b_squared);
    std::int64_t sum = 0;
    for (std::size_t k = 0; k < d; ++k) sum += qa[k] * qb[k];
    return static_cast<float>(sum) * (unit_a * unit_b);
}

float squared_norm(const float* row, std::size_t d) {
    float sum = 0.0f;
    for (std::size_t k = 0; k < d; ++k) sum += row[k] * row[k];
    return sum;
}

// The 16-bit products: the definition's bits, within the quantization's error of the exact
// product, for partial panels, odd widths, more than one depth block (512 elements), padding
// members, rows of zeros, rows that put their whole norm on one element (the largest step), and
// members taken as offsets from an origin far from them.
TEST(ReducerInnerProducts, QuantizedProductsFollowTheirDefinition) {
    for (const std::size_t d : {1u, 3u, 16u, 37u, 300u, 784u}) {
        Matrix a = random_rows(9, d, 7 + d);
        Matrix b = random_rows(40, d, 8 + d);
        std::fill(a.row(2).begin(), a.row(2).end(), 0.0f);
        std::fill(b.row(5).begin(), b.row(5).end(), 0.0f);
        std::fill(b.row(6).begin(), b.row(6).end(), 0.0f);
        b.row(6)[d - 1] = -3.5f;
        for (float& v : b.row(7)) v *= 1e-12f;
        std::vector<std::uint32_t> positions = {8, 0, 1, 2, 3, 4, 5, 6, 7};
        std::vector<float> query_norms;
        for (const std::uint32_t i : positions)
            query_norms.push_back(squared_norm(a.row(i).data(), d));
        QuantizedRows queries;
        quantize_rows_at(a.data(), positions, query_norms, d, queries);
        ASSERT_EQ(queries.padded_rows(), 12u);
        // The members as they lie, and as offsets from an origin far from them (each element a
        // float subtraction, as the kernel takes it).
        const Matrix origin = random_rows(1, d, 9 + d);
        Matrix offsets(40, d);
        for (std::size_t i = 0; i < 40; ++i) {
            for (std::size_t k = 0; k < d; ++k) {
                offsets.row(i)[k] = b.row(i)[k] - 30.0f * origin.row(0)[k];
            }
        }
        Matrix far_origin(1, d);
        for (std::size_t k = 0; k < d; ++k) far_origin.row(0)[k] = 30.0f * origin.row(0)[k];
        for (const bool offset : {false, true}) {
            const Matrix& members = offset ? offsets : b;
            // Three panels: rows 39, 38, …, 0 and then padding up to 48 columns.
            std::vector<const float*> rows(3 * kMemberPanel, nullptr);
            std::vector<float> member_norms(rows.size(), 0.0f);
            for (std::size_t c = 0; c < 40; ++c) {
                rows[c] = b.row(39 - c).data();
                member_norms[c] = squared_norm(members.row(39 - c).data(), d);
            }
            std::vector<float> out(1, -1.0f);
            quantized_products_with_rows(queries, rows, member_norms, out,
                                         offset ? far_origin.data() : nullptr);
            ASSERT_EQ(out.size(), queries.padded_rows() * rows.size());
            for (std::size_t q = 0; q < queries.padded_rows(); ++q) {
                for (std::size_t c = 0; c < rows.size(); ++c) {
                    const auto at = ::testing::Message() << "d " << d << (offset ? " offsets" : "")
                                                         << " (" << q << ", " << c << ")";
                    const float value = out[q * rows.size() + c];
                    if (q >= positions.size() || rows[c] == nullptr) {
                        EXPECT_EQ(value, 0.0f) << at;
                        continue;
                    }
                    const float* query = a.row(positions[q]).data();
                    const float* member = members.row(39 - c).data();
                    EXPECT_EQ(value, quantized_product_by_definition(query, query_norms[q], member,
                                                                     member_norms[c], d))
                        << at;
                    double exact = 0.0;
                    for (std::size_t k = 0; k < d; ++k) exact += double(query[k]) * member[k];
                    const double norms = std::sqrt(double(query_norms[q]) * member_norms[c]);
                    EXPECT_NEAR(value, exact, norms * (std::sqrt(double(d)) / 32767.0 + 1e-5))
                        << at;
                }
            }
        }
    }
}

// Members named as rows where they lie (any order, nullptr for padding), as they are or less an
// origin, give exactly the products of the same rows (offsets) packed whole, for widths with a
// tail of a transposed block and more than one depth block.
TEST(ReducerInnerProducts, MembersReadInPlaceGiveThePackedProducts) {
    for (const std::size_t d : {1u, 9u, 37u, 300u, 784u}) {
        const Matrix a = random_rows(7, d, 3 + d);
        const Matrix b = random_rows(40, d, 4 + d);
        PackedRows queries, all_members;
        pack_rows(a.data(), 7, d, kQueryPanel, queries);
        pack_rows(b.data(), 40, d, kMemberPanel, all_members);
        std::vector<float> packed;
        inner_products(queries, all_members, packed);
        // The same members as offsets from an origin, packed whole after the subtraction.
        const Matrix origin = random_rows(1, d, 5 + d);
        Matrix offsets(40, d);
        for (std::size_t i = 0; i < 40; ++i) {
            for (std::size_t k = 0; k < d; ++k) offsets.row(i)[k] = b.row(i)[k] - origin.row(0)[k];
        }
        PackedRows all_offsets;
        pack_rows(offsets.data(), 40, d, kMemberPanel, all_offsets);
        std::vector<float> packed_offsets;
        inner_products(queries, all_offsets, packed_offsets);
        for (const bool offset : {false, true}) {
            // Two panels: rows 39, 38, …, 20 and then padding up to 32 columns.
            std::vector<const float*> rows(2 * kMemberPanel, nullptr);
            for (std::size_t c = 0; c < 20; ++c) rows[c] = b.row(39 - c).data();
            std::vector<float> in_place(1, -1.0f);
            inner_products_with_rows(queries, rows, in_place, offset ? origin.data() : nullptr);
            ASSERT_EQ(in_place.size(), queries.padded_rows() * rows.size());
            const std::vector<float>& whole = offset ? packed_offsets : packed;
            for (std::size_t q = 0; q < queries.padded_rows(); ++q) {
                for (std::size_t c = 0; c < rows.size(); ++c) {
                    const float expected = c < 20 ? whole[q * 48 + 39 - c] : 0.0f;
                    EXPECT_EQ(in_place[q * rows.size() + c], expected)
                        << "d " << d << (offset ? " offsets" : "") << " (" << q << ", " << c << ")";
                }
            }
        }
    }
}

TEST(ReducerDistance, DistanceKeyRanksEveryNaNLast) {
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_LT(distance_key(0.0f), distance_key(1e-30f));
    EXPECT_LT(distance_key(1.0f), distance_key(inf));
    EXPECT_LT(distance_key(inf), distance_key(kNaN));
    EXPECT_LT(distance_key(inf), distance_key(-kNaN));
    EXPECT_LT(total_order_key(-kNaN), total_order_key(-inf));
    EXPECT_LT(total_order_key(-0.0f), total_order_key(0.0f));
    for (const float v : {-3.5f, -0.0f, 0.0f, 2.0f, inf}) {
        EXPECT_EQ(from_total_order_key(total_order_key(v)), v);
    }
}

// ---------------------------------------------------------------------------------------------
// Neighbour search

// The heap that gathers a row's candidates in the table keeps the `count` smallest keys of all
// offered (repeats included), whatever their order: with equal distances, NaN, more or fewer
// offers than it holds; and after it, its bound refuses exactly what can no longer enter.
TEST(ReducerNeighbors, NearestHeapKeepsTheSmallestKeysOffered) {
    struct Case {
        std::size_t count, offers;
        int distinct_distances;  // distances drawn among this many values (ties), one is NaN
    };
    for (const Case c : {Case{1, 50, 7}, Case{5, 3, 4}, Case{5, 5, 2}, Case{90, 1000, 1000},
                         Case{90, 1000, 3}, Case{33, 200, 1}}) {
        Random random(c.count * 1000 + c.offers);
        std::vector<std::uint32_t> rows(c.count);
        std::vector<float> orders(c.count);
        NearestHeap heap(rows.data(), orders.data(), c.count);
        std::vector<std::uint64_t> offered;
        for (std::size_t o = 0; o < c.offers; ++o) {
            const auto value = static_cast<int>(random.uniform_index(c.distinct_distances));
            const float squared = value == 0 ? kNaN : static_cast<float>(value) * 0.25f;
            const auto j = static_cast<std::uint32_t>(random.uniform_index(c.offers / 2 + 1));
            heap.offer(squared, j);
            offered.push_back(candidate_key(squared, j));
        }
        std::sort(offered.begin(), offered.end());
        offered.resize(std::min(c.count, offered.size()));
        ASSERT_EQ(heap.size(), offered.size()) << c.count << " of " << c.offers;
        std::multiset<std::uint32_t> expected;
        for (const std::uint64_t key : offered) expected.insert(key_row(key));
        EXPECT_EQ(std::multiset<std::uint32_t>(heap.rows(), heap.rows() + heap.size()), expected)
            << c.count << " of " << c.offers << ", " << c.distinct_distances << " distances";
        if (heap.size() == c.count) {
            const float largest = key_squared_distance(offered.back());
            if (std::isnan(largest)) {  // a kept NaN bounds nothing
                EXPECT_EQ(heap.bound_distance(), std::numeric_limits<float>::infinity());
            } else {
                EXPECT_EQ(heap.bound_distance(), largest);
                EXPECT_FALSE(heap.offer(std::nextafter(largest, 1e30f), 0));
            }
        }
    }
}

// The sorted walk over all pairs, as the method defines the candidates (no ties in the data).
CandidateTable walked_candidates(const Matrix& x, std::size_t per_point) {
    struct Measured {
        float distance;
        std::uint32_t i, j;
    };
    std::vector<Measured> all;
    for (std::uint32_t i = 0; i < x.rows(); ++i) {
        for (std::uint32_t j = i + 1; j < x.rows(); ++j) {
            all.push_back(
                {std::sqrt(squared_distance(x.row(i).data(), x.row(j).data(), x.cols())), i, j});
        }
    }
    std::sort(all.begin(), all.end(),
              [](const Measured& a, const Measured& b) { return a.distance < b.distance; });
    CandidateTable table{per_point, {}, {}};
    std::vector<std::vector<std::pair<std::uint32_t, float>>> lists(x.rows());
    for (const Measured& m : all) {
        if (lists[m.i].size() < per_point) lists[m.i].push_back({m.j, m.distance});
        if (lists[m.j].size() < per_point) lists[m.j].push_back({m.i, m.distance});
    }
    for (const auto& list : lists) {
        for (const auto& [j, distance] : list) {
            table.indices.push_back(j);
            table.distances.push_back(distance);
        }
    }
    return table;
}

TEST(ReducerNeighbors, ExactSearchIsTheSortedWalkOverAllPairs) {
    for (const auto& [rows, cols, per_point] :
         {std::tuple{2, 3, 1}, std::tuple{40, 5, 39}, std::tuple{150, 33, 20}}) {
        const Matrix x = random_rows(rows, cols, rows);
        const CandidateTable exact = exact_candidates(x, per_point);
        const CandidateTable walked = walked_candidates(x, per_point);
        EXPECT_EQ(exact.indices, walked.indices) << rows << " rows";
        EXPECT_EQ(exact.distances, walked.distances) << rows << " rows";
    }
}

TEST(ReducerNeighbors, ExactSearchRanksEqualDistancesByRowIndex) {
    // Rows 1, 2 and 3 coincide; row 0 is equally far from all three.
    const Matrix x = matrix(4, 1, {0, 1, 1, 1});
    const CandidateTable table = exact_candidates(x, 2);
    EXPECT_EQ(table.indices, (std::vector<std::uint32_t>{1, 2, 2, 3, 1, 3, 1, 2}));
    EXPECT_EQ(table.distances, (std::vector<float>{1, 1, 0, 0, 0, 0, 0, 0}));
}

// Clustered rows where exact neighbours are well defined.
Matrix clustered_rows(std::size_t rows, std::size_t cols, std::size_t clusters, std::uint64_t seed,
                      std::vector<std::size_t>* labels = nullptr) {
    Random random(seed);
    const Matrix centres = random_rows(clusters, cols, seed + 1);
    Matrix x(rows, cols);
    for (std::size_t i = 0; i < rows; ++i) {
        const std::size_t c = i % clusters;
        if (labels) labels->push_back(c);
        for (std::size_t k = 0; k < cols; ++k) {
            x.data()[i * cols + k] = 10.0f * centres.row(c)[k] + random.standard_normal();
        }
    }
    return x;
}

// Every row from `scored_from` on holds `s` distinct candidates other than itself, nearest first,
// each at its distance measured directly (as in exact search); returns the share of their exact
// candidates found.
double check_table(const Matrix& x, const CandidateTable& table, std::size_t s,
                   std::size_t scored_from = 0) {
    const CandidateTable exact = exact_candidates(x, s);
    std::size_t hits = 0;
    for (std::size_t i = scored_from; i < x.rows(); ++i) {
        const auto begin = i * s;
        const std::set<std::uint32_t> got(table.indices.begin() + begin,
                                          table.indices.begin() + begin + s);
        EXPECT_EQ(got.size(), s) << "row " << i << " has repeated candidates";
        EXPECT_EQ(got.count(static_cast<std::uint32_t>(i)), 0u) << "row " << i;
        for (std::size_t c = 0; c < s; ++c) {
            const std::size_t j = table.indices[begin + c];
            EXPECT_EQ(table.distances[begin + c],
                      std::sqrt(squared_distance(x.row(i).data(), x.row(j).data(), x.cols())))
                << "row " << i << " candidate " << c;
            if (c > 0) {
                EXPECT_LE(table.distances[begin + c - 1], table.distances[begin + c]);
            }
        }
        for (std::size_t c = 0; c < s; ++c) {
            hits += got.count(exact.indices[begin + c]);
        }
        if (::testing::Test::HasFailure()) break;
    }
    return static_cast<double>(hits) / static_cast<double>((x.rows() - scored_from) * s);
}

TEST(ReducerNeighbors, ApproximateSearchFindsTheExactNeighboursOfClusteredRows) {
    const Matrix x = clustered_rows(3000, 24, 5, 3);
    auto found = approximate_candidates(x, 30);
    ASSERT_TRUE(std::holds_alternative<CandidateTable>(found));
    EXPECT_GT(check_table(x, std::get<CandidateTable>(found), 30), 0.95);
}

TEST(ReducerNeighbors, ApproximateSearchOfEveryListIsExact) {
    // Every row measures every list: each pair of rows must be measured exactly once across the
    // lists (neither lost between the two sides nor offered twice), so the table is the exact one.
    // Lists of a few dozen rows, and lists of many query chunks measured in tiles smaller than a
    // chunk (the pairs within a list are split between chunks and tiles); by rows and by pairs
    // of lists. The products are taken in floats: the 16-bit ones may swap two candidates whose
    // distances differ by less than their rounding, as a few of these rows' last ones do.
    struct Case {
        const char* name;
        double lists_per_root;
        std::size_t tile_rows;
    };
    const Matrix x = random_rows(1500, 8, 21);
    const CandidateTable exact = exact_candidates(x, 20);
    for (const Case& c :
         {Case{"small lists", 2.0, 1024}, Case{"lists of many chunks", 0.05, 200}}) {
        for (const double reach : {0.0, 2.0}) {
            InvertedFileOptions options;
            options.lists_per_root = c.lists_per_root;
            options.tile_rows = c.tile_rows;
            options.partner_tile_rows = c.tile_rows;
            options.min_list_share = 1.0;
            options.max_list_share = 1.0;
            options.row_lists_limit = 1000;
            options.row_reach_share = reach;
            options.quantized_products = false;
            auto found = approximate_candidates(x, 20, options);
            ASSERT_TRUE(std::holds_alternative<CandidateTable>(found)) << c.name;
            const CandidateTable& table = std::get<CandidateTable>(found);
            EXPECT_EQ(table.indices, exact.indices) << c.name << ", reach " << reach;
            EXPECT_EQ(table.distances, exact.distances) << c.name << ", reach " << reach;
        }
    }
}

TEST(ReducerNeighbors, ApproximateSearchIsTheSameOnAnyNumberOfWorkers) {
    const Matrix x = clustered_rows(5000, 12, 4, 9);
    // Both ways of measuring: whole pairs of lists, and each row reaching its own nearest lists.
    for (const double reach : {2.0, 0.0}) {
        InvertedFileOptions options;
        options.row_reach_share = reach;
        auto search = [&](int threads) {
            const int previous = omp_get_max_threads();
            omp_set_num_threads(threads);
            auto found = approximate_candidates(x, 40, options);
            omp_set_num_threads(previous);
            return std::get<CandidateTable>(std::move(found));
        };
        const CandidateTable one = search(1);
        EXPECT_GT(check_table(x, one, 40), 0.95) << "reach " << reach;
        for (const int threads : {2, 3}) {
            const CandidateTable other = search(threads);
            EXPECT_EQ(one.indices, other.indices) << threads << " workers, reach " << reach;
            EXPECT_EQ(one.distances, other.distances) << threads << " workers, reach " << reach;
        }
    }
}

TEST(ReducerNeighbors, TheProbeRuleJudgesASpanOfTilesAsOneTileOfItsSize) {
    // The rule's settled test over spans of three tiles of 64 rows must stop where it stops over
    // tiles of 192 rows (the same columns, judged at the same places); judged over every tile
    // of 64 rows it stops sooner.
    const Matrix x = clustered_rows(6000, 12, 6, 11);
    auto probes = [&](std::size_t tile_rows, double span_share) {
        InvertedFileOptions options;
        options.tile_rows = tile_rows;
        options.settled_span_share = span_share;
        options.min_list_share = 0.0;
        auto created = create_inverted_file(x.cols(), x.rows(), options);
        InvertedFile& file = std::get<InvertedFile>(created);
        train_centroids(x, options, file);
        fill_lists(x, options, file);
        return plan_probes(x, file, options, 40).list_probes;
    };
    const std::vector<std::size_t> spans = probes(64, 191.5 / 6000.0);
    EXPECT_EQ(spans, probes(192, 0.0));
    const std::vector<std::size_t> tiles = probes(64, 0.0);
    EXPECT_LT(std::accumulate(tiles.begin(), tiles.end(), std::size_t{0}),
              std::accumulate(spans.begin(), spans.end(), std::size_t{0}));
}

// Every row's s nearest among a share of the other rows (a different share for each row), with
// squared distances, ranked by key: a table that neighbours of neighbours can mend.
CandidateTable partial_table(const Matrix& x, std::size_t s) {
    CandidateTable table{s, std::vector<std::uint32_t>(x.rows() * s),
                         std::vector<float>(x.rows() * s)};
    for (std::size_t i = 0; i < x.rows(); ++i) {
        std::vector<std::uint64_t> keys;
        for (std::size_t j = 0; j < x.rows(); ++j) {
            std::uint64_t h = (i * 0x9e3779b97f4a7c15ULL + j) * 0xbf58476d1ce4e5b9ULL;
            h ^= h >> 31;
            if (j == i || h % 3 != 0) continue;
            keys.push_back(
                candidate_key(squared_distance(x.row(i).data(), x.row(j).data(), x.cols()),
                              static_cast<std::uint32_t>(j)));
        }
        std::sort(keys.begin(), keys.end());
        for (std::size_t c = 0; c < s; ++c) {
            table.indices[i * s + c] = key_row(keys[c]);
            table.distances[i * s + c] = key_squared_distance(keys[c]);
        }
    }
    return table;
}

TEST(ReducerNeighbors, RefinementKeepsTheNearestOfWhatNeighboursOfNeighboursOffer) {
    // The plain definition: each round, every row measures what it kept and the nearest w of
    // each of its nearest w candidates as the round began, and keeps the s smallest keys. The
    // search's rounds must give the same bits whatever the order of the visits (padding entries
    // among them) and the number of workers.
    const Matrix x = clustered_rows(1200, 10, 5, 17);
    const std::size_t s = 20;
    const CandidateTable start = partial_table(x, s);
    std::vector<std::uint32_t> forward(x.rows());
    std::iota(forward.begin(), forward.end(), 0u);
    std::vector<std::uint32_t> scattered;
    for (std::size_t i = x.rows(); i-- > 0;) {
        scattered.push_back(static_cast<std::uint32_t>((i * 577) % x.rows()));
        if (i % 5 == 0) scattered.push_back(kPadding);
    }
    for (const std::size_t width : {1u, 4u, 20u, 50u}) {
        for (const std::size_t rounds : {1u, 2u}) {
            CandidateTable plain = start;
            const std::size_t w = std::min(width, s);
            for (std::size_t round = 0; round < rounds; ++round) {
                const CandidateTable before = plain;
                for (std::size_t i = 0; i < x.rows(); ++i) {
                    std::set<std::uint32_t> rows(before.indices.begin() + i * s,
                                                 before.indices.begin() + (i + 1) * s);
                    for (std::size_t c = 0; c < w; ++c) {
                        const std::size_t j = before.indices[i * s + c];
                        for (std::size_t e = 0; e < w; ++e) rows.insert(before.indices[j * s + e]);
                    }
                    rows.erase(static_cast<std::uint32_t>(i));
                    std::vector<std::uint64_t> keys;
                    for (const std::uint32_t j : rows) {
                        keys.push_back(candidate_key(
                            squared_distance(x.row(i).data(), x.row(j).data(), x.cols()), j));
                    }
                    std::sort(keys.begin(), keys.end());
                    for (std::size_t c = 0; c < s; ++c) {
                        plain.indices[i * s + c] = key_row(keys[c]);
                        plain.distances[i * s + c] = key_squared_distance(keys[c]);
                    }
                }
            }
            EXPECT_NE(plain.indices, start.indices) << "width " << width;
            for (const auto& [order, threads] :
                 {std::pair{&forward, 1}, std::pair{&scattered, 3}}) {
                CandidateTable refined = start;
                const int previous = omp_get_max_threads();
                omp_set_num_threads(threads);
                refine_candidates(x, *order, rounds, width, refined);
                omp_set_num_threads(previous);
                EXPECT_EQ(refined.indices, plain.indices)
                    << "width " << width << ", rounds " << rounds << ", " << threads << " workers";
                EXPECT_EQ(refined.distances, plain.distances)
                    << "width " << width << ", rounds " << rounds << ", " << threads << " workers";
            }
        }
    }
}

TEST(ReducerNeighbors, PartnerTilesChangeOnlyHowThePairsOfListsAreCut) {
    // Whole pairs of lists measured in tiles of one panel, of a few and of whole lists.
    const Matrix x = clustered_rows(5000, 12, 4, 9);
    InvertedFileOptions options;
    options.row_reach_share = 2.0;
    auto search = [&](std::size_t rows) {
        options.partner_tile_rows = rows;
        return std::get<CandidateTable>(approximate_candidates(x, 40, options));
    };
    const CandidateTable whole = search(4096);
    for (const std::size_t rows : {16u, 100u, 256u}) {
        const CandidateTable cut = search(rows);
        EXPECT_EQ(whole.indices, cut.indices) << rows << " rows per tile";
        EXPECT_EQ(whole.distances, cut.distances) << rows << " rows per tile";
    }
}

// FNV-1a over a table's row indices and the bits of its distances.
std::uint64_t table_hash(const CandidateTable& table) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    auto mix = [&hash](const void* data, std::size_t bytes) {
        const auto* byte = static_cast<const unsigned char*>(data);
        for (std::size_t b = 0; b < bytes; ++b) hash = (hash ^ byte[b]) * 0x100000001b3ULL;
    };
    mix(table.indices.data(), table.indices.size() * sizeof(std::uint32_t));
    mix(table.distances.data(), table.distances.size() * sizeof(float));
    return hash;
}

// Rows `distinct` and on all equal (most lists end empty and one holds nearly every row).
Matrix mostly_duplicates(std::size_t rows, std::size_t cols, std::size_t distinct) {
    Matrix x = random_rows(rows, cols, rows);
    for (std::size_t i = distinct; i < rows; ++i) std::fill(x.row(i).begin(), x.row(i).end(), 0.5f);
    return x;
}

TEST(ReducerNeighbors, ApproximateTablesArePinned) {
    // The candidate tables of fixed inputs, as hashes: a change to how the search is organised
    // must not change a bit of them (the products are the same bits on every kernel path, and
    // every ranking is by a unique key). Only a deliberate change of what the search measures
    // may change these values.
    struct Case {
        const char* name;
        Matrix x;
        std::size_t s;
        InvertedFileOptions options;
        std::uint64_t expected;
    };
    InvertedFileOptions by_pairs;
    by_pairs.row_reach_share = 2.0;
    InvertedFileOptions by_rows;
    by_rows.row_reach_share = 0.0;
    InvertedFileOptions cut;
    cut.lists_per_root = 1.0;
    cut.tile_rows = 200;
    cut.partner_tile_rows = 48;
    cut.row_reach_share = 2.0;
    InvertedFileOptions cut_by_rows = cut;
    cut_by_rows.row_reach_share = 0.0;
    const Case cases[] = {
        {"clustered, pairs of lists", clustered_rows(6000, 12, 6, 11), 40, by_pairs,
         0x7f24ba8d5a3d8494},
        {"clustered, rows reach their lists", clustered_rows(6000, 12, 6, 11), 40, by_rows,
         0x15c55e866160b6e2},
        {"random rows", random_rows(9000, 10, 5), 60, {}, 0x436fd44c6cb3b61e},
        {"odd width, cut tiles, pairs", random_rows(4000, 15, 3), 30, cut, 0x493e697ce85a5a66},
        {"odd width, cut tiles, rows", random_rows(4000, 15, 3), 30, cut_by_rows,
         0x9e761e85ee6da88d},
        {"mostly duplicates", mostly_duplicates(2500, 6, 40), 25, {}, 0x562ba224f6b37d0a},
    };
    for (const Case& c : cases) {
        auto found = approximate_candidates(c.x, c.s, c.options);
        ASSERT_TRUE(std::holds_alternative<CandidateTable>(found)) << c.name;
        EXPECT_EQ(table_hash(std::get<CandidateTable>(found)), c.expected)
            << c.name << std::hex << ": 0x" << table_hash(std::get<CandidateTable>(found));
    }
}

// `background` standard normal rows, then `group` rows far out in ten sub-groups: the group's
// centre lies `distance` from the background's mean, the sub-groups' centres about
// spread · distance from it, and each sub-group's rows a tenth of that around their centre.
Matrix tight_far_group(std::size_t background, std::size_t group, std::size_t cols, float distance,
                       float spread, std::uint64_t seed) {
    Random random(seed);
    Matrix x = random_rows(background + group, cols, seed + 1);
    std::vector<float> centre(cols);
    for (float& v : centre) v = random.standard_normal();
    const float length =
        std::sqrt(std::inner_product(centre.begin(), centre.end(), centre.begin(), 0.0f));
    for (float& v : centre) v *= distance / length;
    const float width = spread * distance / std::sqrt(static_cast<float>(cols));
    std::vector<float> sub_centres(10 * cols);
    for (float& v : sub_centres) v = width * random.standard_normal();
    for (std::size_t i = background; i < background + group; ++i) {
        const float* sub = sub_centres.data() + (i % 10) * cols;
        for (std::size_t k = 0; k < cols; ++k) {
            x.row(i)[k] = centre[k] + (sub[k] + 0.1f * width * random.standard_normal());
        }
    }
    return x;
}

// Clustered rows of which a share are replaced by near-copies: random perturbations of relative
// size 10⁻⁶ around `centres` of the other rows.
Matrix near_copies(std::size_t rows, std::size_t cols, double share, std::size_t centres,
                   std::uint64_t seed) {
    Matrix x = clustered_rows(rows, cols, 6, seed);
    Random random(seed + 2);
    const auto copies = static_cast<std::size_t>(share * static_cast<double>(rows));
    for (std::size_t i = 0; i < copies; ++i) {
        const std::size_t row = centres + random.uniform_index(rows - centres);
        const std::size_t centre = random.uniform_index(centres);
        const auto source = x.row(centre);
        float squared = 0.0f;
        for (const float v : source) squared += v * v;
        const float size = 1e-6f * std::sqrt(squared / static_cast<float>(cols));
        for (std::size_t k = 0; k < cols; ++k) {
            x.row(row)[k] = source[k] + size * random.standard_normal();
        }
    }
    return x;
}

TEST(ReducerNeighbors, ApproximateSearchFindsTheNeighboursOfHardCases) {
    // Most rows coincide, so most lists end empty and one holds nearly every row; a few rows
    // are spread out, and with few rows a list holds fewer rows than a row needs candidates.
    // A tight group far out: its rows' neighbours differ by 10⁻⁵ of the rows' size (only its
    // rows are scored). Near-copies: a share of the rows in tight bunches whose members differ
    // by 10⁻⁶ of their size, in many bunches or in one.
    struct Case {
        const char* name;
        Matrix x;
        std::size_t s;
        std::size_t scored_from;  // the rows scored: from this one on
        bool copies;              // holds exact copies (which stay in one list)
    };
    const Case cases[] = {
        {"mostly duplicates", mostly_duplicates(2500, 6, 40), 25, 0, true},
        {"all duplicates", mostly_duplicates(600, 3, 0), 20, 0, true},
        {"fewer rows than a list needs", mostly_duplicates(40, 5, 40), 39, 0, true},
        {"tight group far out", tight_far_group(8000, 800, 16, 100.0f, 1e-4f, 5), 30, 8000, false},
        {"near-copies", near_copies(8000, 16, 0.3, 30, 7), 30, 0, false},
        {"one bunch of near-copies", near_copies(8000, 16, 0.2, 1, 9), 30, 0, false},
    };
    for (const Case& c : cases) {
        std::vector<std::size_t> list_rows;
        InvertedFileOptions options;
        options.list_rows = &list_rows;
        auto found = approximate_candidates(c.x, c.s, options);
        ASSERT_TRUE(std::holds_alternative<CandidateTable>(found)) << c.name;
        EXPECT_GT(check_table(c.x, std::get<CandidateTable>(found), c.s, c.scored_from), 0.95)
            << c.name;
        // Near-copies gather in one list of the several centroids they drew; while lists are
        // empty, none holds more than eight times the mean (rounded up) rows.
        const std::size_t mean = (c.x.rows() + list_rows.size() - 1) / list_rows.size();
        const bool some_empty = std::count(list_rows.begin(), list_rows.end(), 0u) > 0;
        if (!c.copies && some_empty) {
            EXPECT_LE(*std::max_element(list_rows.begin(), list_rows.end()),
                      std::max<std::size_t>(8 * mean, 32))
                << c.name;
        }
    }
}

TEST(ReducerNeighbors, TheIndexReportsWhatItCannotCreateOrReserve) {
    EXPECT_TRUE(std::holds_alternative<std::monostate>(check_index_capacity(8, 1000)));
    auto too_many = check_index_capacity(8, std::size_t{1} << 33);
    ASSERT_TRUE(std::holds_alternative<ReducerError>(too_many));
    EXPECT_EQ(std::get<ReducerError>(too_many).message,
              "failed to reserve space for vectors: capacity 8589934592 exceeds the index limit "
              "of 4294967295 vectors");
    // Rows too wide for the centroids to be allocated.
    auto too_wide = check_index_capacity(std::size_t{1} << 58, 1000);
    ASSERT_TRUE(std::holds_alternative<ReducerError>(too_wide));
    EXPECT_EQ(std::get<ReducerError>(too_wide).message.rfind("failed to construct index: ", 0), 0u)
        << std::get<ReducerError>(too_wide).message;
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer ends the process instead of throwing bad_alloc
    // Room for the index's entries of every row (lists, positions, nearest lists) cannot be had.
    auto too_big = check_index_capacity(64, std::size_t{1} << 31);
    ASSERT_TRUE(std::holds_alternative<ReducerError>(too_big));
    EXPECT_EQ(
        std::get<ReducerError>(too_big).message.rfind("failed to reserve space for vectors: ", 0),
        0u)
        << std::get<ReducerError>(too_big).message;
#endif
}

// Rows of `distinct` whose row i is distinct.row(pick[i]).
Matrix picked_rows(const Matrix& distinct, const std::vector<std::size_t>& pick) {
    Matrix x(pick.size(), distinct.cols());
    for (std::size_t i = 0; i < pick.size(); ++i) {
        std::copy_n(distinct.row(pick[i]).data(), distinct.cols(), x.row(i).data());
    }
    return x;
}

TEST(ReducerCopies, SearchingOneRowPerGroupGivesTheExactTable) {
    // With an exact search of the representatives, the expanded table must be the exact table of
    // all rows bit for bit: copies ranked by row among the other rows at distance 0, groups
    // larger and smaller than a row's candidates, and groups at equal distances interleaved by
    // row. Row 0 of "equal square roots" is at squared distance 1 + 2⁻²³ from rows 2 and 3,
    // whose square root rounds to 1, the distance of row 1: by squared distance row 1 and its
    // copy 5 come first, by the rounded distance rows 0 and 4 would.
    const float tiny = 1.5f * std::ldexp(1.0f, -12);
    const Matrix equal_roots = matrix(6, 2, {1, tiny, 1, 0, 0, 0, 0, 0, 1, tiny, 1, 0});
    Matrix signed_zeros = random_rows(40, 3, 5);
    for (std::size_t i = 20; i < 40; ++i) {
        signed_zeros.row(i)[0] = (i % 2 ? -0.0f : 0.0f);
        signed_zeros.row(i)[1] = (i % 3 ? -0.0f : 0.0f);
        signed_zeros.row(i)[2] = 1.0f;
    }
    signed_zeros.row(3)[0] = 1e-30f;  // at distance 0 from row 3's twin below, but not a copy
    std::copy_n(signed_zeros.row(3).data(), 3, signed_zeros.row(4).data());
    signed_zeros.row(4)[0] = 0.0f;
    std::vector<std::size_t> one_large(300), sized_groups, grid(300);
    for (std::size_t i = 0; i < 300; ++i) one_large[i] = i < 100 ? i : 7;
    for (std::size_t g = 0; g < 26; ++g) sized_groups.insert(sized_groups.end(), g, g);
    for (std::size_t i = 0; i < 300; ++i) grid[i] = (i * 7) % 27;
    Matrix grid_points(27, 3);
    for (std::size_t p = 0; p < 27; ++p) {
        for (std::size_t c = 0, unit = 1; c < 3; ++c, unit *= 3) {
            grid_points.row(p)[c] = static_cast<float>(p / unit % 3);
        }
    }
    struct Case {
        const char* name;
        Matrix x;
        std::size_t s, groups;
    };
    const Case cases[] = {
        {"one group larger than the candidates", picked_rows(random_rows(100, 4, 1), one_large), 20,
         100},
        {"groups of 1 to 25 rows around 20 candidates",
         picked_rows(random_rows(26, 4, 2), sized_groups), 20, 25},
        {"groups on a grid, many at equal distances", picked_rows(grid_points, grid), 30, 27},
        {"signed zeros and a distinct row at distance 0", std::move(signed_zeros), 12, 21},
        {"equal square roots of unequal squares", equal_roots, 4, 3},
        {"all rows identical", picked_rows(random_rows(1, 3, 3), std::vector<std::size_t>(50)), 20,
         1},
        {"two groups", picked_rows(random_rows(2, 3, 4), std::vector<std::size_t>{0, 1, 1, 0, 1}),
         4, 2},
    };
    const CandidateSearch exact = [](const Matrix& rows, std::size_t per_point)
        -> std::variant<CandidateTable, ReducerError> { return exact_candidates(rows, per_point); };
    for (const Case& c : cases) {
        const CopyGroups groups = find_copies(c.x);
        EXPECT_EQ(groups.groups(), c.groups) << c.name;
        auto found = search_copies_once(c.x, groups, c.s, exact);
        ASSERT_TRUE(std::holds_alternative<CandidateTable>(found)) << c.name;
        const CandidateTable& table = std::get<CandidateTable>(found);
        const CandidateTable expected = exact_candidates(c.x, c.s);
        EXPECT_EQ(table.indices, expected.indices) << c.name;
        EXPECT_EQ(table.distances, expected.distances) << c.name;
    }
}

TEST(ReducerCopies, HalfTheRowsOneRowJustAboveTheApproximateLimit) {
    // Half the rows (the odd ones) are copies of row 1. Their representatives are fewer than
    // the limit and are searched exactly: the table is the exact one. With a lower limit they
    // go through the inverted file: every copy's candidates are still exact (all of them are
    // copies), and the other rows keep their recall.
    const std::size_t limit = ReducerSettings{}.exact_search_limit;
    const std::size_t n = limit + 200;
    const std::size_t s = pair_counts(n, embedding_settings(n)).candidates;
    Matrix x = clustered_rows(n, 8, 6, 17);
    for (std::size_t i = 3; i < n; i += 2) std::copy_n(x.row(1).data(), 8, x.row(i).data());
    const CandidateTable exact = exact_candidates(x, s);
    for (const std::size_t search_limit : {limit, limit / 4}) {
        auto found = approximate_path_candidates(x, s, search_limit, {});
        ASSERT_TRUE(std::holds_alternative<CandidateTable>(found)) << search_limit;
        const CandidateTable& table = std::get<CandidateTable>(found);
        if (search_limit == limit) {
            EXPECT_EQ(table.indices, exact.indices);
            EXPECT_EQ(table.distances, exact.distances);
            continue;
        }
        EXPECT_GT(check_table(x, table, s), 0.95);
        for (std::size_t i = 1; i < n; i += 2) {
            const auto row = [&](const CandidateTable& t) {
                return std::vector<std::uint32_t>(t.indices.begin() + i * s,
                                                  t.indices.begin() + (i + 1) * s);
            };
            ASSERT_EQ(row(table), row(exact)) << "row " << i;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Pairs

TEST(ReducerPairs, PointScaleAveragesTheFourthToSixthNearestWithAFloor) {
    struct Case {
        std::size_t s;
        std::vector<float> distances;  // one point
        float expected;
    };
    const Case cases[] = {
        {1, {2.0f}, 2.0f},                        // positions [0, 1)
        {3, {1.0f, 2.0f, 4.0f}, 4.0f},            // positions [2, 3)
        {5, {1, 2, 3, 4, 8}, 6.0f},               // positions [3, 5)
        {8, {1, 2, 3, 4, 5, 9, 100, 100}, 6.0f},  // positions [3, 6)
        {6, {0, 0, 0, 0, 0, 0}, 1e-10f},          // floor
    };
    for (const auto& c : cases) {
        const CandidateTable table{c.s, std::vector<std::uint32_t>(c.s, 0), c.distances};
        EXPECT_EQ(point_scales(table), std::vector<float>{c.expected}) << "s " << c.s;
    }
}

TEST(ReducerPairs, NeighbourPairsRankByScaledDistance) {
    // Point 0's candidates: 1 at distance 1 (σ_1 = 1) and 2 at distance 2 (σ_2 = 16): scaled
    // 1 against 4/16, so 2 comes first although it is farther. Likewise for point 1 (1 against
    // 9/16); point 2 has 4/16 to 0 and 9/16 to 1.
    const CandidateTable table{2, {1, 2, /**/ 0, 2, /**/ 0, 1}, {1, 2, /**/ 1, 3, /**/ 2, 3}};
    const std::vector<float> scales{1.0f, 1.0f, 16.0f};
    EXPECT_EQ(neighbor_pairs(table, scales, 1), (PairList{1, {2, 2, 0}}));
    EXPECT_EQ(neighbor_pairs(table, scales, 2), (PairList{2, {2, 1, 2, 0, 0, 1}}));
}

TEST(ReducerPairs, MidNearPartnerIsTheSecondNearestOfTheDrawnRows) {
    // On a line at 0, 1 and 3 each point can draw only the two others; the second nearest is
    // the farther one, and the second partner is the one row left.
    const Matrix x = matrix(3, 1, {0, 1, 3});
    EXPECT_EQ(mid_near_pairs(x, 1, 42), (PairList{1, {2, 2, 0}}));
    EXPECT_EQ(mid_near_pairs(x, 2, 42), (PairList{2, {2, 1, 2, 0, 0, 1}}));
    // Two rows: the only row drawn; nothing left for a second pair, whose slot is empty.
    const Matrix two = matrix(2, 1, {0, 1});
    EXPECT_EQ(mid_near_pairs(two, 2, 7).pairs(),
              (std::vector<Pair>{{0, 1}, {0, 0}, {1, 0}, {1, 1}}));
}

TEST(ReducerPairs, MidNearPairsAreDistinctOthersAndFollowTheSeed) {
    const Matrix x = random_rows(200, 4, 11);
    const PairList list = mid_near_pairs(x, 5, 42);
    const std::vector<Pair> pairs = list.pairs();
    ASSERT_EQ(pairs.size(), 200u * 5);
    std::size_t farther_than_nearest = 0;
    for (std::size_t i = 0; i < 200; ++i) {
        std::set<std::uint32_t> partners;
        for (std::size_t p = 0; p < 5; ++p) {
            const Pair& pair = pairs[i * 5 + p];
            EXPECT_EQ(pair.i, i);
            EXPECT_NE(pair.j, i);
            partners.insert(pair.j);
        }
        EXPECT_EQ(partners.size(), 5u) << "point " << i;
        const CandidateTable nearest = exact_candidates(x, 1);
        farther_than_nearest += partners.count(nearest.indices[i]) == 0;
    }
    // The second nearest of six random rows is rarely a point's nearest neighbour.
    EXPECT_GT(farther_than_nearest, 150u);
    EXPECT_EQ(mid_near_pairs(x, 5, 42), list);
    EXPECT_NE(mid_near_pairs(x, 5, 43), list);
}

struct FarCase {
    std::size_t rows;
    std::size_t neighbors;  // k′, the first rows after i (cyclically)
    std::size_t far;        // f
};

TEST(ReducerPairs, FarPairsAvoidNeighboursAndFillOnlyWhatCanBeFilled) {
    const FarCase cases[] = {
        {2, 1, 2},      // both slots of each point empty
        {14, 10, 20},   // 3 taken, 17 empty
        {30, 10, 20},   // taken from the explicit list of the 19 left
        {500, 10, 20},  // taken by rejection
    };
    for (const auto& c : cases) {
        PairList neighbors{c.neighbors, {}};
        for (std::size_t i = 0; i < c.rows; ++i) {
            for (std::size_t r = 1; r <= c.neighbors; ++r) {
                neighbors.partners.push_back(std::uint32_t((i + r) % c.rows));
            }
        }
        const PairList list = far_pairs(c.rows, neighbors, c.far, 42);
        const std::vector<Pair> pairs = list.pairs();
        ASSERT_EQ(pairs.size(), c.rows * c.far);
        const std::size_t taken = std::min(c.far, c.rows - c.neighbors - 1);
        for (std::size_t i = 0; i < c.rows; ++i) {
            std::set<std::uint32_t> drawn;
            for (std::size_t r = 0; r < c.far; ++r) {
                const Pair& pair = pairs[i * c.far + r];
                if (r >= taken) {
                    EXPECT_EQ(pair, (Pair{std::uint32_t(i), std::uint32_t(i)}))
                        << c.rows << " rows, point " << i;
                    continue;
                }
                EXPECT_EQ(pair.i, i);
                const std::size_t ahead = (pair.j + c.rows - i) % c.rows;
                EXPECT_GT(ahead, c.neighbors) << "a neighbour or the point itself was drawn";
                drawn.insert(pair.j);
            }
            EXPECT_EQ(drawn.size(), taken) << c.rows << " rows, point " << i;
        }
        EXPECT_EQ(far_pairs(c.rows, neighbors, c.far, 42), list);
    }
}

// ---------------------------------------------------------------------------------------------
// Optimiser pieces

TEST(ReducerOptimization, PhaseWeightsFollowTheSchedule) {
    const std::array<std::size_t, 3> phases{100, 100, 250};
    EXPECT_EQ(phase_weights(0, phases), (PhaseWeights{2, 1000, 1}));
    EXPECT_EQ(phase_weights(50, phases), (PhaseWeights{2, 501.5f, 1}));
    EXPECT_EQ(phase_weights(99, phases),
              (PhaseWeights{2, 1000.0f * (1.0f - 0.99f) + 3.0f * 0.99f, 1}));
    EXPECT_EQ(phase_weights(100, phases), (PhaseWeights{3, 3, 1}));
    EXPECT_EQ(phase_weights(199, phases), (PhaseWeights{3, 3, 1}));
    EXPECT_EQ(phase_weights(200, phases), (PhaseWeights{1, 0, 1}));
    EXPECT_EQ(phase_weights(449, phases), (PhaseWeights{1, 0, 1}));
}

// Each point's other ends in one tile, as the chunks hold them: point (offset in the owner
// block) → other ends (offsets in the partner block) in column order. Checks on the way that
// every chunk has its points by falling count, columns for its first, and filler elsewhere, and
// that the tile's columns are its chunks' alone. A point with more than kMaxChunkCount pairs
// comes in pieces of kMaxChunkCount, in rounds of their own, before the other points.
std::map<std::uint32_t, std::vector<std::uint16_t>> tile_ends(const PairTiles& tiles, std::size_t o,
                                                              std::size_t k, std::size_t b) {
    std::map<std::uint32_t, std::vector<std::uint16_t>> ends;
    const std::vector<std::size_t>& segment = tiles.segments[o][k];
    std::size_t column = tiles.tile_columns[o][k][b];
    std::set<std::uint32_t> in_pieces;
    std::uint32_t previous = std::numeric_limits<std::uint32_t>::max();
    for (std::size_t c = segment[b]; c < segment[b + 1]; ++c) {
        const OwnerChunk& chunk = tiles.chunks[o][k][c];
        EXPECT_GT(chunk.counts[0], 0u);
        std::set<std::uint32_t> in_chunk;
        for (std::size_t l = 0; l < 8; ++l) {
            if (chunk.counts[l] == 0) {
                EXPECT_TRUE(c + 1 == segment[b + 1] || in_pieces.contains(chunk.owners[0]))
                    << "filler lanes end a tile or a round of pieces";
                previous = std::numeric_limits<std::uint32_t>::max();
                continue;
            }
            EXPECT_LE(chunk.counts[l], previous) << "counts fall";
            previous = chunk.counts[l];
            EXPECT_TRUE(in_chunk.insert(chunk.owners[l]).second) << "a point once per chunk";
            if (ends.contains(chunk.owners[l])) {
                EXPECT_TRUE(in_pieces.contains(chunk.owners[l])) << "a point once per tile";
            }
            auto& mine = ends[chunk.owners[l]];
            if (mine.empty() && chunk.counts[l] == kMaxChunkCount)
                in_pieces.insert(chunk.owners[l]);
            for (std::uint32_t r = 0; r < chunk.counts[l]; ++r) {
                mine.push_back(tiles.columns[o][k][column + 8 * r + l]);
            }
        }
        column += 8 * std::size_t{chunk.counts[0]};
    }
    EXPECT_EQ(column, tiles.tile_columns[o][k][b + 1]);
    return ends;
}

TEST(ReducerOptimization, TilesGroupEachPointsPairsByPartnerBlockInIncidenceOrder) {
    // Six points, owner blocks of 4, partner blocks of 2, five slots per point: the pairs
    // (0, 1), (0, 5), (0, 4), (0, 1), (2, 1) and (3, 0); the empty slots are left out.
    const PairList far{5, {1,      5, 0, 4, 1, /**/ 1, 1, 1, 1, 1, /**/ 1, 2, 2, 2, 2,
                           /**/ 0, 3, 3, 3, 3, /**/ 4, 4, 4, 4, 4, /**/ 5, 5, 5, 5, 5}};
    const PairTiles tiles = pair_tiles(6, {}, {}, far, TileShape{4, 2});
    ASSERT_EQ(tiles.owner_blocks, 2u);
    ASSERT_EQ(tiles.partner_blocks, 3u);
    EXPECT_EQ(tiles.ends, 12u);
    EXPECT_TRUE(tiles.chunks[0][kNeighborPairs].empty());
    // Incidences: 0: 1 5 4 1 | 3; 1: | 0 0 2; 2: 1; 3: 0; 4: | 0; 5: | 0.
    // Owner block 0 (points 0 to 3) against partner block 0 (points 0, 1): points 0 (→ 1, 1)
    // and 1 (→ 0, 0) with two each, then 2 (→ 1) and 3 (→ 0): one chunk of two columns.
    ASSERT_EQ(tiles.segments[0][kFarPairs], (std::vector<std::size_t>{0, 1, 2, 3}));
    const OwnerChunk& first = tiles.chunks[0][kFarPairs][0];
    EXPECT_EQ(first.owners[0], 0);
    EXPECT_EQ(first.owners[1], 1);
    EXPECT_EQ(first.owners[2], 2);
    EXPECT_EQ(first.owners[3], 3);
    EXPECT_EQ(first.counts, (std::array<std::uint16_t, 8>{2, 2, 1, 1, 0, 0, 0, 0}));
    using Ends = std::map<std::uint32_t, std::vector<std::uint16_t>>;
    EXPECT_EQ(tile_ends(tiles, 0, kFarPairs, 0),
              (Ends{{0, {1, 1}}, {1, {0, 0}}, {2, {1}}, {3, {0}}}));
    // Block 1 (points 2, 3): 0 → 3 and 1 → 2; block 2 (points 4, 5): 0 → 5, then 0 → 4.
    EXPECT_EQ(tile_ends(tiles, 0, kFarPairs, 1), (Ends{{0, {1}}, {1, {0}}}));
    EXPECT_EQ(tile_ends(tiles, 0, kFarPairs, 2), (Ends{{0, {1, 0}}}));
    // Owner block 1 (points 4, 5): 4 → 0, 5 → 0.
    EXPECT_EQ(tile_ends(tiles, 1, kFarPairs, 0), (Ends{{0, {0}}, {1, {0}}}));
    EXPECT_TRUE(tile_ends(tiles, 1, kFarPairs, 1).empty());
}

TEST(ReducerOptimization, TilesOfLongListsMatchTheirDefinition) {
    // Lists long enough to be cut into parts and owner blocks taken in several groups, with a
    // hub (a point at an end of many pairs) among them, against the tiles written out from
    // their definition.
    const std::size_t rows = 100000;
    const TileShape shape{1024, 4096};
    Random random(21);
    // `per_point` slots per point, each filled at random with probability `filled`.
    auto random_pairs = [&](std::size_t per_point, double filled) {
        PairList pairs{per_point, std::vector<std::uint32_t>(rows * per_point)};
        for (std::size_t e = 0; e < pairs.size(); ++e) {
            const bool fill = random.uniform_index(1000) < filled * 1000;
            pairs.partners[e] =
                fill ? std::uint32_t(random.uniform_index(rows)) : std::uint32_t(e / per_point);
        }
        return pairs;
    };
    PairList lists[kPairKinds] = {random_pairs(7, 1.0), random_pairs(1, 0.01),
                                  random_pairs(1, 0.00003)};
    for (std::size_t p = 0; p < 5000; ++p) lists[0].partners[p * 100] = 777;
    const PairTiles tiles = pair_tiles(rows, lists[0], lists[1], lists[2], shape);
    std::size_t all_ends = 0;
    for (std::size_t k = 0; k < kPairKinds; ++k) {
        std::vector<std::vector<std::uint32_t>> ends(rows);
        const std::vector<Pair> pairs = lists[k].pairs();
        for (const Pair& p : pairs) {
            if (p.i != p.j) ends[p.i].push_back(p.j);
        }
        for (const Pair& p : pairs) {
            if (p.i != p.j) ends[p.j].push_back(p.i);
        }
        for (std::size_t o = 0; o < tiles.owner_blocks; ++o) {
            const std::size_t first = o * shape.owner_block;
            const std::size_t last = std::min(rows, first + shape.owner_block);
            ASSERT_EQ(tiles.segments[o][k].size(), tiles.partner_blocks + 1);
            for (std::size_t b = 0; b < tiles.partner_blocks; ++b) {
                std::map<std::uint32_t, std::vector<std::uint16_t>> expected;
                for (std::size_t i = first; i < last; ++i) {
                    for (std::uint32_t j : ends[i]) {
                        if (j / shape.partner_block != b) continue;
                        expected[std::uint32_t(i - first)].push_back(
                            std::uint16_t(j - b * shape.partner_block));
                        ++all_ends;
                    }
                }
                ASSERT_EQ(tile_ends(tiles, o, k, b), expected)
                    << "kind " << k << ", owner block " << o << ", partner block " << b;
            }
        }
    }
    EXPECT_EQ(tiles.ends, all_ends);
}

TEST(ReducerOptimization, PointsWithMoreThanAChunksCountOfPairsTakeThemInPiecesInOrder) {
    // Every point's five slots point at 0, 1, 0, 1, 2: in the one tile points 0 and 1 have
    // about 100,000 pairs each (two pieces), point 2 about 50,000, the others five.
    const std::size_t rows = 50000;
    PairList near{5, {}};
    for (std::size_t i = 0; i < rows; ++i)
        near.partners.insert(near.partners.end(), {0, 1, 0, 1, 2});
    const PairTiles tiles = pair_tiles(rows, near, {}, {}, TileShape{65536, 65536});
    std::vector<std::vector<std::uint32_t>> incidence(3);
    for (const Pair& p : near.pairs()) {
        if (p.i != p.j && p.i < 3) incidence[p.i].push_back(p.j);
    }
    for (const Pair& p : near.pairs()) {
        if (p.i != p.j && p.j < 3) incidence[p.j].push_back(p.i);
    }
    ASSERT_GT(incidence[1].size(), kMaxChunkCount);
    const auto ends = tile_ends(tiles, 0, kNeighborPairs, 0);
    for (std::uint32_t p = 0; p < 3; ++p) {
        ASSERT_TRUE(ends.contains(p));
        EXPECT_TRUE(std::equal(ends.at(p).begin(), ends.at(p).end(), incidence[p].begin(),
                               incidence[p].end()))
            << "point " << p;
    }
    const OwnerChunk& first = tiles.chunks[0][kNeighborPairs][0];
    EXPECT_EQ(first.owners[0], 0);
    EXPECT_EQ(first.owners[1], 1);
    EXPECT_EQ(first.counts, (std::array<std::uint16_t, 8>{kMaxChunkCount, kMaxChunkCount}));
    // Each hub's sum takes its terms one by one in incidence order, across its pieces.
    const Matrix y = initial_layout(rows, 4);
    const PhaseWeights w{2, 1000, 1};
    const std::vector<float> gradient = layout_gradient(y, tiles, w);
    EXPECT_EQ(gradient, layout_gradient(y, tiles, w, false));
    for (std::uint32_t p = 0; p < 2; ++p) {
        float gx = 0.0f, gy = 0.0f;
        for (const std::uint32_t j : incidence[p]) {
            const float dx = y.row(p)[0] - y.row(j)[0];
            const float dy = y.row(p)[1] - y.row(j)[1];
            const float base = 10.0f + (1.0f + (dx * dx + dy * dy));
            const float a = (w.neighbor * 20.0f) / (base * base);
            gx += a * dx;
            gy += a * dy;
        }
        EXPECT_EQ(gradient[2 * p], gx) << "point " << p;
        EXPECT_EQ(gradient[2 * p + 1], gy) << "point " << p;
    }
}

TEST(ReducerOptimization, InitialLayoutIsSeededStandardNormal) {
    const Matrix layout = initial_layout(20000, 42);
    ASSERT_EQ(layout.rows(), 20000u);
    ASSERT_EQ(layout.cols(), 2u);
    for (std::size_t c = 0; c < 2; ++c) {
        double sum = 0.0, squares = 0.0;
        for (std::size_t i = 0; i < 20000; ++i) {
            sum += layout.row(i)[c];
            squares += double(layout.row(i)[c]) * layout.row(i)[c];
        }
        EXPECT_NEAR(sum / 20000, 0.0, 0.03);
        EXPECT_NEAR(squares / 20000, 1.0, 0.05);
    }
    const auto same = initial_layout(20000, 42);
    EXPECT_TRUE(std::equal(same.values().begin(), same.values().end(), layout.values().begin()));
    EXPECT_NE(initial_layout(3, 43).row(0)[0], initial_layout(3, 42).row(0)[0]);
    // Row-major: a shorter layout is the start of a longer one.
    const Matrix shorter = initial_layout(3, 42);
    EXPECT_TRUE(
        std::equal(shorter.values().begin(), shorter.values().end(), layout.values().begin()));
}

// The gradient summed pair by pair, as the method states it, in double precision.
std::vector<double> pairwise_gradient(const Matrix& y, const std::vector<Pair>& near,
                                      const std::vector<Pair>& mid, const std::vector<Pair>& far,
                                      const PhaseWeights& w) {
    std::vector<double> g(y.rows() * 2, 0.0);
    auto visit = [&](const std::vector<Pair>& pairs, double numerator, double offset, double sign) {
        for (const Pair& p : pairs) {
            if (p.i == p.j) continue;
            const double dx = double(y.row(p.i)[0]) - y.row(p.j)[0];
            const double dy = double(y.row(p.i)[1]) - y.row(p.j)[1];
            const double distance = 1.0 + dx * dx + dy * dy;
            const double a = sign * numerator / ((offset + distance) * (offset + distance));
            g[2 * p.i] += a * dx;
            g[2 * p.i + 1] += a * dy;
            g[2 * p.j] -= a * dx;
            g[2 * p.j + 1] -= a * dy;
        }
    };
    visit(near, 20.0 * w.neighbor, 10.0, 1.0);
    visit(mid, 20000.0 * w.mid_near, 10000.0, 1.0);
    visit(far, 2.0 * w.far, 1.0, -1.0);
    return g;
}

TEST(ReducerOptimization, GradientMatchesThePairwiseDefinition) {
    const std::size_t n = 60;
    const Matrix y = random_rows(n, 2, 5);
    Random random(9);
    // Some partners are the point itself: empty slots.
    auto random_pairs = [&](std::size_t per_point) {
        PairList pairs{per_point, std::vector<std::uint32_t>(n * per_point)};
        for (std::uint32_t& j : pairs.partners) j = std::uint32_t(random.uniform_index(n));
        return pairs;
    };
    const PairList near = random_pairs(5), mid = random_pairs(3), far = random_pairs(10);
    // One tile; then partner blocks of 8 and owner blocks of 4 or 16, which cut the points
    // into many tiles, the last ones partial. Only the partner block may change the bits of
    // a sum.
    const PairTiles one_tile = pair_tiles(n, near, mid, far, tile_shape(n));
    const PairTiles small = pair_tiles(n, near, mid, far, TileShape{4, 8});
    const PairTiles other_owners = pair_tiles(n, near, mid, far, TileShape{16, 8});
    for (const PhaseWeights& w : {PhaseWeights{2, 1000, 1}, PhaseWeights{1, 0, 1}}) {
        const std::vector<double> expected =
            pairwise_gradient(y, near.pairs(), mid.pairs(), far.pairs(), w);
        for (const PairTiles* tiles : {&one_tile, &small}) {
            const std::vector<float> got = layout_gradient(y, *tiles, w);
            EXPECT_EQ(got, layout_gradient(y, *tiles, w, false))
                << "vector and generic kernels differ";
            for (std::size_t e = 0; e < 2 * n; ++e) {
                EXPECT_NEAR(got[e], expected[e], 1e-4 * std::abs(expected[e]) + 1e-5)
                    << "entry " << e << ", owner block " << tiles->shape.owner_block;
            }
        }
        EXPECT_EQ(layout_gradient(y, small, w), layout_gradient(y, other_owners, w));
    }
}

// ---------------------------------------------------------------------------------------------
// Worker pool

TEST(ReducerParallel, AFailureOnAWorkerIsRaisedOnTheCaller) {
    std::vector<int> seen(1000, 0);
    try {
        parallel_for(0, 1000, 7, [&](std::size_t i) {
            if (i == 637) throw std::runtime_error("row 637");
            seen[i] = 1;
        });
        FAIL() << "nothing raised";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "row 637");
    }
    parallel_for(0, 1000, 7, [&](std::size_t i) { seen[i] = 2; });
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 2), 1000);
}

}  // namespace
}  // namespace vk::reducer
