// Similarity and typicality with the code screen against the same computations measuring every
// pair: the screen may only skip pairs that cannot change a result, so both give the same bits,
// failures included.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "similarity.hpp"
#include "support.hpp"
#include "typicality.hpp"

namespace vk {
namespace {

using testing::failure_of;
using testing::row_list;
using testing::Rows;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The outcome of a call as text: every score's bits, or the failure's message.
template <class Call>
std::string outcome(Call&& call) {
    // Scores are compared as bits because float equality would take 0.0 and -0.0 for the same and
    // would never match a NaN with itself.
    std::string text;
    const std::string failure = failure_of([&] {
        for (const float score : call())
            text += std::to_string(std::bit_cast<std::uint32_t>(score)) + " ";
    });
    // Any scores gathered before a failure are dropped, so two failing calls agree when their
    // messages do.
    return failure == "no failure" ? text : "failure: " + failure;
}

// Both objects are built outside outcome(), so a failure while constructing them ends the test
// instead of being compared.
void expect_same_with_and_without_screen(const Rows& rows, const Rows& queries) {
    const Typicality typicality(row_list(rows));
    for (const std::uint64_t k : {1, 3, 20, 100}) {
        SCOPED_TRACE("typicality, K = " + std::to_string(k));
        EXPECT_EQ(outcome([&] { return typicality.calculate_typicality(k, Screening::codes); }),
                  outcome([&] { return typicality.calculate_typicality(k, Screening::off); }));
    }
    const Similarity similarity(row_list(rows));
    SCOPED_TRACE("similarity");
    EXPECT_EQ(outcome([&] {
                  return similarity.calculate_similarity(row_list(queries), Screening::codes);
              }),
              outcome([&] {
                  return similarity.calculate_similarity(row_list(queries), Screening::off);
              }));
}

// The generator is taken by reference and advances with each call, so adding, resizing or moving a
// case changes the data of those after it.
Rows gaussian(std::size_t count, std::size_t width, std::mt19937& random, float spread = 1.0f) {
    std::normal_distribution<float> normal(0.0f, spread);
    Rows rows(count, std::vector<float>(width));
    for (auto& row : rows) {
        for (float& value : row) value = normal(random);
    }
    return rows;
}

// Queries must have the width of the rows, and rows must not be empty, since the test reads
// rows[0] for its trace.
struct HardCase {
    const char* name;
    Rows rows;
    Rows queries;
};

std::vector<HardCase> hard_cases() {
    std::mt19937 random(2024);
    std::vector<HardCase> cases;
    // Rows that repeat: neighbours and nearest keys at distance 0, ties everywhere.
    {
        const Rows distinct = gaussian(7, 24, random);
        Rows rows;
        // 900 = 128 × 7 + 4, so each distinct row occurs at least 128 times and even K = 100 can
        // be filled with neighbours at distance 0.
        for (std::size_t i = 0; i < 900; ++i) rows.push_back(distinct[i % 7]);
        cases.push_back({"exact duplicates across blocks", rows, gaussian(5, 24, random)});
        cases.back().queries.push_back(distinct[3]);
    }
    {
        Rows rows = gaussian(300, 40, random, 0.01f);
        // Floats near 1e4 are 2^-10 (about 0.001) apart, so a spread of 0.01 covers only some tens
        // of distinct values per column.
        for (auto& row : rows)
            for (float& v : row) v += 1e4f;
        Rows queries = gaussian(40, 40, random, 0.01f);
        for (auto& row : queries)
            for (float& v : row) v += 1e4f;
        cases.push_back({"offset 1e4", rows, queries});
    }
    // Rows on a sphere around a centre, perturbed in the last bits: near-ties at every rank.
    {
        Rows rows = gaussian(400, 16, random);
        for (auto& row : rows) {
            float norm = 0.0f;
            for (const float v : row) norm += v * v;
            // In float the factor takes three values, 1, 1 + 2^-23 and 1 + 2^-22, drawn anew for
            // each coordinate.
            for (float& v : row)
                v = v / std::sqrt(norm) * (1.0f + 1e-7f * static_cast<float>(random() % 3));
        }
        // The centre is itself a row, so the zero query has one match at distance 0 and 400 others
        // almost equally far away.
        rows.push_back(std::vector<float>(16, 0.0f));
        cases.push_back({"near-ties", rows, {std::vector<float>(16, 0.0f), rows[1], rows[2]}});
    }
    {
        Rows rows = gaussian(300, 20, random);
        // A coded row has a single scale: with 1e6 in one column and codes up to 127, a step is
        // near 7900, and columns around 1 vanish into the coding error.
        for (auto& row : rows) row[0] *= 1e6f;
        cases.push_back({"one dominant column", rows, gaussian(30, 20, random)});
    }
    {
        Rows rows = gaussian(200, 12, random);
        // The infinities sit in different columns, so two of these rows differ by an infinite
        // amount; inf - inf, which is NaN, arises only for a row against itself.
        rows[17][3] = kInf;
        rows[18][0] = -kInf;
        rows[150][5] = kInf;
        cases.push_back({"infinities", rows, gaussian(20, 12, random)});
        // The copy keeps the three infinite rows, so NaN and infinite distances occur together.
        Rows with_nan = rows;
        with_nan[40][2] = kNan;
        cases.push_back({"NaN in a row", with_nan, gaussian(3, 12, random)});
        Rows queries = gaussian(10, 12, random);
        // The stored rows are finite here, so the NaN reaches only the similarity comparison.
        queries[4][1] = kNan;
        cases.push_back({"NaN in a query", gaussian(200, 12, random), queries});
    }
    {
        Rows rows = gaussian(200, 10, random, 1e37f);
        // Differences such as FLT_MAX - (-FLT_MAX) overflow to infinity, and squares of values
        // near 1e37 exceed the float range too.
        rows[5] = std::vector<float>(10, FLT_MAX);
        rows[6] = std::vector<float>(10, -FLT_MAX);
        cases.push_back({"near the largest float", rows, gaussian(20, 10, random, 1e37f)});
    }
    // Squares near 1e-60 lie below the smallest subnormal float (about 1.4e-45), so distinct rows
    // measure 0 and tie.
    cases.push_back(
        {"tiny values", gaussian(200, 9, random, 1e-30f), gaussian(10, 9, random, 1e-30f)});
    {
        Rows rows = gaussian(300, 16, random);
        // Rows 0, 7, ..., 294 make 43 zero rows, all tied at distance 0 from the zero query;
        // rows[1] stays non-zero.
        for (std::size_t i = 0; i < 300; i += 7) rows[i] = std::vector<float>(16, 0.0f);
        cases.push_back({"zero rows", rows, {std::vector<float>(16, 0.0f), rows[1]}});
    }
    cases.push_back({"d = 1", gaussian(800, 1, random), gaussian(50, 1, random)});
    // Several key blocks, a width the four-row kernel takes whole, and copies of one row in every
    // block, some of them nearest the mean (visited first) and some not.
    {
        Rows rows = gaussian(1000, 48, random);
        // Copies land at 0, 97, ..., 970 and the zero rows at 3, 12, 21, 30 and 39, so neither
        // loop overwrites the other's rows or row 5.
        for (std::size_t i = 0; i < rows.size(); i += 97) rows[i] = rows[5];
        for (std::size_t i = 3; i < 40; i += 9) rows[i] = std::vector<float>(48, 0.0f);
        cases.push_back({"copies across blocks", rows, {rows[5], std::vector<float>(48, 0.0f)}});
    }
    for (const std::size_t width : {3, 17, 33, 65}) {
        cases.push_back({"odd width", gaussian(500, width, random), gaussian(30, width, random)});
    }
    return cases;
}

TEST(ScreenedQueries, HardCasesGiveTheSameBitsAsMeasuringEveryPair) {
    for (const HardCase& c : hard_cases()) {
        // The width tells apart the cases that share the name "odd width".
        SCOPED_TRACE(std::string(c.name) + ", width " + std::to_string(c.rows[0].size()));
        expect_same_with_and_without_screen(c.rows, c.queries);
    }
}

// Random clustered data of random shapes, across several key blocks: the property the screen
// must keep.
TEST(ScreenedQueries, RandomClustersGiveTheSameBitsAsMeasuringEveryPair) {
    std::mt19937 random(99);
    for (int trial = 0; trial < 4; ++trial) {
        const std::size_t width = 1 + random() % 70;
        const std::size_t count = 200 + random() % 1500;
        const Rows centres = gaussian(1 + random() % 12, width, random, 3.0f);
        // The spread runs from 1 down to 2^-11 (about 0.0005) around centres of spread 3, from
        // overlapping clusters to tight ones. The cast comes before the minus because negating the
        // unsigned draw would wrap.
        const float spread = std::ldexp(1.0f, -static_cast<int>(random() % 12));
        Rows rows = gaussian(count, width, random, spread);
        for (std::size_t i = 0; i < count; ++i) {
            for (std::size_t c = 0; c < width; ++c) rows[i][c] += centres[i % centres.size()][c];
        }
        Rows queries = gaussian(150, width, random, spread);
        for (std::size_t q = 0; q < queries.size(); ++q) {
            // Queries use the same centres as the rows, so each has a cluster of near rows and,
            // with several centres, far ones to skip.
            for (std::size_t c = 0; c < width; ++c) queries[q][c] += centres[q % centres.size()][c];
        }
        SCOPED_TRACE("trial " + std::to_string(trial) + ": " + std::to_string(count) + " x " +
                     std::to_string(width));
        expect_same_with_and_without_screen(rows, queries);
    }
}

}  // namespace
}  // namespace vk
