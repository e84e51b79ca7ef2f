// Times similarity and typicality against the bare cblas_sgemm of the same product, the floor
// of any exact method that takes its distances from a matrix product.
//
// Usage: vk_bench_native [repetitions]   (best of `repetitions` runs, 3 by default)
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "blas.hpp"
#include "similarity.hpp"
#include "typicality.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double best_seconds(int repetitions, const std::function<void()>& run) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repetitions; ++r) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

std::vector<float> random_values(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    std::vector<float> values(count);
    for (float& value : values) value = normal(random);
    return values;
}

vk::RowList row_list(const std::vector<float>& values, std::size_t cols) {
    vk::RowList rows;
    rows.reserve_rows(values.size() / cols);
    rows.reserve_values(values.size());
    for (std::size_t start = 0; start < values.size(); start += cols) {
        rows.append_values(std::span(values).subspan(start, cols));
        rows.end_row();
    }
    return rows;
}

// Best times of the bare product C = A · Bᵀ (one call, into a buffer whose pages are touched
// beforehand) and of `run`, measured alternately so that a busy machine slows both alike.
struct Timings {
    double floor;
    double seconds;
};

Timings against_sgemm(int repetitions, const std::vector<float>& a, std::size_t a_rows,
                      const std::vector<float>& b, std::size_t b_rows, std::size_t cols,
                      const std::function<void()>& run) {
    std::vector<float> c(a_rows * b_rows, 1.0f);
    Timings best{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (int r = 0; r < repetitions; ++r) {
        best.floor = std::min(
            best.floor, best_seconds(1, [&] {
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(a_rows),
                            static_cast<int>(b_rows), static_cast<int>(cols), 1.0f, a.data(),
                            static_cast<int>(cols), b.data(), static_cast<int>(cols), 0.0f,
                            c.data(), static_cast<int>(b_rows));
            }));
        best.seconds = std::min(best.seconds, best_seconds(1, run));
    }
    return best;
}

void report(const char* what, double seconds, double floor) {
    std::printf("%-52s %9.3f s   %5.2f x sgemm\n", what, seconds, seconds / floor);
}

void typicality(int repetitions) {
    const std::size_t n = 20000, d = 384, k = 20;
    const auto values = random_values(n * d, 1);
    const vk::Typicality typicality(row_list(values, d));
    float checksum = 0.0f;
    const auto t = against_sgemm(repetitions, values, n, values, n, d,
                                 [&] { checksum = typicality.calculate_typicality(k)[0]; });
    std::printf("Typicality n = %zu, d = %zu, K = %zu (score 0 = %.6f)\n", n, d, k, checksum);
    report("  bare sgemm n x n x d", t.floor, t.floor);
    report("  calculate_typicality", t.seconds, t.floor);
}

void similarity(int repetitions) {
    const std::size_t m = 10000, n = 10000, d = 384;
    const auto keys = random_values(n * d, 2);
    const auto query_values = random_values(m * d, 3);
    const vk::Similarity similarity(row_list(keys, d));
    const auto queries = row_list(query_values, d);
    float checksum = 0.0f;
    const auto t = against_sgemm(repetitions, query_values, m, keys, n, d,
                                 [&] { checksum = similarity.calculate_similarity(queries)[0]; });
    std::printf("Similarity m = %zu queries, n = %zu keys, d = %zu (score 0 = %.6f)\n", m, n, d,
                checksum);
    report("  bare sgemm m x n x d", t.floor, t.floor);
    report("  calculate_similarity", t.seconds, t.floor);
}

// Small inputs: one row at a time against tiles, to place the threshold between them.
void small_inputs() {
    const vk::DistanceTiling per_row{.min_rows = std::numeric_limits<std::size_t>::max()};
    const vk::DistanceTiling tiled{.min_rows = 1};
    std::printf("Small inputs, microseconds per call (one row at a time / tiled)\n");
    for (const std::size_t d : {4, 64, 384}) {
        for (const std::size_t n : {2, 8, 16, 32, 64, 256}) {
            const auto values = random_values(n * d, 4);
            const vk::Typicality typicality(row_list(values, d));
            const vk::Similarity similarity(row_list(values, d));
            const auto queries = row_list(values, d);
            const int calls = static_cast<int>(std::max<std::size_t>(200000 / (n * n * d), 10));
            auto per_call = [&](const std::function<void()>& run) {
                return best_seconds(5,
                                    [&] {
                                        for (int c = 0; c < calls; ++c) run();
                                    }) /
                       calls * 1e6;
            };
            std::printf(
                "  n = %3zu, d = %3zu: typicality %8.2f / %8.2f   similarity %8.2f / %8.2f\n", n, d,
                per_call([&] { typicality.calculate_typicality(5, per_row); }),
                per_call([&] { typicality.calculate_typicality(5, tiled); }),
                per_call([&] { similarity.calculate_similarity(queries, per_row); }),
                per_call([&] { similarity.calculate_similarity(queries, tiled); }));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 3;
    std::printf("BLAS: %s\n", vk::blas_configuration());
    small_inputs();
    similarity(repetitions);
    typicality(repetitions);
}
