// The selection engine and its three strategies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <random>
#include <string>

#include "combination_selection.hpp"
#include "failure.hpp"
#include "support.hpp"

namespace vk {
namespace {

using Picks = std::vector<std::uint64_t>;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

RowList rows(const testing::Rows& values) {
    return testing::row_list(values);
}

using testing::matrix;

// The rows of a matrix as the list the strategies take.
RowList row_list(const Matrix& m) {
    RowList l;
    for (std::size_t i = 0; i < m.rows(); ++i) {
        l.append_values(m.row(i));
        l.end_row();
    }
    return l;
}

// `count` cluster centres of `d` columns, normal with standard deviation `scale`.
Matrix random_centres(std::size_t count, std::size_t d, float scale, std::mt19937& random) {
    std::normal_distribution<float> normal;
    Matrix centres(count, d);
    for (std::size_t i = 0; i < count; ++i) {
        for (float& v : centres.row(i)) v = scale * normal(random);
    }
    return centres;
}

using testing::failure_of;

// The plain computation of a run, written out as the definitions state it: a score vector of n
// zeros, each strategy's utilities() floored, logged with logf, scaled and added in order (a
// length-1 operand repeated), exclusion, then a scan for the first strictly greater score.
// Works on copies of the engine's strategies, so that the engine's own run can be compared.
Picks plain_run(CombinationSelection copy, std::uint64_t n, std::uint64_t picks) {
    Picks chosen;
    auto add = [](std::vector<float>& scores, const std::vector<float>& u, float strength) {
        auto c = [&](float v) { return std::log(v > 1e-8f ? v : 1e-8f) * strength; };
        if (u.size() == scores.size()) {
            for (std::size_t i = 0; i < u.size(); ++i) scores[i] = scores[i] + c(u[i]);
        } else if (u.size() == 1) {
            for (float& s : scores) s = s + c(u[0]);
        } else {
            const float s0 = scores.at(0);
            scores.assign(u.size(), 0.0f);
            for (std::size_t i = 0; i < u.size(); ++i) scores[i] = s0 + c(u[i]);
        }
    };
    auto weighting = copy.weighting();
    auto diversifying = copy.diversifying();
    auto balancing = copy.balancing();
    for (std::uint64_t p = 0; p < picks; ++p) {
        std::vector<float> scores(n, 0.0f);
        for (const auto& s : weighting) add(scores, s.utilities(), s.strength());
        for (const auto& s : diversifying) add(scores, s.utilities(), s.strength());
        for (const auto& s : balancing) add(scores, s.utilities(), s.strength());
        for (const auto done : chosen) scores[done] = CombinationSelection::kExclusionScore;
        std::size_t best = 0;
        for (std::size_t i = 1; i < scores.size(); ++i) {
            if (scores[i] > scores[best]) best = i;
            if (std::isnan(scores[i]) || std::isnan(scores[best])) throw std::runtime_error("NaN");
        }
        for (auto& s : weighting) s.add_selected_sample(best);
        for (auto& s : diversifying) s.add_selected_sample(best);
        for (auto& s : balancing) s.add_selected_sample(best);
        chosen.push_back(best);
    }
    return chosen;
}

// Soft class rows with some exact duplicates, values that no probability takes (zeros, negative
// entries, an infinity, NaN), and a row of all zeros.
Matrix hard_class_rows(std::size_t n, std::size_t classes, std::mt19937& random) {
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    Matrix rows(n, classes);
    for (std::size_t i = 0; i < n; ++i) {
        auto row = rows.row(i);
        if (i > 3 && random() % 5 == 0) {  // a copy of an earlier row
            const auto earlier = rows.row(random() % i);
            std::copy(earlier.begin(), earlier.end(), row.begin());
            continue;
        }
        for (float& v : row) v = uniform(random);
    }
    if (n > 40 && classes > 1) {
        rows.row(7)[0] = -0.5f;
        rows.row(11)[1] = kInf;
        rows.row(13)[0] = kNaN;
        std::fill(rows.row(17).begin(), rows.row(17).end(), 0.0f);
        rows.row(19)[classes - 1] = -0.0f;
    }
    return rows;
}

TEST(CombinationSelection, WeightingPicksFollowTheScores) {
    struct Case {
        std::vector<std::pair<std::vector<float>, float>> strategies;
        std::uint64_t total, picks;
        Picks expected;
    };
    const Case cases[] = {
        {{{{1, 3, 2}, 1.0f}}, 3, 3, {1, 2, 0}},
        // After the first strategy has been served, the second one's favourite wins.
        {{{{10, 10, 1}, 1.0f}, {{1, 1, 10}, 1.0f}}, 3, 2, {0, 2}},
        // The stronger strategy's favourite.
        {{{{1, 4}, 1.0f}, {{4, 1}, 2.0f}}, 2, 1, {0}},
        // No strategies: every tie goes to the lowest index.
        {{}, 3, 3, {0, 1, 2}},
        // More picks than candidates: only exclusion scores remain and 0 wins again.
        {{{{1, 2}, 1.0f}}, 2, 4, {1, 0, 0, 0}},
        // Length-1 scores take the strategy's length.
        {{{{1, 5, 2}, 1.0f}}, 1, 2, {1, 2}},
    };
    for (const auto& c : cases) {
        CombinationSelection engine;
        for (const auto& [weights, strength] : c.strategies) {
            engine.add_weighting_strategy(weights, strength);
        }
        EXPECT_EQ(engine.run_selection(c.total, c.picks), c.expected);
    }
}

TEST(CombinationSelection, ZeroPicksTouchNothing) {
    CombinationSelection engine;
    engine.add_weighting_strategy({1, 2}, 1.0f);
    EXPECT_TRUE(engine.run_selection(1ull << 62, 0).empty());
    EXPECT_EQ(engine.weighting()[0].chosen_weight_sum(), 0.0f);
}

TEST(CombinationSelection, PickCountsNoMemoryHoldsFailAfterTheFirstPicks) {
    // 3 candidates and 2^63 (or 2^59, 2^45) picks: the result cannot exist. The run fails once
    // its first picks are made, not after looping until memory runs out; those picks stay
    // registered, as after any failure.
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer's operator new ends the process instead of throwing bad_alloc, so only
    // the count beyond any vector's size is tried there.
    for (std::uint64_t picks : {1ull << 63}) {
#else
    for (std::uint64_t picks : {1ull << 63, 1ull << 59, 1ull << 45}) {
#endif
        CombinationSelection engine;
        engine.add_weighting_strategy({1, 3, 2}, 1.0f);
        EXPECT_THROW(engine.run_selection(3, picks), std::bad_alloc) << picks;
        EXPECT_GT(engine.weighting()[0].chosen_weight_sum(), 6.0f);
    }
}

TEST(CombinationSelection, HugePickCountsMeetThePicksOwnFailuresFirst) {
    // No candidate at all: the first pick finds none, whatever the count.
    CombinationSelection empty;
    EXPECT_EQ(testing::failure_of([&] { empty.run_selection(0, 1ull << 40); }),
              "a required value was missing");
    // One weight for three candidates: index 0 is registered, then index 1 is unknown.
    CombinationSelection one_weight;
    one_weight.add_weighting_strategy({1}, 1.0f);
    try {
        one_weight.run_selection(3, 1ull << 40);
        FAIL() << "no failure";
    } catch (const InternalFailure& failure) {
        EXPECT_EQ(failure.message(),
                  "The index of the selected_sample (1) is bigger than the number of samples (1)");
        // Reported where the strategy checked the index, not inside the shared helper.
        EXPECT_NE(std::string(failure.where().function_name()).find("add_selected_sample"),
                  std::string::npos)
            << failure.where().function_name();
    }
    EXPECT_EQ(one_weight.weighting()[0].chosen_weight_sum(), 1.0f);
}

TEST(CombinationSelection, StateCarriesOverBetweenRuns) {
    CombinationSelection engine;
    engine.add_weighting_strategy({10, 1, 1}, 1.0f);
    engine.add_weighting_strategy({1, 1, 10}, 1.0f);
    EXPECT_EQ(engine.run_selection(3, 1), Picks{0});
    // Both strategies now carry the first pick; 2 balances them best.
    EXPECT_EQ(engine.run_selection(3, 1), Picks{2});
    EXPECT_EQ(engine.weighting()[0].chosen_weight_sum(), 11.0f);
}

TEST(CombinationSelection, MinusInfinityRanksBelowExclusion) {
    CombinationSelection engine;
    // Candidate 1 stays below the floor: ln(1e-8) × inf = -inf.
    engine.add_weighting_strategy({2, -10}, kInf);
    EXPECT_EQ(engine.run_selection(2, 2), (Picks{0, 0}));
}

TEST(CombinationSelection, Failures) {
    const std::string missing = "a required value was missing";
    struct Case {
        const char* name;
        std::function<void(CombinationSelection&)> run;
        std::string message_part;
    };
    const Case cases[] = {
        {"no candidates", [](auto& e) { e.run_selection(0, 1); }, missing},
        {"nan score",
         [](auto& e) {
             e.add_weighting_strategy({kInf, 1}, 0.0f);  // 0 × inf
             e.run_selection(2, 1);
         },
         missing},
        {"uneven lengths",
         [](auto& e) {
             e.add_weighting_strategy({1, 2}, 1.0f);
             e.run_selection(3, 1);
         },
         "incompatible shapes"},
        {"empty pool, strategy of two",
         [](auto& e) {
             e.add_weighting_strategy({1, 2}, 1.0f);
             e.run_selection(0, 1);
         },
         "incompatible shapes"},
        {"single weight repeated",
         [](auto& e) {
             e.add_weighting_strategy({1}, 1.0f);
             e.add_weighting_strategy({1, 1, 5}, 1.0f);
             e.run_selection(3, 1);
         },
         "The index of the selected_sample (2) is bigger than the number of samples (1)"},
        {"dimension mismatch",
         [](auto& e) {
             e.add_balancing_strategy(matrix({{0.2f, 0.8f}}), {1.0f}, 1.0f);
         },
         "DimensionMismatch(2, 1)"},
        {"huge pool", [](auto& e) { e.run_selection(1ull << 61, 1); }, "capacity overflow"},
        {"uneven embeddings",
         [](auto& e) {
             e.add_diversifying_strategy(rows({{1, 2}, {3}}), 1.0f);
         },
         "incompatible shapes"},
    };
    for (const auto& c : cases) {
        CombinationSelection engine;
        const std::string message = failure_of([&] { c.run(engine); });
        EXPECT_NE(message.find(c.message_part), std::string::npos) << c.name << ": " << message;
    }
}

TEST(CombinationSelection, SingleCandidateNeedsNoComparison) {
    CombinationSelection engine;
    engine.add_weighting_strategy({kInf}, 0.0f);
    EXPECT_EQ(engine.run_selection(1, 1), Picks{0});
}

TEST(CombinationSelection, FailedRunKeepsEarlierRegistrations) {
    CombinationSelection engine;
    engine.add_weighting_strategy({1, 2}, 1.0f);
    engine.add_weighting_strategy({5}, 1.0f);
    // Pick 1 is registered with the first strategy, then fails at the single-weight one.
    EXPECT_NE(failure_of([&] { engine.run_selection(2, 1); }), "no failure");
    EXPECT_EQ(engine.weighting()[0].chosen_weight_sum(), 2.0f);
    EXPECT_EQ(engine.weighting()[1].chosen_weight_sum(), 0.0f);
}

TEST(DiversifyingStrategy, FarthestPointOrder) {
    CombinationSelection engine;
    engine.add_diversifying_strategy(rows({{0, 0}, {1, 0}, {10, 0}, {10, 1}}), 1.0f);
    EXPECT_EQ(engine.run_selection(4, 3), (Picks{0, 3, 1}));
}

TEST(DiversifyingStrategy, UtilitiesTrackTheRegisteredSet) {
    DiversifyingStrategy s(rows({{0, 0}, {3, 4}, {6, 8}}), 1.0f);
    EXPECT_EQ(s.utilities(), (std::vector<float>{1e8f, 1e8f, 1e8f}));
    s.add_selected_sample(0);
    EXPECT_EQ(s.utilities(), (std::vector<float>{1e8f, 12.5f, 50.0f}));
    s.add_selected_sample(2);
    // Entry 0 is now D(0, 2); the offset is D(0, 2) + D(2, 0).
    EXPECT_EQ(s.utilities(), (std::vector<float>{150.0f, 112.5f, 150.0f}));
    // Registering again changes no entry, only adds it once more to the offset.
    s.add_selected_sample(2);
    EXPECT_EQ(s.min_distances(), (std::vector<float>{50.0f, 12.5f, 50.0f}));
    EXPECT_EQ(s.utilities()[1], 12.5f + 150.0f);
}

TEST(DiversifyingStrategy, FarSamplesCapAtInitialDistance) {
    DiversifyingStrategy s(rows({{0}, {1e5f}}), 1.0f);
    s.add_selected_sample(0);
    EXPECT_EQ(s.utilities()[1], 1e8f);
}

TEST(DiversifyingStrategy, UnknownIndex) {
    DiversifyingStrategy empty(RowList{}, 1.0f);
    EXPECT_EQ(failure_of([&] { empty.add_selected_sample(0); }),
              "The index of the selected_sample (0) is bigger than the number of samples (0)");
    DiversifyingStrategy two(rows({{0}, {1}}), 1.0f);
    EXPECT_NE(failure_of([&] { two.add_selected_sample(2); }), "no failure");
    EXPECT_EQ(failure_of([&] { two.add_selected_sample(1); }), "no failure");
    EXPECT_EQ(two.selected_samples(), Picks{1});
}

// What the screened strategy of expect_screen_changes_nothing left unmeasured.
struct ScreenWork {
    std::size_t last_measured = 0;  // rows measured at the last registration
    std::size_t passed_over = 0;    // rows passed over by their groups, over all registrations
};

// A farthest-point run of `picks` registrations on two strategies over the same rows, one with
// the screen (on every width, its groups tested as `tests` says) and one measuring every row:
// the picks and every entry of the minimum distances must be the same bits after each
// registration, and after registering the first picks once more.
ScreenWork expect_screen_changes_nothing(const Matrix& points, std::size_t picks,
                                         const std::string& label,
                                         GroupTests tests = GroupTests::always) {
    DiversifyingStrategy screened(row_list(points), 1.0f,
                                  {.enabled = true, .min_width = 1, .group_tests = tests});
    DiversifyingStrategy plain(row_list(points), 1.0f, ScreenSettings::off());
    ScreenWork work;
    const auto expect_same = [&](const std::string& when) {
        const auto& a = screened.min_distances();
        const auto& b = plain.min_distances();
        EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0)
            << label << ", " << when;
        work.last_measured = screened.last_measured();
        work.passed_over += screened.last_passed_over();
    };
    std::uint64_t pick = 0;
    std::vector<char> chosen(points.rows(), 0);
    for (std::size_t p = 0; p < std::min(picks, points.rows()); ++p) {
        screened.add_selected_sample(pick);
        plain.add_selected_sample(pick);
        chosen[pick] = 1;
        expect_same("registration " + std::to_string(p));
        const auto& b = plain.min_distances();
        // The next pick: the largest entry among the rows not chosen, the lowest index on ties.
        std::optional<std::uint64_t> next;
        for (std::size_t i = 0; i < b.size(); ++i) {
            if (!chosen[i] && (!next || b[i] > b[*next])) next = i;
        }
        if (!next) break;
        pick = *next;
    }
    const std::vector<std::uint64_t> again(
        screened.selected_samples().begin(),
        screened.selected_samples().begin() + std::min<std::size_t>(3, picks));
    for (const std::uint64_t sample : again) {
        screened.add_selected_sample(sample);
        plain.add_selected_sample(sample);
        expect_same("registering " + std::to_string(sample) + " again");
    }
    return work;
}

TEST(DiversifyingStrategy, ScreenChangesNoBitOnHardCases) {
    const float big = std::numeric_limits<float>::max();
    std::mt19937 random(3);
    std::normal_distribution<float> normal;
    const auto gaussian = [&](std::size_t n, std::size_t d, float spread, float offset) {
        Matrix m(n, d);
        for (std::size_t i = 0; i < n; ++i) {
            for (float& v : m.row(i)) v = offset + spread * normal(random);
        }
        return m;
    };
    struct Case {
        std::string label;
        Matrix points;
    };
    std::vector<Case> cases;
    {  // exact duplicates and near-copies
        Matrix m = gaussian(60, 24, 1.0f, 0.0f);
        for (std::size_t i = 30; i < 60; ++i) {
            std::copy_n(m.row(i - 30).begin(), 24, m.row(i).begin());
            if (i % 3 == 0) m.row(i)[i % 24] = std::nextafter(m.row(i)[i % 24], big);
        }
        cases.push_back({"duplicates", std::move(m)});
    }
    cases.push_back({"offset 1e4", gaussian(80, 40, 1e-2f, 1e4f)});
    {  // lattice points: many exactly equal distances
        Matrix m(64, 3);
        for (std::size_t i = 0; i < 64; ++i) {
            m.row(i)[0] = static_cast<float>(i % 4);
            m.row(i)[1] = static_cast<float>(i / 4 % 4);
            m.row(i)[2] = static_cast<float>(i / 16);
        }
        cases.push_back({"near-ties", std::move(m)});
    }
    {
        Matrix m = gaussian(50, 33, 1.0f, 0.0f);
        for (std::size_t i = 0; i < 50; ++i) m.row(i)[7] = 1e5f * static_cast<float>(i % 5);
        cases.push_back({"dominant column", std::move(m)});
    }
    {
        Matrix m = gaussian(40, 17, 1.0f, 0.0f);
        m.row(3)[2] = kNaN;
        m.row(9)[16] = kInf;
        m.row(11)[0] = -kInf;
        m.row(12)[0] = -kInf;
        cases.push_back({"NaN and infinities", std::move(m)});
    }
    {
        Matrix m = gaussian(30, 20, 1.0f, 0.0f);
        for (std::size_t i = 0; i < 30; i += 2) m.row(i)[i % 20] = i % 4 == 0 ? big : -big;
        m.row(5)[1] = 1e38f;
        cases.push_back({"near the largest float", std::move(m)});
    }
    cases.push_back({"d = 1", gaussian(50, 1, 1.0f, 0.0f)});
    cases.push_back({"d = 385", gaussian(40, 385, 1.0f, 0.0f)});
    cases.push_back({"tiny values", gaussian(40, 31, 1e-40f, 0.0f)});
    for (const Case& c : cases) {
        for (const GroupTests tests : {GroupTests::always, GroupTests::adaptive}) {
            expect_screen_changes_nothing(c.points, 40, c.label, tests);
        }
    }
}

TEST(DiversifyingStrategy, ScreenChangesNoBitOnClusters) {
    // Clusters with near-copies, as embeddings come: late registrations are screened down to a
    // few rows, and the state stays the same bits as measuring every row.
    std::mt19937 random(5);
    std::normal_distribution<float> normal;
    const std::size_t n = 3000, d = 48;
    const Matrix centres = random_centres(20, d, 3.0f, random);
    Matrix points(n, d);
    for (std::size_t i = 0; i < n; ++i) {
        const float spread = i % 10 == 0 ? 1e-6f : 0.5f;
        for (std::size_t j = 0; j < d; ++j) {
            points.row(i)[j] = centres.row(i % 20)[j] + spread * normal(random);
        }
    }
    // Once every cluster holds a registered sample, the groups pass over most rows of every
    // registration; tested as they pay off, they do so too.
    const ScreenWork always = expect_screen_changes_nothing(points, 150, "clusters");
    EXPECT_LT(always.last_measured, n / 10);
    EXPECT_GT(always.passed_over, 100 * n / 2);
    const ScreenWork adaptive =
        expect_screen_changes_nothing(points, 150, "clusters", GroupTests::adaptive);
    EXPECT_EQ(adaptive.last_measured, always.last_measured);
    EXPECT_GT(adaptive.passed_over, 50 * n / 2);
    EXPECT_EQ(expect_screen_changes_nothing(points, 150, "clusters", GroupTests::off).passed_over,
              0u);
    // Through the engine, with the screen as it is built by default.
    CombinationSelection screened, plain;
    screened.add_diversifying_strategy(row_list(points), 1.0f);
    plain.add_diversifying_strategy(row_list(points), 1.0f, ScreenSettings::off());
    EXPECT_EQ(screened.run_selection(n, 60), plain.run_selection(n, 60));
}

TEST(CombinationSelection, GroupsChangeNoBitAcrossRunsAndStrategies) {
    // Tight clusters with exact copies of rows, two diversifying strategies (the second over the
    // same rows far from the origin) beside a weighting one, and three runs on one engine: a
    // later run may pick rows that an earlier one registered, and every registration moves rows
    // between groups. The engine whose groups are tested at every registration and one that
    // measures every row must agree on every pick and every minimum distance.
    std::mt19937 random(8);
    std::normal_distribution<float> normal;
    const std::size_t n = 600, d = 20;
    const Matrix centres = random_centres(12, d, 4.0f, random);
    Matrix points(n, d), far(n, d);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < d; ++j) {
            points.row(i)[j] = i % 9 == 4 ? points.row(i - 1)[j]  // a copy of the row before
                                          : centres.row(i % 12)[j] + 0.2f * normal(random);
            far.row(i)[j] = 1e4f + points.row(i)[j];
        }
    }
    std::vector<float> weights(n);
    for (float& w : weights) w = 1.0f + 0.01f * static_cast<float>(random() % 7);
    const ScreenSettings tested{.group_tests = GroupTests::always};
    CombinationSelection grouped, plain;
    for (auto* engine : {&grouped, &plain}) {
        const ScreenSettings screen = engine == &grouped ? tested : ScreenSettings::off();
        engine->add_weighting_strategy(weights, 0.5f);
        engine->add_diversifying_strategy(row_list(points), 1.0f, screen);
        engine->add_diversifying_strategy(row_list(far), 0.7f, screen);
    }
    std::size_t passed_over = 0;
    for (const std::uint64_t picks : {40u, 25u, 60u}) {
        EXPECT_EQ(grouped.run_selection(n, picks), plain.run_selection(n, picks));
        for (std::size_t s = 0; s < 2; ++s) {
            const auto& a = grouped.diversifying()[s].min_distances();
            const auto& b = plain.diversifying()[s].min_distances();
            EXPECT_EQ(std::memcmp(a.data(), b.data(), n * sizeof(float)), 0)
                << "strategy " << s << " after a run of " << picks;
            passed_over += grouped.diversifying()[s].last_passed_over();
        }
    }
    EXPECT_GT(passed_over, 0u);
}

TEST(BalancingStrategy, PrefersTheMissingClass) {
    auto created = BalancingStrategy::create(matrix({{1, 0}, {0, 1}}), {}, {0.5f, 0.5f}, 1.0f);
    auto& s = std::get<BalancingStrategy>(created);
    const auto before = s.utilities();
    EXPECT_NEAR(before[0], 0.0869f, 1e-4f);
    EXPECT_EQ(before[0], before[1]);
    s.add_selected_sample(0);
    const auto after = s.utilities();
    EXPECT_NEAR(after[0], 0.0869f, 1e-4f);
    EXPECT_NEAR(after[1], 1.0f / std::log(2.0f), 1e-4f);
}

TEST(BalancingStrategy, ExactMatchGetsTheLargestUtility) {
    // One-hot target met exactly by candidate 0: L = 0.
    auto created =
        BalancingStrategy::create(matrix({{1, 0}, {0.9f, 0.1f}}), {}, {1.0f, 0.0f}, 1.0f);
    const auto u = std::get<BalancingStrategy>(created).utilities();
    EXPECT_EQ(u[0], 1e10f);
    EXPECT_GT(u[0], u[1]);
    EXPECT_NEAR(u[1], -1.0f / std::log(0.9f), 1e-3f);
}

TEST(BalancingStrategy, NoInfluenceWithoutTargetMass) {
    // An all-zero target and no classes give every candidate the same utility.
    for (auto& [m, target] : {std::pair{matrix({{1, 0}, {0, 1}}), std::vector<float>{0, 0}},
                              std::pair{matrix({{}, {}}), std::vector<float>{}}}) {
        const auto u =
            std::get<BalancingStrategy>(BalancingStrategy::create(m, {}, target, 1.0f)).utilities();
        ASSERT_EQ(u.size(), 2u);
        EXPECT_EQ(u[0], u[1]);
    }
}

// u_i written out for one row: sums from 0 in the order of the classes, logf for ln.
float plain_balancing_utility(std::span<const float> p, const std::vector<float>& mass,
                              const std::vector<float>& target) {
    std::vector<float> a(p.size());
    float total = 0.0f;
    for (std::size_t k = 0; k < p.size(); ++k) total += a[k] = p[k] + mass[k];
    const float denominator = total + 1e-10f;
    float weighted = 0.0f;
    for (std::size_t k = 0; k < p.size(); ++k) {
        weighted = weighted + std::log(a[k] / denominator + 1e-10f) * target[k];
    }
    float shifted = weighted + 1e-10f;
    if (shifted > -1e-10f) shifted = -1e-10f;
    return -1.0f / shifted;
}

void expect_plain_utilities(const BalancingStrategy& s, const Matrix& rows,
                            const std::vector<float>& target, const std::string& label) {
    const std::vector<float> u = s.utilities();
    ASSERT_EQ(u.size(), rows.rows()) << label;
    // Blocks of any bounds give the same values.
    std::vector<float> blocks(rows.rows());
    const auto source = s.utility_blocks();
    const std::size_t sizes[] = {1, 7, 1000, 333};
    for (std::size_t begin = 0, b = 0; begin < rows.rows(); ++b) {
        const std::size_t end = std::min(rows.rows(), begin + sizes[b % 4]);
        source.fill(begin, end, blocks.data() + begin);
        begin = end;
    }
    for (std::size_t i = 0; i < rows.rows(); ++i) {
        const float expected =
            plain_balancing_utility(rows.row(i), s.selected_class_mass(), target);
        std::uint32_t a, b, c;
        std::memcpy(&a, &u[i], 4);
        std::memcpy(&b, &expected, 4);
        std::memcpy(&c, &blocks[i], 4);
        ASSERT_EQ(a, b) << label << ", row " << i << ": " << u[i] << " against " << expected;
        ASSERT_EQ(c, b) << label << ", row " << i << " in blocks";
    }
}

TEST(BalancingStrategy, UtilitiesEqualThePlainFormula) {
    std::mt19937 random(11);
    struct Case {
        std::size_t n, classes;
        bool one_hot;
    };
    // Rows go eight at a time and their classes four at a time: counts of rows short of a
    // multiple of eight, classes from one to a few past a multiple of four, many classes, none;
    // one-hot rows and rows with many duplicates are grouped.
    for (const Case c :
         {Case{1000, 3, false}, Case{3001, 10, false}, Case{77, 600, false}, Case{5000, 10, true},
          Case{2000, 1, false}, Case{300, 0, false}, Case{1003, 4, false}, Case{517, 5, false},
          Case{130, 7, false}, Case{257, 8, false}, Case{65, 13, false}, Case{20, 2, false}}) {
        Matrix rows = c.one_hot ? Matrix(c.n, c.classes) : hard_class_rows(c.n, c.classes, random);
        if (c.one_hot) {
            for (std::size_t i = 0; i < c.n; ++i) rows.row(i)[random() % c.classes] = 1.0f;
        }
        std::vector<float> target(c.classes);
        for (float& t : target) t = static_cast<float>(random() % 5) * 0.1f;  // zeros among them
        auto s = std::get<BalancingStrategy>(BalancingStrategy::create(rows, {}, target, 1.0f));
        const std::string label = std::to_string(c.n) + " x " + std::to_string(c.classes);
        EXPECT_EQ(s.grouped(), c.one_hot || c.classes == 0) << label;
        expect_plain_utilities(s, rows, target, label + ", nothing registered");
        for (int pick = 0; pick < 3; ++pick) s.add_selected_sample(random() % c.n);
        expect_plain_utilities(s, rows, target, label + ", three registered");
    }
}

TEST(BalancingStrategy, LogarithmsOfEveryTableEntryAndSpecialDistributions) {
    // Rows (v, 1) put q_0 = v / (v + 1) and q_1 = 1 / (v + 1) across every exponent and every
    // sixteenth of the mantissa (the vector logarithm's table entries) and their edges; then
    // rows whose q is zero (1 − 1e-10 rounds to 1), negative, infinite or NaN, which the vector
    // forms leave to logf.
    std::vector<std::vector<float>> values;
    for (int exponent = -60; exponent <= 60; exponent += 3) {
        for (std::uint32_t high = 0; high < 32; ++high) {
            for (const std::uint32_t low : {0u, 1u, 0x3ffffu}) {
                const std::uint32_t bits =
                    static_cast<std::uint32_t>(127 + exponent) << 23 | high << 18 | low;
                float v;
                std::memcpy(&v, &bits, sizeof v);
                values.push_back({v, 1.0f});
            }
        }
    }
    for (const std::vector<float>& row : {std::vector<float>{1, -1e-10f},
                                          {1, -0.5f},
                                          {kInf, 1},
                                          {-kInf, 1},
                                          {kNaN, 1},
                                          {0, 0},
                                          {1e30f, 1e30f}}) {
        values.push_back(row);
    }
    Matrix rows(values.size(), 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::copy(values[i].begin(), values[i].end(), rows.row(i).begin());
    }
    for (const auto& target : {std::vector<float>{0.5f, 0.5f}, std::vector<float>{1, 0}}) {
        auto s = std::get<BalancingStrategy>(BalancingStrategy::create(rows, {}, target, 1.0f));
        expect_plain_utilities(s, rows, target, "rows (v, 1)");
    }
}

TEST(BalancingStrategy, ExactMatchesAndNegativeTargets) {
    // A one-hot target met exactly (L = 0) and nearly, negative target entries (L > 0), and
    // rows that cancel to a zero total.
    const Matrix rows = matrix({{1, 0, 0}, {0.999999f, 1e-6f, 0}, {1, -1, 0}, {0, 0, 1}});
    for (const auto& target : {std::vector<float>{1, 0, 0}, std::vector<float>{-1, 0.5f, 0},
                               std::vector<float>{0, 0, 0}}) {
        auto s = std::get<BalancingStrategy>(BalancingStrategy::create(rows, {}, target, 1.0f));
        expect_plain_utilities(s, rows, target, "target " + std::to_string(target[0]));
    }
}

TEST(BalancingStrategy, UtilityBoundsHoldAndFillAtGivesTheBits) {
    // Every row's bound is at least its utility, on soft rows, hard rows (negative, infinite and
    // NaN entries, all zeros), rows far below and far above the class mass (tiny, subnormal,
    // huge values), one-hot rows and rows that a class dominates, after several registration
    // histories (class masses from tiny to huge), for targets with zeros and a lone class. The
    // bound is not the trivial one for well-behaved rows, and fill_at gives the bits of fill.
    std::mt19937 random(23);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    for (const std::size_t classes : {1u, 3u, 4u, 10u, 13u}) {
        const std::size_t n = 3000;
        Matrix rows = hard_class_rows(n, classes, random);
        for (std::size_t i = 100; i < 400; ++i) {
            auto row = rows.row(i);
            const float scale = std::ldexp(1.0f, static_cast<int>(random() % 260) - 140);
            for (float& v : row) v = uniform(random) * scale;
            if (i % 3 == 0) {
                std::fill(row.begin(), row.end(), 0.0f);
                row[random() % classes] = i % 2 ? 1.0f : scale;
            }
        }
        std::vector<float> target(classes);
        for (float& t : target) t = static_cast<float>(random() % 4) * 0.25f;
        target[0] = 0.5f;
        for (const int history : {0, 1, 2, 3}) {
            auto s = std::get<BalancingStrategy>(BalancingStrategy::create(rows, {}, target, 1.0f));
            const std::size_t registrations = history == 0 ? 1 : history == 1 ? 200 : 3;
            for (std::size_t r = 0; r < registrations; ++r) {
                // Registered rows: well-behaved ones (100 and above hold the scaled rows).
                s.add_selected_sample(history == 2 ? 100 + 3 * r + 1 : 400 + random() % 2600);
            }
            const std::string label =
                std::to_string(classes) + " classes, history " + std::to_string(history);
            const auto source = s.utility_blocks();
            const bool positive_mass =
                std::all_of(s.selected_class_mass().begin(), s.selected_class_mass().end(),
                            [](float m) { return m > 0.0f; });
            ASSERT_EQ(source.bounded(), positive_mass) << label;
            if (!source.bounded()) continue;
            std::vector<float> u(n), bounds(n);
            source.fill(0, n, u.data());
            for (std::size_t begin = 0, b = 0; begin < n; ++b) {
                const std::size_t end = std::min(n, begin + std::size_t{1} + b % 37);
                source.fill_bounds(begin, end, bounds.data() + begin);
                begin = end;
            }
            const float largest = -1.0f / -1e-10f;
            std::size_t tight = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const auto row = rows.row(i);
                const bool valid = std::all_of(row.begin(), row.end(),
                                               [](float v) { return v >= 0.0f && v < kInf; });
                if (!valid) {
                    EXPECT_EQ(bounds[i], largest) << label << ", row " << i;
                    continue;
                }
                ASSERT_FALSE(std::isnan(u[i])) << label << ", row " << i;
                ASSERT_GE(bounds[i], u[i]) << label << ", row " << i;
                tight += i >= 400 && bounds[i] < u[i] * 1.01f;
            }
            if (history == 1) {
                EXPECT_GT(tight, 2500u) << label;
            }
            std::vector<std::size_t> indices;
            for (std::size_t i = 0; i < n; i += 1 + random() % 13) indices.push_back(i);
            std::vector<float> at(indices.size());
            source.fill_at(indices.data(), indices.size(), at.data());
            for (std::size_t j = 0; j < indices.size(); ++j) {
                EXPECT_EQ(std::memcmp(&at[j], &u[indices[j]], sizeof(float)), 0)
                    << label << ", index " << indices[j];
            }
        }
    }
    // No bound without it: a negative or infinite target entry, an all-zero target, a class
    // without mass.
    const Matrix soft = matrix({{0.5f, 0.5f}, {0.2f, 0.8f}});
    for (const auto& target :
         {std::vector<float>{-0.5f, 1}, std::vector<float>{kInf, 1}, std::vector<float>{0, 0}}) {
        auto s = std::get<BalancingStrategy>(BalancingStrategy::create(soft, {}, target, 1.0f));
        s.add_selected_sample(0);
        EXPECT_FALSE(s.utility_blocks().bounded()) << target[0];
    }
    auto one_class = std::get<BalancingStrategy>(
        BalancingStrategy::create(matrix({{1, 0}, {0.5f, 0.5f}}), {}, {0.5f, 0.5f}, 1.0f));
    one_class.add_selected_sample(0);
    EXPECT_FALSE(one_class.utility_blocks().bounded());
    one_class.add_selected_sample(1);
    EXPECT_TRUE(one_class.utility_blocks().bounded());
}

TEST(BalancingStrategy, RegistrationAndErrors) {
    auto mismatch = BalancingStrategy::create(matrix({{1, 0, 0}}), {}, {1, 0}, 1.0f);
    EXPECT_EQ(std::get<DimensionMismatch>(mismatch).printed(), "DimensionMismatch(3, 2)");
    auto created = BalancingStrategy::create(matrix({{0.25f, 0.75f}}), {}, {1, 0}, 1.0f);
    auto& s = std::get<BalancingStrategy>(created);
    s.add_selected_sample(0);
    s.add_selected_sample(0);
    EXPECT_EQ(s.selected_class_mass(), (std::vector<float>{0.5f, 1.5f}));
    EXPECT_EQ(failure_of([&] { s.add_selected_sample(1); }),
              "index out of range: the length is 1 but the index is 1");
    EXPECT_EQ(s.selected_class_mass(), (std::vector<float>{0.5f, 1.5f}));
}

TEST(CombinationSelection, PicksEqualThePlainComputation) {
    // Sizes across the engine's blocks of candidates and the balancing chunks of rows, with
    // weights whose logarithms tie (equal and next-to-equal values), hard weights, and every kind
    // of strategy with positive, negative and zero strengths.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> uniform(0.0f, 2.0f);
    for (const std::size_t n : {1u, 5u, 2048u, 4099u}) {
        std::vector<float> weights(n), ties(n);
        for (std::size_t i = 0; i < n; ++i) {
            weights[i] = uniform(random);
            // Neighbouring floats near 1000: eight or so of them share a logarithm.
            ties[i] = 1000.0f + static_cast<float>(random() % 4) * 0x1p-14f;
        }
        if (n > 10) {
            weights[3] = kNaN;
            weights[4] = -kInf;
            weights[5] = 0.0f;
            weights[6] = -1.0f;
            weights[8] = 1e-9f;
        }
        CombinationSelection engine;
        engine.add_weighting_strategy(weights, 1.0f);
        engine.add_weighting_strategy(ties, 0.5f);
        RowList embeddings;
        for (std::size_t i = 0; i < n; ++i) {
            embeddings.push_value(uniform(random));
            embeddings.push_value(uniform(random));
            embeddings.end_row();
        }
        engine.add_diversifying_strategy(std::move(embeddings), 0.75f);
        engine.add_balancing_strategy(hard_class_rows(n, 3, random), {0.2f, 0.3f, 0.5f}, 2.0f);
        const std::uint64_t picks = std::min<std::uint64_t>(n + 2, 40);
        const Picks expected = plain_run(engine, n, picks);
        EXPECT_EQ(engine.run_selection(n, picks), expected) << "n = " << n;
        // One strategy alone, which the engine scores only near the largest utility: ties in
        // every block (the lowest index wins), a strength so large that most scores fall below
        // the exclusion value or to minus infinity, a negative strength, and each other kind.
        std::vector<float> small(n);
        for (float& w : small) w = 0.001f + 0.06f * uniform(random) / 2.0f;
        const CombinationSelection one_strategy[] = {
            [&] {
                CombinationSelection e;
                e.add_weighting_strategy(ties, 1.0f);
                return e;
            }(),
            [&] {
                CombinationSelection e;
                e.add_weighting_strategy(small, 1e38f);
                return e;
            }(),
            [&] {
                CombinationSelection e;
                e.add_weighting_strategy(weights, -1.0f);
                return e;
            }(),
        };
        for (const auto& alone : one_strategy) {
            CombinationSelection copy = alone;
            EXPECT_EQ(copy.run_selection(n, picks), plain_run(alone, n, picks)) << "n = " << n;
        }
        CombinationSelection diversifying_alone, balancing_alone;
        RowList points;
        for (std::size_t i = 0; i < n; ++i) {
            points.push_value(static_cast<float>(i % 17));
            points.push_value(uniform(random));
            points.end_row();
        }
        diversifying_alone.add_diversifying_strategy(std::move(points), 1.0f);
        balancing_alone.add_balancing_strategy(hard_class_rows(n, 4, random), {1, 1, 0, 0}, 1.0f);
        for (auto* alone : {&diversifying_alone, &balancing_alone}) {
            const Picks plain = plain_run(*alone, n, picks);
            EXPECT_EQ(alone->run_selection(n, picks), plain) << "n = " << n;
        }
    }
}

TEST(CombinationSelection, BalancingScoredThroughBoundsEqualsThePlainComputation) {
    // Enough picks for the class mass to make the balancing bounds tight, so that most
    // candidates are never scored exactly: every kind together, two balancing strategies, ties
    // between candidates across blocks (duplicated rows with equal weights), hard class rows
    // and NaN weights, strengths that turn the bounds off for some terms (zero, negative,
    // infinite) and a strength so large that scores fall below the exclusion value, and more
    // picks than candidates (excluded candidates tie at the exclusion value).
    std::mt19937 random(31);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    struct Case {
        std::size_t n, picks;
        float balancing_strength, second_strength, weighting_strength;
        bool duplicates;
    };
    for (const Case c :
         {Case{5000, 120, 1.0f, 0.0f, 1.0f, false}, Case{4500, 100, 2.0f, 0.5f, 1.0f, true},
          Case{4200, 90, 1.0f, -1.0f, 0.5f, false}, Case{3000, 60, 1e30f, 0.0f, 1.0f, false},
          Case{2100, 60, 1.0f, kInf, 1.0f, false}, Case{2050, 60, 0.0f, 1.0f, -2.0f, true},
          Case{300, 310, 1.0f, 1.0f, 1.0f, false}}) {
        const std::size_t n = c.n;
        std::vector<float> weights(n);
        RowList points;
        Matrix classes = hard_class_rows(n, 5, random);
        Matrix other(n, 3);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t source = c.duplicates && i % 2 == 1 ? i - 1 : i;
            weights[i] = c.duplicates ? 1.0f : 0.1f + uniform(random);
            const float x = static_cast<float>(source % 29), y = static_cast<float>(source % 31);
            points.push_value(x);
            points.push_value(y);
            points.end_row();
            if (c.duplicates && source != i) {
                std::copy(classes.row(source).begin(), classes.row(source).end(),
                          classes.row(i).begin());
            }
            for (float& v : other.row(i)) v = uniform(random);
        }
        weights[n / 2] = kNaN;
        CombinationSelection engine;
        engine.add_weighting_strategy(weights, c.weighting_strength);
        engine.add_diversifying_strategy(std::move(points), 1.0f);
        engine.add_balancing_strategy(classes, {0.1f, 0.2f, 0.3f, 0.2f, 0.2f},
                                      c.balancing_strength);
        if (c.second_strength != 0.0f) {
            engine.add_balancing_strategy(other, {0.5f, 0.0f, 0.5f}, c.second_strength);
        }
        const Picks expected = plain_run(engine, n, c.picks);
        EXPECT_EQ(engine.run_selection(n, c.picks), expected) << "n = " << n;
    }
}

TEST(WeightingStrategy, NaNChosenWeightDisablesTheStrategy) {
    WeightingStrategy s({kNaN, 1, 2}, 1.0f);
    s.add_selected_sample(0);
    for (float u : s.utilities()) EXPECT_TRUE(std::isnan(u));
}

}  // namespace
}  // namespace vk
