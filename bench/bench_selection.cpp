// Diversifying selection against its memory-bandwidth floor: one read of the embedding matrix
// per pick, as one cblas_sgemv over the same matrix measured in the same run.
//
// Usage: vk_bench_selection [n] [d] [picks] [--json]
// --json adds one final line: the figures as a JSON object (seconds), for bench/report.py.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "blas.hpp"
#include "combination_selection.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

vk::RowList random_rows(std::size_t n, std::size_t d) {
    std::mt19937 generator(1234);
    std::normal_distribution<float> normal;
    vk::RowList rows;
    rows.reserve_rows(n);
    rows.reserve_values(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < d; ++j) rows.push_value(normal(generator));
        rows.end_row();
    }
    return rows;
}

// Median time of one sgemv over the matrix.
double sgemv_seconds(const vk::Matrix& m, int repeats) {
    std::vector<float> out(m.rows());
    std::vector<double> times;
    for (int r = 0; r < repeats; ++r) {
        const auto start = Clock::now();
        vk::matrix_vector_product(m.data(), m.rows(), m.cols(), m.row(r % m.rows()).data(),
                                  out.data());
        times.push_back(seconds_since(start));
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> sizes;
    bool json = false;
    for (int a = 1; a < argc; ++a) {
        if (std::string_view(argv[a]) == "--json")
            json = true;
        else
            sizes.push_back(argv[a]);
    }
    const std::size_t n = sizes.size() > 0 ? std::strtoull(sizes[0], nullptr, 10) : 100000;
    const std::size_t d = sizes.size() > 1 ? std::strtoull(sizes[1], nullptr, 10) : 384;
    const std::size_t picks = sizes.size() > 2 ? std::strtoull(sizes[2], nullptr, 10) : 1000;

    vk::RowList rows = random_rows(n, d);
    const vk::Matrix matrix = *vk::RowList(rows).take_matrix();
    const double floor_before = sgemv_seconds(matrix, 50);

    vk::CombinationSelection engine;
    engine.add_diversifying_strategy(std::move(rows), 1.0f);
    const auto start = Clock::now();
    const auto chosen = engine.run_selection(n, picks);
    const double per_pick = seconds_since(start) / static_cast<double>(picks);
    const double floor_after = sgemv_seconds(matrix, 50);
    const double floor = std::min(floor_before, floor_after);

    std::printf("diversifying selection n=%zu d=%zu picks=%zu (last pick %llu)\n", n, d, picks,
                static_cast<unsigned long long>(chosen.back()));
    std::printf("  sgemv floor   %8.3f ms  (%.1f GB/s)\n", floor * 1e3,
                static_cast<double>(n * d * sizeof(float)) / floor / 1e9);
    std::printf("  time per pick %8.3f ms\n", per_pick * 1e3);
    // The per-pick work outside the product (scores, logarithms, exclusion, choice, minimum
    // update) is the same for one column as for d; with one column the product is negligible.
    vk::CombinationSelection narrow;
    narrow.add_diversifying_strategy(random_rows(n, 1), 1.0f);
    const auto narrow_start = Clock::now();
    narrow.run_selection(n, picks);
    const double overhead = seconds_since(narrow_start) / static_cast<double>(picks);

    std::printf("  ratio         %8.3f\n", per_pick / floor);
    std::printf("  work outside the product (same n, d=1): %.3f ms = %.1f%% of a pick\n",
                overhead * 1e3, 100.0 * overhead / per_pick);
    if (json) {
        std::printf(
            "{\"n\": %zu, \"d\": %zu, \"picks\": %zu, \"floor\": %.9g, \"per_pick\": %.9g, "
            "\"outside\": %.9g}\n",
            n, d, picks, floor, per_pick, overhead);
    }
    return 0;
}
