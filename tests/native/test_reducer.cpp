// The reducer as its callers use it: errors, edge cases, layout quality, reproducibility
// and the worker pool's behaviour after fork.
#include <gtest/gtest.h>
#include <omp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "reducer/pipeline.hpp"
#include "reducer/random.hpp"
#include "reducer/reducer.hpp"
#include "support.hpp"

namespace vk::reducer {
namespace {

using vk::testing::with_threads;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Gaussian clusters (cluster of row i: i mod clusters) with centres far apart.
Matrix clustered_rows(std::size_t rows, std::size_t cols, std::size_t clusters,
                      std::uint64_t seed) {
    Random random(seed);
    std::vector<float> centres(clusters * cols);
    for (float& v : centres) v = 20.0f * random.standard_normal();
    Matrix x(rows, cols);
    for (std::size_t i = 0; i < rows; ++i) {
        for (std::size_t c = 0; c < cols; ++c) {
            x.row(i)[c] = centres[(i % clusters) * cols + c] + random.standard_normal();
        }
    }
    return x;
}

Matrix run(const Matrix& x) {
    ReducerResult result = run_reducer(x.view(), embedding_settings(x.rows()));
    if (auto* error = std::get_if<ReducerError>(&result)) {
        ADD_FAILURE() << "reducer failed: " << error->message;
        return {};
    }
    return std::get<Matrix>(std::move(result));
}

// The result for `data` both ways a caller can ask for it: from the rows, and from the rows
// normalised beforehand (as the Python class keeps them).
std::array<ReducerResult, 2> both_ways(MatrixView data, const ReducerSettings& settings) {
    Matrix copy(data.rows, data.cols);
    std::copy_n(data.data, data.rows * data.cols, copy.data());
    return {run_reducer(data, settings), run_reducer(normalize_rows(std::move(copy)), settings)};
}

void expect_finite_layout(const Matrix& layout, std::size_t rows, const char* what) {
    ASSERT_EQ(layout.rows(), rows) << what;
    ASSERT_EQ(layout.cols(), 2u) << what;
    for (const float v : layout.values()) ASSERT_TRUE(std::isfinite(v)) << what;
}

bool identical(const Matrix& a, const Matrix& b) {
    return a.rows() == b.rows() && a.cols() == b.cols() &&
           std::equal(a.values().begin(), a.values().end(), b.values().begin(),
                      [](float x, float y) {
                          return std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
                      });
}

// Share of points whose 10 nearest points in the layout all lie in their own cluster.
double cluster_purity(const Matrix& layout, std::size_t clusters) {
    const std::size_t n = layout.rows();
    std::size_t pure = 0;
    std::vector<std::pair<float, std::size_t>> order(n);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            const float dx = layout.row(i)[0] - layout.row(j)[0];
            const float dy = layout.row(i)[1] - layout.row(j)[1];
            order[j] = {j == i ? kInf : dx * dx + dy * dy, j};
        }
        std::partial_sort(order.begin(), order.begin() + 10, order.end());
        pure += std::all_of(order.begin(), order.begin() + 10,
                            [&](const auto& o) { return o.second % clusters == i % clusters; });
    }
    return static_cast<double>(pure) / static_cast<double>(n);
}

TEST(Reducer, ReportsTooFewRowsAndNoEntries) {
    const float values[4] = {1, 2, 3, 4};
    struct Case {
        MatrixView data;
        const char* message;
    };
    const Case cases[] = {
        {{nullptr, 0, 0}, "Sample size must be larger than one"},
        {{values, 1, 4}, "Sample size must be larger than one"},
        {{values, 0, 3}, "Sample size must be larger than one"},
        {{values, 2, 0}, "Failed to compute min or max of X: the array is empty"},
        {{values, 9000, 0}, "Failed to compute min or max of X: the array is empty"},
    };
    for (const auto& c : cases) {
        for (const ReducerResult& result : both_ways(c.data, embedding_settings(c.data.rows))) {
            ASSERT_TRUE(std::holds_alternative<ReducerError>(result)) << c.message;
            EXPECT_EQ(std::get<ReducerError>(result).message, c.message);
        }
    }
}

TEST(Reducer, SmallAndDegenerateInputsGiveFinitePoints) {
    struct Case {
        const char* name;
        std::size_t rows;
        std::size_t cols;
        float (*value)(std::size_t i, std::size_t c);
    };
    const Case cases[] = {
        // Each point is the other's only neighbour: every far slot stays empty.
        {"two rows", 2, 3, [](std::size_t i, std::size_t c) { return float(i + c); }},
        {"thirteen rows", 13, 4, [](std::size_t i, std::size_t c) { return float(i * c % 7); }},
        // 10 neighbours, 3 far pairs drawn, 17 far slots empty per point.
        {"fourteen rows", 14, 4, [](std::size_t i, std::size_t c) { return float(i * c % 5); }},
        // Every normalised entry and distance 0, every point scale the floor.
        {"identical rows", 300, 8, [](std::size_t, std::size_t c) { return 3.0f + float(c); }},
        // Largest entry 0: divided by the range.
        {"no positive entry", 300, 8,
         [](std::size_t i, std::size_t c) { return -float((i * 7 + c) % 13); }},
        // All zero: nothing to divide by.
        {"all zero", 300, 8, [](std::size_t, std::size_t) { return 0.0f; }},
        {"one column", 300, 1, [](std::size_t i, std::size_t) { return float(i % 17); }},
    };
    for (const auto& c : cases) {
        Matrix x(c.rows, c.cols);
        for (std::size_t i = 0; i < c.rows; ++i) {
            for (std::size_t k = 0; k < c.cols; ++k) x.row(i)[k] = c.value(i, k);
        }
        expect_finite_layout(run(x), c.rows, c.name);
    }
}

TEST(Reducer, RefusesNonFiniteEntriesAndOverflowNamingTheFirst) {
    // One NaN or infinity would turn every normalised value non-finite and the layout into
    // noise; finite entries too far apart overflow while they are normalised.
    struct Case {
        float bad;
        const char* message;
    };
    const Case cases[] = {
        {kNaN, "X holds a non-finite value (nan) at row 7, column 3"},
        {-kNaN, "X holds a non-finite value (nan) at row 7, column 3"},
        {kInf, "X holds a non-finite value (inf) at row 7, column 3"},
        {-kInf, "X holds a non-finite value (-inf) at row 7, column 3"},
        // The range from −3e38 to 3e38 exceeds single precision.
        {-3e38f, "normalising X overflows single precision at row 0, column 0"},
    };
    for (const std::size_t rows : {50u, 8000u}) {
        for (const auto& c : cases) {
            Matrix x = clustered_rows(rows, 6, 3, 1);
            x.row(7)[3] = c.bad;
            x.row(rows - 1)[5] = kNaN;  // a later one is not the one named
            if (c.bad == -3e38f) {
                x.row(0)[0] = 3e38f;
                x.row(rows - 1)[5] = 1.0f;
            }
            for (const ReducerResult& result : both_ways(x.view(), embedding_settings(rows))) {
                ASSERT_TRUE(std::holds_alternative<ReducerError>(result)) << c.message;
                EXPECT_EQ(std::get<ReducerError>(result).message, c.message) << rows << " rows";
            }
        }
    }
}

TEST(Reducer, RowsNormalisedBeforehandGiveTheSameLayout) {
    const Matrix x = clustered_rows(600, 10, 3, 8);
    ReducerSettings approximate = embedding_settings(600);
    approximate.exact_search_limit = 0;
    for (const ReducerSettings& settings : {embedding_settings(600), approximate}) {
        const auto results = both_ways(x.view(), settings);
        EXPECT_TRUE(identical(std::get<Matrix>(results[0]), std::get<Matrix>(results[1])))
            << "search up to " << settings.exact_search_limit << " rows exact";
    }
}

TEST(Reducer, SeparatedClustersStaySeparated) {
    for (const std::size_t rows : {600u, 8000u}) {
        const Matrix layout = run(clustered_rows(rows, 30, 4, 2));
        EXPECT_GT(cluster_purity(layout, 4), 0.99) << rows << " rows";
    }
}

TEST(Reducer, ScalingTheInputByAPowerOfTwoChangesNothing) {
    const Matrix x = clustered_rows(400, 12, 3, 3);
    Matrix scaled(400, 12);
    for (std::size_t v = 0; v < 400 * 12; ++v) scaled.data()[v] = 4.0f * x.data()[v];
    EXPECT_TRUE(identical(run(x), run(scaled)));
}

TEST(Reducer, ExactPathIsBitIdenticalOnAnyNumberOfWorkers) {
    // The embedding settings, and a large neighbour count, whose many pairs per iteration put
    // the optimiser's iterations on the pool too.
    ReducerSettings many_pairs = embedding_settings(2000);
    many_pairs.neighbor_override = 120;
    const std::pair<Matrix, ReducerSettings> cases[] = {
        {clustered_rows(1500, 20, 5, 4), embedding_settings(1500)},
        {clustered_rows(2000, 20, 5, 7), many_pairs},
    };
    for (const auto& [x, settings] : cases) {
        auto layout = [&] {
            ReducerResult result = run_reducer(x.view(), settings);
            return std::get<Matrix>(std::move(result));
        };
        const Matrix one = with_threads(1, layout);
        for (const int threads : {2, 3, 4}) {
            EXPECT_TRUE(identical(one, with_threads(threads, layout)))
                << threads << " workers, " << x.rows() << " rows";
        }
    }
}

TEST(Reducer, ApproximatePathIsBitIdenticalOnAnyNumberOfWorkers) {
    const Matrix x = clustered_rows(8000, 16, 6, 5);
    const Matrix one = with_threads(1, [&] { return run(x); });
    expect_finite_layout(one, 8000, "approximate path");
    for (const int threads : {2, 3}) {
        EXPECT_TRUE(identical(one, with_threads(threads, [&] { return run(x); })))
            << threads << " workers";
    }
}

TEST(Reducer, HowTheOptimiserCutsItsWorkLeavesTheLayoutBitIdentical) {
    // Owner blocks of the optimiser's default size (1,024 rows here), of 2,048 and of 4,096
    // rows: every point's gradient sums the same terms in the same order. The exact path on the
    // whole pool; the approximate path on one worker, where its index is built the same way every
    // time.
    struct Case {
        Matrix x;
        int threads;
    };
    const Case cases[] = {
        {clustered_rows(1500, 20, 5, 4), omp_get_max_threads()},
        {clustered_rows(20000, 16, 6, 5), 1},
    };
    for (const auto& [x, threads] : cases) {
        auto layout = [&](std::size_t owner_block) {
            return with_threads(threads, [&] {
                StageOptions options;
                options.owner_block = owner_block;
                ReducerResult result =
                    run_stages(x.view(), embedding_settings(x.rows()), nullptr, options);
                return std::get<Matrix>(std::move(result));
            });
        };
        const Matrix by_default = layout(0);
        expect_finite_layout(by_default, x.rows(), "default owner blocks");
        for (std::size_t owner_block : {2048, 4096}) {
            EXPECT_TRUE(identical(by_default, layout(owner_block)))
                << x.rows() << " rows, owner blocks of " << owner_block;
        }
    }
}

TEST(Reducer, AForkedChildRunsItsOwnReductionToTheEnd) {
    // The pool has run in this process; libgomp's pool does not survive fork, so the child
    // must run its parallel stages on its own thread instead of waiting for lost workers.
    const Matrix x = clustered_rows(300, 10, 3, 6);
    const Matrix expected = with_threads(2, [&] { return run(x); });
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ReducerResult result = run_reducer(x.view(), embedding_settings(x.rows()));
        const auto* layout = std::get_if<Matrix>(&result);
        _exit(layout != nullptr && identical(*layout, expected) ? 0 : 1);
    }
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            FAIL() << "the forked child hung";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's layout differs from the parent's";
}

}  // namespace
}  // namespace vk::reducer
