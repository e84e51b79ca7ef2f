// Diversifying selection against its memory-bandwidth floor: one read of the embedding matrix
// per pick, as one cblas_sgemv over the same matrix measured in the same run.
//
// Usage: vk_bench_selection [n] [d] [picks] [--json]
// --json adds one final line: the figures as a JSON object (seconds), for bench/report.py.
//
// Also: vk_bench_selection --screen [n] [d] [skip] [picks] [--screened-only] [--no-groups]
// times diversifying picks after the first `skip` on Gaussian clusters, with the distance screen
// and without it (the same picks and the same bits of every minimum distance, checked), beside
// the sgemv floor, and reports how many rows the screen left to measure at the last pick;
// --screened-only times the screened picks alone (nothing checked), --no-groups screens without
// the rows' groups;
//       vk_bench_selection --balancing [n] [classes] [picks] [--one-hot]
//       vk_bench_selection --weighting [n] [picks]
//       vk_bench_selection --three [n] [d] [skip] [picks] [--alone]
// time picks of that strategy alone (per pick, thread CPU time and wall time); --three times
// picks after the first `skip` of a weighting, a diversifying (Gaussian clusters) and a balancing
// strategy (10 soft classes) together, and with --alone each of them alone on the same data; and
//       vk_bench_selection --logarithm
// times the logarithm alone on 4,096 floats in cache (q = a / T + 1e-10 of soft class rows),
// through the dispatch, the AVX2 form and the AVX-512 form, and logf, per float; and
//       vk_bench_selection --check-logarithm [--json]
// compares the vector logarithm with the C library's logf on all 2^32 float inputs, through
// the engine's dispatch (VK_SIMD decides the kernel level), the AVX2 and AVX-512 forms directly
// (where the processor has them), and the engine's fused floor-log-scale-add, checks that
// logf never decreases from one positive float to the next (the engine's shortcuts rely on it),
// and that logf(x) is within 2^-23 |logf(x)| of ln x (in double precision) for every positive
// finite x (the balancing strategy's utility bounds rely on it); it exits non-zero on any
// difference, decrease or larger error.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

#include "blas.hpp"
#include "combination_selection.hpp"
#include "logarithm.hpp"
#include "simd.hpp"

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

double thread_seconds() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

std::size_t size_argument(char** argv, int argc, int index, std::size_t fallback) {
    return index < argc && argv[index][0] != '-' ? std::strtoull(argv[index], nullptr, 10)
                                                 : fallback;
}

void report_picks(const char* label, vk::CombinationSelection& engine, std::size_t n,
                  std::size_t picks) {
    const auto start = Clock::now();
    const double cpu_start = thread_seconds();
    engine.run_selection(n, picks);
    const double cpu = (thread_seconds() - cpu_start) / static_cast<double>(picks);
    const double wall = seconds_since(start) / static_cast<double>(picks);
    std::printf("%s, %zu picks: %.3f ms per pick (thread CPU time; wall %.3f ms)\n", label, picks,
                cpu * 1e3, wall * 1e3);
}

int balancing(int argc, char** argv) {
    const std::size_t n = size_argument(argv, argc, 2, 1000000);
    const std::size_t classes = size_argument(argv, argc, 3, 10);
    const std::size_t picks = size_argument(argv, argc, 4, 20);
    bool one_hot = false;
    for (int a = 1; a < argc; ++a) one_hot |= std::string_view(argv[a]) == "--one-hot";
    std::mt19937 generator(1234);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> values(n * classes);
    for (std::size_t i = 0; i < n; ++i) {
        float* row = values.data() + i * classes;
        if (one_hot) {
            row[generator() % classes] = 1.0f;
            continue;
        }
        float total = 0.0f;
        for (std::size_t k = 0; k < classes; ++k) total += row[k] = uniform(generator);
        for (std::size_t k = 0; k < classes; ++k) row[k] /= total;
    }
    vk::CombinationSelection engine;
    engine.add_balancing_strategy(vk::Matrix(n, classes, std::move(values)),
                                  std::vector<float>(classes, 1.0f / classes), 1.0f);
    char label[128];
    std::snprintf(label, sizeof label, "balancing n=%zu classes=%zu %s (%zu distinct rows)", n,
                  classes, one_hot ? "one-hot" : "soft",
                  engine.balancing()[0].grouped() ? engine.balancing()[0].distinct_rows() : n);
    report_picks(label, engine, n, picks);
    return 0;
}

int weighting(int argc, char** argv) {
    const std::size_t n = size_argument(argv, argc, 2, 1000000);
    const std::size_t picks = size_argument(argv, argc, 3, 200);
    std::mt19937 generator(1234);
    std::uniform_real_distribution<float> uniform(0.1f, 2.0f);
    std::vector<float> weights(n);
    for (float& w : weights) w = uniform(generator);
    vk::CombinationSelection engine;
    engine.add_weighting_strategy(std::move(weights), 1.0f);
    char label[64];
    std::snprintf(label, sizeof label, "weighting n=%zu", n);
    report_picks(label, engine, n, picks);
    return 0;
}

// Median thread CPU time per float of 200 calls of log over a copy of the inputs, the median
// of 15 such runs.
template <class Log>
double log_seconds(const std::vector<float>& inputs, Log log) {
    std::vector<float> values(inputs.size());
    std::vector<double> times;
    for (int repeat = 0; repeat < 15; ++repeat) {
        const double start = thread_seconds();
        for (int call = 0; call < 200; ++call) {
            values = inputs;
            log(values.data(), values.size());
        }
        times.push_back((thread_seconds() - start) / (200.0 * static_cast<double>(inputs.size())));
    }
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
}

int logarithm_speed() {
    std::mt19937 generator(1234);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> inputs(4096);
    for (std::size_t i = 0; i < inputs.size(); i += 8) {
        float total = 0.0f;
        for (std::size_t k = 0; k < 8; ++k) total += inputs[i + k] = uniform(generator);
        for (std::size_t k = 0; k < 8; ++k) inputs[i + k] = inputs[i + k] / total + 1e-10f;
    }
    const auto logf_each = [](float* v, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) v[i] = std::log(v[i]);
    };
    std::printf("logarithm of 4096 floats in cache, ns per float (thread CPU time):\n");
    std::printf("  dispatched   %6.3f\n", 1e9 * log_seconds(inputs, vk::log_in_place));
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
        std::printf("  AVX2 form    %6.3f\n", 1e9 * log_seconds(inputs, vk::vector_log_in_place));
    }
    if (__builtin_cpu_supports("avx512f")) {
        std::printf("  AVX-512 form %6.3f\n",
                    1e9 * log_seconds(inputs, vk::vector_log_in_place_avx512));
    }
    std::printf("  logf         %6.3f\n", 1e9 * log_seconds(inputs, logf_each));
    return 0;
}

// All 2^32 inputs, in chunks: the vector paths against logf, bit for bit. `json` adds one final
// line with the counts.
int check_logarithm(bool json) {
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    const bool avx512 = avx2 && __builtin_cpu_supports("avx512f");
    const vk::VectorLogarithm form = vk::vector_logarithm_form();
    std::printf("kernel level %s, vector logarithm %s\n",
                vk::simd_allows_avx512() ? "avx512"
                : vk::simd_allows_avx2() ? "avx2"
                                         : "generic",
                form == vk::VectorLogarithm::avx512 ? "active (AVX-512 form)"
                : form == vk::VectorLogarithm::avx2 ? "active (AVX2 form)"
                                                    : "not active (logf itself)");
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    std::vector<float> inputs(kChunk), dispatched(kChunk), direct(kChunk), wide(kChunk),
        fused(kChunk);
    std::uint64_t differ_dispatched = 0, differ_direct = 0, differ_wide = 0, differ_fused = 0,
                  decreases = 0, beyond_error_bound = 0;
    float previous_log = -std::numeric_limits<float>::infinity();
    const auto start = Clock::now();
    auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    for (std::uint64_t base = 0; base < (std::uint64_t{1} << 32); base += kChunk) {
        for (std::size_t j = 0; j < kChunk; ++j) {
            const auto bits = static_cast<std::uint32_t>(base + j);
            std::memcpy(&inputs[j], &bits, sizeof bits);
        }
        dispatched = inputs;
        vk::log_in_place(dispatched.data(), kChunk);
        if (avx2) {
            direct = inputs;
            vk::vector_log_in_place(direct.data(), kChunk);
        }
        if (avx512) {
            wide = inputs;
            vk::vector_log_in_place_avx512(wide.data(), kChunk);
        }
        std::fill(fused.begin(), fused.end(), 0.0f);
        vk::add_floored_logs(fused.data(), inputs.data(), kChunk, 1e-8f, 1.0f);
        for (std::size_t j = 0; j < kChunk; ++j) {
            const float x = inputs[j];
            const float expected = std::log(x);
            differ_dispatched += !same(dispatched[j], expected);
            differ_direct += avx2 && !same(direct[j], expected);
            differ_wide += avx512 && !same(wide[j], expected);
            differ_fused += !same(fused[j], 0.0f + std::log(x > 1e-8f ? x : 1e-8f) * 1.0f);
            if (base + j <= 0x7f800000u) {  // +0 up to +inf, in increasing order
                decreases += expected < previous_log;
                previous_log = expected;
                if (x > 0.0f && x < std::numeric_limits<float>::infinity()) {
                    const double error =
                        std::fabs(static_cast<double>(expected) - std::log(static_cast<double>(x)));
                    beyond_error_bound += error > std::ldexp(std::fabs(expected), -23);
                }
            }
        }
    }
    const double seconds = seconds_since(start);
    std::printf(
        "all 2^32 inputs in %.0f s; inputs whose bits differ from logf: dispatched %llu, "
        "AVX2 form %s%llu, AVX-512 form %s%llu, fused floor-log-scale-add %llu; decreases of logf "
        "%llu; errors beyond 2^-23 |logf(x)| %llu\n",
        seconds, static_cast<unsigned long long>(differ_dispatched), avx2 ? "" : "(not run) ",
        static_cast<unsigned long long>(differ_direct), avx512 ? "" : "(not run) ",
        static_cast<unsigned long long>(differ_wide), static_cast<unsigned long long>(differ_fused),
        static_cast<unsigned long long>(decreases),
        static_cast<unsigned long long>(beyond_error_bound));
    if (json) {
        std::printf(
            "{\"level\": \"%s\", \"vector_active\": %s, \"avx2_form_checked\": %s, "
            "\"avx512_form_checked\": %s, \"inputs\": 4294967296, \"differ_dispatched\": %llu, "
            "\"differ_avx2_form\": %llu, \"differ_avx512_form\": %llu, \"differ_fused\": %llu, "
            "\"decreases\": %llu, \"beyond_error_bound\": %llu, \"seconds\": %.3f}\n",
            vk::simd_allows_avx512() ? "avx512"
            : vk::simd_allows_avx2() ? "avx2"
                                     : "generic",
            vk::vector_logarithm_active() ? "true" : "false", avx2 ? "true" : "false",
            avx512 ? "true" : "false", static_cast<unsigned long long>(differ_dispatched),
            static_cast<unsigned long long>(differ_direct),
            static_cast<unsigned long long>(differ_wide),
            static_cast<unsigned long long>(differ_fused),
            static_cast<unsigned long long>(decreases),
            static_cast<unsigned long long>(beyond_error_bound), seconds);
    }
    return differ_dispatched + differ_direct + differ_wide + differ_fused + decreases +
                       beyond_error_bound ==
                   0
               ? 0
               : 1;
}

}  // namespace

// n rows around 1,000 Gaussian centres: unit spread between centres, 0.3 within.
vk::Matrix cluster_rows(std::size_t n, std::size_t d) {
    std::mt19937 generator(99);
    std::normal_distribution<float> normal;
    vk::Matrix centres(1000, d);
    for (std::size_t i = 0; i < centres.rows(); ++i) {
        for (float& v : centres.row(i)) v = normal(generator);
    }
    vk::Matrix rows(n, d);
    for (std::size_t i = 0; i < n; ++i) {
        const auto centre = centres.row(generator() % centres.rows());
        for (std::size_t j = 0; j < d; ++j) rows.row(i)[j] = centre[j] + 0.3f * normal(generator);
    }
    return rows;
}

vk::RowList list_of(const vk::Matrix& m) {
    vk::RowList rows;
    rows.reserve_rows(m.rows());
    rows.reserve_values(m.rows() * m.cols());
    for (std::size_t i = 0; i < m.rows(); ++i) {
        rows.append_values(m.row(i));
        rows.end_row();
    }
    return rows;
}

int screen(int argc, char** argv) {
    const std::size_t n = size_argument(argv, argc, 2, 1000000);
    const std::size_t d = size_argument(argv, argc, 3, 384);
    const std::size_t skip = size_argument(argv, argc, 4, 100);
    const std::size_t picks = size_argument(argv, argc, 5, 100);
    bool screened_only = false;
    bool groups = true;
    for (int a = 1; a < argc; ++a) {
        screened_only |= std::string_view(argv[a]) == "--screened-only";
        groups &= std::string_view(argv[a]) != "--no-groups";
    }
    const vk::ScreenSettings screen{.group_tests =
                                        groups ? vk::GroupTests::adaptive : vk::GroupTests::off};
    const vk::Matrix matrix = cluster_rows(n, d);
    const double floor = sgemv_seconds(matrix, 20);
    std::printf("diversifying selection on clusters n=%zu d=%zu, picks %zu to %zu\n", n, d, skip,
                skip + picks);
    std::printf("  sgemv floor     %8.3f ms\n", floor * 1e3);
    std::vector<std::uint64_t> chosen[2];
    std::vector<float> minima[2];
    for (const bool screened : {true, false}) {
        if (!screened && screened_only) break;
        vk::CombinationSelection engine;
        engine.add_diversifying_strategy(list_of(matrix), 1.0f,
                                         screened ? screen : vk::ScreenSettings::off());
        chosen[screened] = engine.run_selection(n, skip);
        const double cpu_start = thread_seconds();
        const auto start = Clock::now();
        // The state carries over; the picks of the first run are not excluded from this one,
        // which only matters if one comes back (then the comparison below tells).
        const auto more = engine.run_selection(n, picks);
        const double cpu = (thread_seconds() - cpu_start) / static_cast<double>(picks);
        const double wall = seconds_since(start) / static_cast<double>(picks);
        chosen[screened].insert(chosen[screened].end(), more.begin(), more.end());
        minima[screened] = engine.diversifying()[0].min_distances();
        std::printf("  %s %8.3f ms per pick (thread CPU; wall %.3f), ratio %.3f",
                    screened ? "screened  " : "unscreened", cpu * 1e3, wall * 1e3, cpu / floor);
        if (screened) {
            const auto& strategy = engine.diversifying()[0];
            std::printf(", last pick measured %zu rows and passed over %zu",
                        strategy.last_measured(), strategy.last_passed_over());
        }
        std::printf("\n");
    }
    if (screened_only) return 0;
    const bool same = chosen[0] == chosen[1] &&
                      std::memcmp(minima[0].data(), minima[1].data(), n * sizeof(float)) == 0;
    std::printf("  same picks and minimum distances: %s\n", same ? "yes" : "NO");
    return same ? 0 : 1;
}

// n rows around 1,000 Gaussian centres (as cluster_rows), straight into a row list: the one copy
// of the rows that the strategy then takes over.
vk::RowList cluster_row_list(std::size_t n, std::size_t d) {
    std::mt19937 generator(99);
    std::normal_distribution<float> normal;
    std::vector<float> centres(1000 * d);
    for (float& v : centres) v = normal(generator);
    vk::RowList rows;
    rows.reserve_rows(n);
    rows.reserve_values(n * d);
    for (std::size_t i = 0; i < n; ++i) {
        const float* centre = centres.data() + (generator() % 1000) * d;
        const auto row = rows.add_row(d);
        for (std::size_t j = 0; j < d; ++j) row[j] = centre[j] + 0.3f * normal(generator);
    }
    return rows;
}

// Per pick, thread CPU seconds, of the picks after the first `skip` (the second run continues
// from the first's state).
double picks_after(vk::CombinationSelection& engine, std::size_t n, std::size_t skip,
                   std::size_t picks, std::vector<std::uint64_t>& chosen) {
    chosen = engine.run_selection(n, skip);
    const double start = thread_seconds();
    const auto more = engine.run_selection(n, picks);
    const double per_pick = (thread_seconds() - start) / static_cast<double>(picks);
    chosen.insert(chosen.end(), more.begin(), more.end());
    return per_pick;
}

int three(int argc, char** argv) {
    const std::size_t n = size_argument(argv, argc, 2, 1000000);
    const std::size_t d = size_argument(argv, argc, 3, 384);
    const std::size_t skip = size_argument(argv, argc, 4, 100);
    const std::size_t picks = size_argument(argv, argc, 5, 100);
    bool alone = false;
    for (int a = 1; a < argc; ++a) alone |= std::string_view(argv[a]) == "--alone";
    constexpr std::size_t kClasses = 10;
    std::mt19937 generator(1234);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> weights(n);
    for (float& w : weights) w = 0.1f + 1.9f * uniform(generator);
    std::vector<float> classes(n * kClasses);
    for (std::size_t i = 0; i < n; ++i) {
        float* row = classes.data() + i * kClasses;
        float total = 0.0f;
        for (std::size_t k = 0; k < kClasses; ++k) {
            total += row[k] = -std::log(1.0f - uniform(generator));
        }
        for (std::size_t k = 0; k < kClasses; ++k) row[k] /= total;
    }
    const std::vector<float> target(kClasses, 1.0f / kClasses);
    std::printf("n=%zu d=%zu, picks %zu to %zu, thread CPU time per pick:\n", n, d, skip,
                skip + picks);
    std::vector<std::uint64_t> chosen;
    {
        vk::CombinationSelection engine;
        engine.add_weighting_strategy(weights, 1.0f);
        engine.add_diversifying_strategy(cluster_row_list(n, d), 1.0f);
        engine.add_balancing_strategy(vk::Matrix(n, kClasses, classes), target, 1.0f);
        const double per_pick = picks_after(engine, n, skip, picks, chosen);
        std::printf("  three together  %8.3f ms (last pick measured %zu rows; last pick %llu)\n",
                    per_pick * 1e3, engine.diversifying()[0].last_measured(),
                    static_cast<unsigned long long>(chosen.back()));
    }
    if (!alone) return 0;
    {
        vk::CombinationSelection engine;
        engine.add_weighting_strategy(weights, 1.0f);
        std::printf("  weighting       %8.3f ms\n",
                    picks_after(engine, n, skip, picks, chosen) * 1e3);
    }
    {
        vk::CombinationSelection engine;
        engine.add_diversifying_strategy(cluster_row_list(n, d), 1.0f);
        const double per_pick = picks_after(engine, n, skip, picks, chosen);
        std::printf("  diversifying    %8.3f ms (last pick measured %zu rows)\n", per_pick * 1e3,
                    engine.diversifying()[0].last_measured());
    }
    {
        vk::CombinationSelection engine;
        engine.add_balancing_strategy(vk::Matrix(n, kClasses, classes), target, 1.0f);
        std::printf("  balancing       %8.3f ms\n",
                    picks_after(engine, n, skip, picks, chosen) * 1e3);
    }
    return 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--check-logarithm") {
        return check_logarithm(argc > 2 && std::string_view(argv[2]) == "--json");
    }
    if (argc > 1 && std::string_view(argv[1]) == "--logarithm") return logarithm_speed();
    if (argc > 1 && std::string_view(argv[1]) == "--screen") return screen(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "--balancing") return balancing(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "--weighting") return weighting(argc, argv);
    if (argc > 1 && std::string_view(argv[1]) == "--three") return three(argc, argv);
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
