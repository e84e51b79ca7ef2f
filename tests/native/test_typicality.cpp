#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "failure.hpp"
#include "support.hpp"
#include "typicality.hpp"

namespace vk {
namespace {

using testing::failure_of;
using testing::row_list;
using testing::Rows;

using testing::kScreenings;

std::string failure_message(const Typicality& typicality, std::uint64_t k,
                            Screening screening = Screening::codes) {
    return failure_of([&] { typicality.calculate_typicality(k, screening); });
}

// The scores by their definition, in double precision: every pair's distance summed directly,
// each embedding's distances fully sorted.
std::vector<float> reference_scores(const Rows& embeddings, std::size_t k) {
    const std::size_t n = embeddings.size();
    std::vector<std::vector<double>> neighbors;
    double mean = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> distances;
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            double sum = 0.0;
            for (std::size_t c = 0; c < embeddings[i].size(); ++c) {
                const double difference = static_cast<double>(embeddings[i][c]) - embeddings[j][c];
                sum += difference * difference;
            }
            distances.push_back(std::sqrt(sum));
        }
        std::sort(distances.begin(), distances.end());
        distances.resize(k);
        for (const double d : distances) mean += d / static_cast<double>(n * k);
        neighbors.push_back(std::move(distances));
    }
    std::vector<float> scores;
    for (const auto& row : neighbors) {
        double sum = 0.0;
        for (const double d : row) sum += mean == 0.0 ? 1.0 : std::exp(-d / mean);
        scores.push_back(static_cast<float>(sum / static_cast<double>(k)));
    }
    return scores;
}

struct Case {
    const char* name;
    Rows embeddings;
    std::uint64_t k;
    std::vector<float> expected;
};

TEST(Typicality, ScoresOfSmallSetsFollowTheDefinition) {
    const float e05 = std::exp(-0.5f), e1 = std::exp(-1.0f), e15 = std::exp(-1.5f);
    const std::vector<Case> cases = {
        // Two embeddings: one neighbour each, at the mean distance, whatever K.
        {"two, K = 1", {{0}, {3}}, 1, {0.36787945f, 0.36787945f}},
        {"two, K = 5", {{0}, {3}}, 5, {0.36787945f, 0.36787945f}},
        // Nearest distances 1, 1 and 2 (mean 4/3): exp(−0.75), exp(−0.75), exp(−1.5).
        {"0, 1, 3 with K = 1", {{0}, {1}, {3}}, 1, {0.47236655f, 0.47236655f, 0.22313017f}},
        // K = n − 1: both others are neighbours and the embedding itself is not (distances 1, 3;
        // 1, 2; 3, 2, mean 2).
        {"0, 1, 3 with K = 2",
         {{0}, {1}, {3}},
         2,
         {(e05 + e15) / 2, (e05 + e1) / 2, (e15 + e1) / 2}},
        {"0, 1, 3 with K = 9",
         {{0}, {1}, {3}},
         9,
         {(e05 + e15) / 2, (e05 + e1) / 2, (e15 + e1) / 2}},
        // All alike: every kept distance 0, every score 1 rather than 0 / 0.
        {"identical", {{2, 5}, {2, 5}, {2, 5}}, 2, {1.0f, 1.0f, 1.0f}},
        // Rows of no values, more of them than the visiting order keeps unsorted: all alike.
        {"100 empty rows", Rows(100), 5, std::vector<float>(100, 1.0f)},
        // Two copies are at distance 0 exactly, whatever the rounding of the expansion. Nearest
        // distances 0, 0 and 1 (mean 1/3): the copies score 1, the third exp(−3).
        {"copies",
         {{1.6f, 0.5f, -9.8f}, {1.6f, 0.5f, -9.8f}, {1.6f, 0.5f, -8.8f}},
         1,
         {1.0f, 1.0f, 0.049787067f}},
        // Far from the origin, where the expansion alone would lose every digit.
        {"0, 1, 3 shifted by 1e4",
         {{1e4f}, {1e4f + 1}, {1e4f + 3}},
         1,
         {0.47236655f, 0.47236655f, 0.22313017f}},
        {"0, 1, 3 shifted by 1e5",
         {{1e5f}, {1e5f + 1}, {1e5f + 3}},
         1,
         {0.47236655f, 0.47236655f, 0.22313017f}},
    };
    for (const Screening screening : kScreenings) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const Typicality typicality(row_list(c.embeddings));
            const auto scores = typicality.calculate_typicality(c.k, screening);
            ASSERT_EQ(scores.size(), c.expected.size());
            for (std::size_t i = 0; i < scores.size(); ++i) {
                EXPECT_NEAR(scores[i], c.expected[i], 1e-7f) << "embedding " << i;
            }
        }
    }
}

TEST(Typicality, FailuresAndTheirOrder) {
    const std::string k_message =
        "assertion failed: num_nearest_neighbors (K) has to be positive (left: 0, right: 0)";
    const Typicality empty{RowList{}};
    const Typicality single(row_list({{1, 2}}));
    const Typicality pair(row_list({{1, 2}, {3, 4}}));
    // K = 0 is checked first, also where there are no neighbours at all.
    EXPECT_EQ(failure_message(empty, 0), k_message);
    EXPECT_EQ(failure_message(single, 0), k_message);
    EXPECT_EQ(failure_message(pair, 0), k_message);
    // Fewer than two embeddings: no distance to average, whatever K.
    for (const std::uint64_t k :
         {std::uint64_t{1}, std::uint64_t{20}, std::numeric_limits<std::uint64_t>::max()}) {
        EXPECT_EQ(failure_message(empty, k), "a required value was missing");
        EXPECT_EQ(failure_message(single, k), "a required value was missing");
    }
    // The object stays usable; the largest K means every other embedding.
    EXPECT_EQ(pair.calculate_typicality(std::numeric_limits<std::uint64_t>::max()),
              (std::vector{0.36787945f, 0.36787945f}));
    try {
        Typicality{row_list({{1, 2}, {3}, {4, 5, 6}})};
        FAIL() << "no failure";
    } catch (const InternalFailure& failure) {
        EXPECT_NE(failure.message().find("incompatible shapes"), std::string::npos);
    }
}

TEST(Typicality, NanCoordinatesMakeEveryScoreNan) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Rows embeddings;
    for (int i = 0; i < 40; ++i) embeddings.push_back({static_cast<float>(i), 0});
    embeddings[21] = {nan, 0};  // a NaN column in every other row, a NaN row of its own
    const Typicality typicality(row_list(embeddings));
    for (const Screening screening : kScreenings) {
        for (const std::uint64_t k : {1, 3}) {
            const auto scores = typicality.calculate_typicality(k, screening);
            ASSERT_EQ(scores.size(), 40u);
            EXPECT_TRUE(
                std::all_of(scores.begin(), scores.end(), [](float s) { return std::isnan(s); }))
                << "K = " << k;
        }
    }
}

TEST(Typicality, ScoresMatchTheDefinition) {
    std::mt19937 random(11);
    std::normal_distribution<float> normal;
    Rows embeddings(2500, std::vector<float>(33));
    for (auto& row : embeddings) {
        for (float& value : row) value = normal(random);
    }
    embeddings[2000] = embeddings[3];  // a pair at distance 0
    const Typicality typicality(row_list(embeddings));
    // Few neighbours (the usual case), many, all others.
    for (const std::size_t k : {1, 20, 300, 2499}) {
        const auto expected = reference_scores(embeddings, k);
        for (const Screening screening : kScreenings) {
            const auto scores = typicality.calculate_typicality(k, screening);
            ASSERT_EQ(scores.size(), expected.size());
            for (std::size_t i = 0; i < scores.size(); ++i) {
                ASSERT_NEAR(scores[i], expected[i], 1e-5f * expected[i]) << "K " << k << ", " << i;
            }
        }
    }
}

// Every embedding given twice, with K = 1: each one's nearest other is its copy, at distance 0
// exactly, so every score is exactly 1, also far from the origin.
TEST(Typicality, CopiesScoreOneAtAnyOffset) {
    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    for (const std::size_t width : {128, 384}) {
        Rows rows(50, std::vector<float>(width));
        for (auto& row : rows) {
            float norm = 0.0f;
            for (float& v : row) {
                v = normal(random);
                norm += v * v;
            }
            for (float& v : row) v /= std::sqrt(norm);
        }
        for (const float offset : {0.0f, 1e4f}) {
            Rows twice;
            for (const auto& row : rows) {
                twice.push_back(row);
                for (float& v : twice.back()) v += offset;
                twice.push_back(twice.back());
            }
            const Typicality typicality(row_list(twice));
            for (const Screening screening : kScreenings) {
                EXPECT_EQ(typicality.calculate_typicality(1, screening),
                          std::vector<float>(twice.size(), 1.0f))
                    << "width " << width << ", offset " << offset;
            }
        }
    }
}

}  // namespace
}  // namespace vk
