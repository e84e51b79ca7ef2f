#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "failure.hpp"
#include "similarity.hpp"
#include "support.hpp"

namespace vk {
namespace {

using testing::failure_of;
using testing::row_list;
using testing::Rows;

using testing::kPerRow;
using testing::kSmallTiles;

std::string failure_message(const Similarity& similarity, const Rows& queries,
                            const DistanceTiling& tiling) {
    return failure_of([&] { similarity.calculate_similarity(row_list(queries), tiling); });
}

// The scores by their definition, one query at a time with a full sort for the nearest key.
std::vector<float> reference_scores(const DistanceCalculator& keys, const RowList& queries) {
    std::vector<double> nearest;
    for (std::size_t j = 0; j < queries.size(); ++j) {
        auto h = keys.distances_to_query(queries.row(j));
        std::sort(h.begin(), h.end());
        nearest.push_back(std::sqrt(2.0 * std::max(h[0], 0.0f)));
    }
    double mean = 0.0;
    for (const double d : nearest) mean += d / static_cast<double>(nearest.size());
    std::vector<float> scores;
    for (const double d : nearest) scores.push_back(static_cast<float>(std::exp(-d / mean)));
    return scores;
}

struct Case {
    const char* name;
    Rows keys;
    Rows queries;
    std::vector<float> expected;
};

TEST(Similarity, ScoresOfSmallBatchesAreExact) {
    const std::vector<Case> cases = {
        // Any single query sits at the batch's mean distance: exp(−1).
        {"single query", {{0, 0}, {5, 5}}, {{1, 2}}, {0.36787945f}},
        // Distances 1 and 3, mean 2: exp(−0.5) and exp(−1.5), in query order.
        {"two queries, one key", {{0, 0}}, {{1, 0}, {3, 0}}, {0.60653067f, 0.22313017f}},
        {"query order kept", {{0, 0}}, {{3, 0}, {1, 0}}, {0.22313017f, 0.60653067f}},
        // The nearest of several keys counts, not the first.
        {"nearest key", {{10, 0}, {0, 0}, {-3, 0}}, {{1, 0}, {7, 0}}, {0.60653067f, 0.22313017f}},
        // Every query on a key: mean 0, no 0 / 0, every score 1.
        {"all on keys", {{1, 2}, {3, 4}}, {{3, 4}, {1, 2}, {3, 4}}, {1.0f, 1.0f, 1.0f}},
        // This query's own half squared distance comes out negative by the expansion; clamped,
        // it scores 1 and leaves the other query's score intact (unclamped, both would be NaN).
        {"rounding below zero",
         {{1.6f, 0.5f, -9.8f}},
         {{1.6f, 0.5f, -9.8f}, {1.6f, 0.5f, -8.8f}},
         {1.0f, 0.13533528f}},
        {"keys of width zero", {{}, {}}, {{}, {}}, {1.0f, 1.0f}},
    };
    for (const auto& tiling : {kPerRow, kSmallTiles}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const Similarity similarity(row_list(c.keys));
            EXPECT_EQ(similarity.calculate_similarity(row_list(c.queries), tiling), c.expected);
        }
    }
    const DistanceCalculator key(row_list({{1.6f, 0.5f, -9.8f}}));
    const std::vector query{1.6f, 0.5f, -9.8f};
    std::vector<float> tile(1);
    float tiled = 0.0f;
    key.distances_to_block({query.data(), 1, 3}, std::vector{key.half_squared_norms()[0]}, tile,
                           [&](std::size_t, std::span<float> row) { tiled = row[0]; });
    ASSERT_TRUE(key.distances_to_query(query)[0] < 0.0f && tiled < 0.0f)
        << "the rounding case no longer rounds below zero";
}

TEST(Similarity, NoQueriesGiveNoScores) {
    const Similarity similarity(row_list({{1, 2}}));
    EXPECT_TRUE(similarity.calculate_similarity(RowList{}).empty());
}

TEST(Similarity, RefusesEmptyKeysAndUnevenKeys) {
    try {
        Similarity{RowList{}};
        FAIL() << "no failure";
    } catch (const InternalFailure& failure) {
        EXPECT_EQ(failure.message(), "Empty list of key_embeddings is not supported");
    }
    try {
        Similarity{row_list({{1, 2}, {3}})};
        FAIL() << "no failure";
    } catch (const InternalFailure& failure) {
        EXPECT_NE(failure.message().find("incompatible shapes"), std::string::npos);
    }
}

TEST(Similarity, FailsForQueriesOfAnotherWidthAndStaysUsable) {
    const Similarity similarity(row_list({{0, 0}, {1, 1}}));
    const std::string too_long = failure_message(similarity, {{1, 0}, {1, 0, 0}}, kPerRow);
    EXPECT_EQ(too_long,
              "the operands are not compatible for matrix multiplication: 2 x 2 and 3 x 1");
    for (const auto& tiling : {kPerRow, kSmallTiles}) {
        EXPECT_EQ(failure_message(similarity, {{1, 0}, {1, 0, 0}}, tiling), too_long);
        EXPECT_EQ(failure_message(similarity, {{1}, {1, 0}}, tiling),
                  "the operands are not compatible for matrix multiplication: 2 x 2 and 1 x 1");
    }
    EXPECT_EQ(similarity.calculate_similarity(row_list({{3, 0}})), std::vector<float>{0.36787945f});
}

TEST(Similarity, NanDistancesFailWithSeveralKeysAndPassWithOne) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Similarity two_keys(row_list({{0, 0}, {1, 1}}));
    const Similarity one_key(row_list({{0, 0}}));
    Rows keys(32, {1, 1});
    keys[5] = {nan, 1};  // one NaN distance per query, amid many ordinary ones
    const Similarity one_nan_key(row_list(keys));
    for (const auto& tiling : {kPerRow, kSmallTiles}) {
        EXPECT_EQ(failure_message(two_keys, {{1, 0}, {nan, 0}}, tiling),
                  "a required value was missing");
        EXPECT_EQ(failure_message(one_nan_key, {{1, 0}}, tiling), "a required value was missing");
        // Queries fail in order: the NaN of the first query decides before the width of the
        // second is looked at.
        EXPECT_EQ(failure_message(two_keys, {{nan, 0}, {1, 0, 0}}, tiling),
                  "a required value was missing");
        const auto scores = one_key.calculate_similarity(row_list({{1, 0}, {nan, 0}}), tiling);
        ASSERT_EQ(scores.size(), 2u);
        EXPECT_TRUE(std::isnan(scores[0]) && std::isnan(scores[1]));
    }
}

Rows random_rows(std::size_t count, std::size_t width, std::mt19937& random) {
    std::normal_distribution<float> normal;
    Rows rows(count, std::vector<float>(width));
    for (auto& row : rows) {
        for (float& value : row) value = normal(random);
    }
    return rows;
}

TEST(Similarity, TiledScoresMatchTheDefinition) {
    std::mt19937 random(7);
    const Rows keys = random_rows(700, 37, random);
    Rows queries = random_rows(3001, 37, random);
    queries[1234] = keys[55];  // a query on a key, through the matrix product
    const Similarity similarity(row_list(keys));
    const auto expected = reference_scores(similarity.keys(), row_list(queries));
    for (const auto& tiling : {DistanceTiling{}, kPerRow, kSmallTiles,
                               DistanceTiling{.max_tile_bytes = 700 * 4 * 100, .min_rows = 1}}) {
        const auto scores = similarity.calculate_similarity(row_list(queries), tiling);
        ASSERT_EQ(scores.size(), expected.size());
        for (std::size_t j = 0; j < scores.size(); ++j) {
            if (j == 1234) continue;
            ASSERT_NEAR(scores[j], expected[j], 2e-6f * expected[j] + 1e-7f) << "query " << j;
        }
        // Near zero a distance is only as exact as the rounding of the expansion allows.
        EXPECT_GT(scores[1234], 0.999f);
    }
}

}  // namespace
}  // namespace vk
