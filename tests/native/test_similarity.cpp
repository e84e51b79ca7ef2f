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

using testing::kScreenings;

std::string failure_message(const Similarity& similarity, const Rows& queries,
                            Screening screening) {
    return failure_of([&] { similarity.calculate_similarity(row_list(queries), screening); });
}

// The scores by their definition, in double precision: each query's distances to every key
// summed directly, the nearest by a full scan.
std::vector<float> reference_scores(const Rows& keys, const Rows& queries) {
    std::vector<double> nearest;
    for (const auto& query : queries) {
        double lowest = std::numeric_limits<double>::infinity();
        for (const auto& key : keys) {
            double sum = 0.0;
            for (std::size_t c = 0; c < key.size(); ++c) {
                const double difference = static_cast<double>(key[c]) - query[c];
                sum += difference * difference;
            }
            lowest = std::min(lowest, sum);
        }
        nearest.push_back(std::sqrt(lowest));
    }
    double mean = 0.0;
    for (const double d : nearest) mean += d / static_cast<double>(nearest.size());
    std::vector<float> scores;
    for (const double d : nearest) {
        scores.push_back(static_cast<float>(mean == 0.0 ? 1.0 : std::exp(-d / mean)));
    }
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
        // A query on a key is at distance 0 exactly, whatever the rounding of the expansion:
        // it scores 1 and leaves the other query's score intact.
        {"query on a key",
         {{1.6f, 0.5f, -9.8f}},
         {{1.6f, 0.5f, -9.8f}, {1.6f, 0.5f, -8.8f}},
         {1.0f, 0.13533528f}},
        // The same far from the origin, where the expansion alone would lose every digit.
        {"query on a key, offset 1e5",
         {{1e5f, 1e5f}, {1e5f + 3, 1e5f}},
         {{1e5f, 1e5f}, {1e5f + 1, 1e5f}},
         {1.0f, 0.13533528f}},
        {"keys of width zero", {{}, {}}, {{}, {}}, {1.0f, 1.0f}},
    };
    for (const Screening screening : kScreenings) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const Similarity similarity(row_list(c.keys));
            EXPECT_EQ(similarity.calculate_similarity(row_list(c.queries), screening), c.expected);
        }
    }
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
    const std::string too_long = failure_message(similarity, {{1, 0}, {1, 0, 0}}, Screening::off);
    EXPECT_EQ(too_long,
              "the operands are not compatible for matrix multiplication: 2 x 2 and 3 x 1");
    for (const Screening screening : kScreenings) {
        EXPECT_EQ(failure_message(similarity, {{1, 0}, {1, 0, 0}}, screening), too_long);
        EXPECT_EQ(failure_message(similarity, {{1}, {1, 0}}, screening),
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
    for (const Screening screening : kScreenings) {
        EXPECT_EQ(failure_message(two_keys, {{1, 0}, {nan, 0}}, screening),
                  "a required value was missing");
        EXPECT_EQ(failure_message(one_nan_key, {{1, 0}}, screening),
                  "a required value was missing");
        // Queries fail in order: the NaN of the first query decides before the width of the
        // second is looked at.
        EXPECT_EQ(failure_message(two_keys, {{nan, 0}, {1, 0, 0}}, screening),
                  "a required value was missing");
        const auto scores = one_key.calculate_similarity(row_list({{1, 0}, {nan, 0}}), screening);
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

TEST(Similarity, ScoresMatchTheDefinition) {
    std::mt19937 random(7);
    const Rows keys = random_rows(700, 37, random);
    Rows queries = random_rows(3001, 37, random);
    queries[1234] = keys[55];  // a query on a key, through the matrix product
    const Similarity similarity(row_list(keys));
    const auto expected = reference_scores(keys, queries);
    for (const Screening screening : kScreenings) {
        const auto scores = similarity.calculate_similarity(row_list(queries), screening);
        ASSERT_EQ(scores.size(), expected.size());
        for (std::size_t j = 0; j < scores.size(); ++j) {
            ASSERT_NEAR(scores[j], expected[j], 2e-6f * expected[j] + 1e-7f) << "query " << j;
        }
        EXPECT_EQ(scores[1234], 1.0f);
    }
}

// Sets scored against themselves, with and without a large common offset: every query lies on
// a key, so every score is exactly 1; and an offset leaves any batch's scores as they were.
TEST(Similarity, QueriesOnKeysScoreOneAndOffsetsChangeNothing) {
    std::mt19937 random(3);
    struct SetCase {
        const char* name;
        std::size_t rows, width;
        bool unit_norm;
    };
    for (const SetCase& c : {SetCase{"50 unit rows of width 128", 50, 128, true},
                             SetCase{"300 rows of width 384", 300, 384, false},
                             SetCase{"2 rows of width 1", 2, 1, false}}) {
        SCOPED_TRACE(c.name);
        Rows keys = random_rows(c.rows, c.width, random);
        if (c.unit_norm) {
            for (auto& row : keys) {
                float norm = 0.0f;
                for (const float v : row) norm += v * v;
                for (float& v : row) v /= std::sqrt(norm);
            }
        }
        const Rows queries = random_rows(40, c.width, random);
        for (const float offset : {0.0f, 1e4f, 1e5f}) {
            // The shifted rows, and the same rows shifted back: exactly the data the shifted
            // rows hold, near the origin.
            Rows shifted_keys = keys, shifted_queries = queries;
            for (auto* rows : {&shifted_keys, &shifted_queries}) {
                for (auto& row : *rows)
                    for (float& v : row) v += offset;
            }
            Rows base_keys = shifted_keys, base_queries = shifted_queries;
            for (auto* rows : {&base_keys, &base_queries}) {
                for (auto& row : *rows)
                    for (float& v : row) v -= offset;
            }
            const Similarity similarity(row_list(shifted_keys));
            for (const Screening screening : kScreenings) {
                EXPECT_EQ(similarity.calculate_similarity(row_list(shifted_keys), screening),
                          std::vector<float>(c.rows, 1.0f))
                    << "offset " << offset;
            }
            const auto expected =
                Similarity(row_list(base_keys)).calculate_similarity(row_list(base_queries));
            const auto scores = similarity.calculate_similarity(row_list(shifted_queries));
            for (std::size_t j = 0; j < scores.size(); ++j) {
                ASSERT_NEAR(scores[j], expected[j], 1e-5f) << "offset " << offset << ", " << j;
            }
        }
    }
}

}  // namespace
}  // namespace vk
