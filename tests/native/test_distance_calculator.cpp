// Half squared distances, and the BLAS build they run on.
#include <dirent.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "blas.hpp"
#include "distance_calculator.hpp"
#include "distance_kernels.hpp"
#include "failure.hpp"
#include "support.hpp"

namespace vk {
namespace {

RowList rows(const testing::Rows& values) {
    return testing::row_list(values);
}

using testing::failure_of;

TEST(DistanceCalculator, SmallCases) {
    // Half squared distance of a 3-4-5 triangle: ½ · (9 + 16) = 12.5, which single precision holds
    // exactly, so equality can be tested.
    const DistanceCalculator c(rows({{0, 0}, {3, 4}}));
    EXPECT_EQ(c.distances_from_sample(0), (std::vector<float>{0.0f, 12.5f}));
    EXPECT_EQ(c.distances_to_query(std::vector<float>{3, 4}), (std::vector<float>{12.5f, 0.0f}));
}

TEST(DistanceCalculator, EmptyShapes) {
    const DistanceCalculator none{RowList{}};
    EXPECT_EQ(none.dimensions(), 0u);
    EXPECT_EQ(failure_of([&] { none.distances_from_sample(0); }),
              "index out of range: the length is 0 but the index is 0");
    EXPECT_TRUE(none.distances_to_query({}).empty());
    // The width is checked even with no rows to measure: one value does not match zero dimensions.
    EXPECT_NE(failure_of([&] { none.distances_to_query(std::vector<float>{1}); }), "no failure");

    // Rows without columns still count as rows: each distance is an empty sum, hence three zeros.
    const DistanceCalculator zero_width(rows({{}, {}, {}}));
    EXPECT_EQ(zero_width.distances_from_sample(2), (std::vector<float>(3, 0.0f)));
    EXPECT_EQ(zero_width.distances_to_query({}), (std::vector<float>(3, 0.0f)));
}

TEST(DistanceCalculator, Failures) {
    for (auto uneven : {rows({{1, 2}, {3}}), rows({{1, 2}, {3}, {4, 5, 6}})}) {
        EXPECT_NE(failure_of([&] { DistanceCalculator{uneven}; }).find("incompatible shapes"),
                  std::string::npos);
    }
    const DistanceCalculator c(rows({{1, 2}, {3, 4}}));
    EXPECT_EQ(failure_of([&] { c.distances_from_sample(2); }),
              "index out of range: the length is 2 but the index is 2");
    EXPECT_EQ(failure_of([&] { c.distances_from_sample(1); }), "no failure");
    for (std::size_t width : {1u, 3u}) {
        const std::string message =
            failure_of([&] { c.distances_to_query(std::vector<float>(width, 1.0f)); });
        EXPECT_NE(message.find("2 x 2 and " + std::to_string(width) + " x 1"), std::string::npos)
            << message;
    }
    // Groups of another number of rows, and a lowered row moving into the pick's group.
    std::vector<float> entries(2, 1e8f);
    NearestPicks wrong(3), right(2);
    EXPECT_NE(failure_of([&] { c.lower_min_distances(0, entries, &wrong); }), "no failure");
    EXPECT_EQ(entries, std::vector<float>(2, 1e8f));
    EXPECT_EQ(failure_of([&] { c.lower_min_distances(0, entries, &right); }), "no failure");
    EXPECT_EQ(entries, (std::vector<float>{0.0f, 4.0f}));
    EXPECT_EQ(right.group_of(0), right.group_of(1));
    EXPECT_NE(right.group_of(1), NearestPicks::kNone);
}

TEST(DistanceCalculator, MeasuresDirectly) {
    // Every distance is the one kernel's ½ Σ (a_j − b_j)², with or without a screen: exactly 0
    // between copies and never below 0, also far from the origin, where an expansion through
    // the norms would lose every digit.
    std::mt19937 generator(5);
    std::normal_distribution<float> normal;
    Matrix m(300, 33);
    for (std::size_t i = 0; i < m.rows(); ++i) {
        // Even rows lie near 1e4 in each column and odd rows near 0. Half squared norms of even
        // rows are about 1.65e9, where neighbouring floats are 128 apart, while two such rows are
        // only about 33 from each other.
        for (auto& v : m.row(i)) v = (i % 2 == 0 ? 1e4f : 0.0f) + normal(generator);
    }
    // Row 18 is even and would lie far from row 17; the copy makes the two a duplicate pair.
    std::copy_n(m.row(17).begin(), 33, m.row(18).begin());
    for (const ScreenSettings screen : {ScreenSettings{}, ScreenSettings::off()}) {
        const DistanceCalculator c(Matrix(m), screen);
        EXPECT_EQ(c.screened(), screen.enabled);
        const auto from_sample = c.distances_from_sample(17);
        const auto to_query = c.distances_to_query(m.row(17));
        // The start value exceeds every distance here, so entries fall to the measured value,
        // except entry 5, which starts at 0 and cannot be lowered.
        std::vector<float> lowered(m.rows(), 1e30f);
        lowered[5] = 0.0f;
        EXPECT_GT(c.lower_min_distances(17, lowered), 0u);
        for (std::size_t i = 0; i < m.rows(); ++i) {
            const float direct = 0.5f * squared_distance(m.row(i).data(), m.row(17).data(), 33);
            EXPECT_EQ(from_sample[i], direct);
            EXPECT_EQ(to_query[i], direct);
            EXPECT_EQ(lowered[i], i == 5 ? 0.0f : direct);
        }
        EXPECT_EQ(from_sample[18], 0.0f);
    }
}

// The kernels' one order, written plainly: element c goes to lane c mod 16, each lane sums in
// element order, then lanes j and j + 8 are added and the eight sums combined in a fixed tree.
float reference_squared_distance(const float* a, const float* b, std::size_t d) {
    float lanes[16] = {};
    for (std::size_t c = 0; c < d; ++c) {
        const float x = a[c] - b[c];
        lanes[c % 16] += x * x;
    }
    float s[8];
    for (std::size_t j = 0; j < 8; ++j) s[j] = lanes[j] + lanes[j + 8];
    return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

TEST(DistanceKernels, BatchAgreesWithPairsAtEveryTail) {
    // The batch kernel reads a row's last d mod 16 values together with whatever follows them
    // in the matrix (the next row) and clears the extra lanes, the pair kernel loads them with
    // masks; nothing of the next row may leak into a distance, also when it is NaN, infinite or
    // huge, and both give the bits of the plain order at every kernel level. Every width's tail
    // length, the four-query blocks and the queries left over, and the last rows, whose tails end
    // the matrix.
    std::mt19937 generator(11);
    std::normal_distribution<float> normal;
    const float loud[] = {std::numeric_limits<float>::quiet_NaN(),
                          std::numeric_limits<float>::infinity(), -3.0e38f};
    for (std::size_t d = 1; d <= 40; ++d) {
        const std::size_t row_count = 7;
        Matrix rows(row_count, d);
        for (std::size_t i = 0; i < row_count; ++i) {
            for (auto& v : rows.row(i)) v = normal(generator);
            // A loud value at the start of every other row: inside the lanes that the previous
            // row's tail reads past its end.
            if (i % 2 == 1) rows.row(i)[0] = loud[(i / 2 + d) % 3];
        }
        for (std::size_t query_count : {1u, 4u, 6u}) {
            Matrix queries(query_count, d);
            for (std::size_t q = 0; q < query_count; ++q) {
                for (auto& v : queries.row(q)) v = normal(generator);
            }
            std::vector<float> out(query_count * row_count, -1.0f);
            squared_distances(queries.data(), query_count, rows.data(), row_count, d, out.data(),
                              row_count);
            for (std::size_t q = 0; q < query_count; ++q) {
                for (std::size_t r = 0; r < row_count; ++r) {
                    const float pair =
                        squared_distance(queries.row(q).data(), rows.row(r).data(), d);
                    const float plain =
                        reference_squared_distance(queries.row(q).data(), rows.row(r).data(), d);
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(out[q * row_count + r]),
                              std::bit_cast<std::uint32_t>(pair))
                        << "d " << d << " queries " << query_count << " q " << q << " r " << r;
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(pair),
                              std::bit_cast<std::uint32_t>(plain))
                        << "d " << d << " q " << q << " r " << r;
                }
            }
        }
    }
}

// Linux lists one directory per thread of the process here; names starting with a dot are skipped.
// The -1 on failure can never pass for the single thread the caller expects.
int thread_count() {
    int threads = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    while (dirent* entry = readdir(tasks)) threads += entry->d_name[0] != '.';
    closedir(tasks);
    return threads;
}

// The test command forces older processors' kernels through OPENBLAS_CORETYPE, so that the
// tests meet their rounding too: the library must then run the kind it was asked for.
TEST(Blas, RunsTheKernelsTheEnvironmentAsksFor) {
    const char* requested = std::getenv("OPENBLAS_CORETYPE");
    if (requested == nullptr || *requested == '\0') GTEST_SKIP() << "OPENBLAS_CORETYPE is not set";
    // Letter case is ignored, so only the spelling of the kernel name has to agree.
    EXPECT_EQ(strcasecmp(blas_core_name(), requested), 0)
        << "asked for " << requested << ", runs " << blas_core_name();
}

TEST(Blas, SerialBuildStartsNoThread) {
    EXPECT_NE(std::strstr(blas_configuration(), "SINGLE_THREADED"), nullptr)
        << blas_configuration();
    // A forked child starts with this thread alone, whatever other tests started here.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // All factors are 1, so each entry of both products is a sum of 500 ones, exactly 500 in
        // single precision.
        std::vector<float> a(2000 * 500, 1.0f), x(500, 1.0f), y(2000), c(2000 * 2000);
        matrix_vector_product(a.data(), 2000, 500, x.data(), y.data());
        matrix_product_transposed(a.data(), 2000, a.data(), 2000, 500, c.data(), 2000);
        const bool right = y[1999] == 500.0f && c[5] == 500.0f;
        // Threads are counted after both products, so any that a product started and kept would
        // show. _exit skips the exit handlers and stream buffers inherited from the parent, and
        // the status carries the verdict back, as a failure recorded in the child would not reach
        // the parent.
        _exit(right && thread_count() == 1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit, so a child killed by a signal
    // fails here too.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace vk
