// Times the reducer's stages on clustered synthetic data (or rows read from a file) and reports
// the peak memory of the run.
//
//   vk_bench_reducer ROWS DIMS [--clusters C] [--seed S] [--threads T] [--repeat R]
//                    [--input rows.f32] [--output layout.f32] [--owner-block R] [--exact]
//                    [--float-products]
//                    [--sampling-seed S] [--layout-seed S]
//                    [--recall [--recall-sample K] [--lists F] [--sample-per-list N] [--lloyd N]
//                              [--min-share F] [--max-share F] [--probe-rows N]
//                              [--settled F] [--row-lists F] [--row-limit N]
//                              [--probe-every N] [--row-reach F] [--tile ROWS]
//                              [--partner-tile ROWS]
//                              [--truth FILE] [--table FILE]]
//
// --input reads ROWS × DIMS little-endian float32 values instead of generating them;
// --output writes the ROWS × 2 layout the same way. --recall instead measures the approximate
// search's recall@s (as the layout runs it: exact copies searched once when that is worth it)
// against exact search on the normalised rows, for K rows drawn with a fixed
// seed (2,000; 0 for all), its time, and the share of all row pairs it measured; "exact" is the
// time exact search of all rows would take, extrapolated from the K rows. The other options set
// the search's tuning (InvertedFileOptions), for that measurement and for a layout alike. --truth
// keeps the exact neighbours of the sampled rows in FILE and reads them from there when a later
// run has the same rows, candidates per row and sample size (the data itself is not checked).
// The approximate search's time is reported as wall-clock and as processor time of all threads.
// --table writes the candidate table found (n × s row indices as uint32, then n × s distances as
// float32).
// --sampling-seed and --layout-seed replace the seeds of the pair sampling and of the initial
// layout (the embedding's fixed seeds otherwise), to judge layouts over several seeds.
// --exact lays out any number of rows with the exact neighbour search (a reference for the
// approximate one's effect on the layout).
// --float-products makes the neighbour search compute its products in floats rather than
// 16-bit integers (for comparison; the recall measurement and the layout alike).
// --owner-block sets the rows (a power of two) per owner block of the optimiser's gradient tiles
// (the same layout; only how the work is cut, and so the time, differs).
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "bench/process_memory.hpp"
#include "distance_kernels.hpp"
#include "reducer/copies.hpp"
#include "reducer/nearest_keys.hpp"
#include "reducer/neighbors.hpp"
#include "reducer/normalization.hpp"
#include "reducer/pipeline.hpp"
#include "reducer/random.hpp"

namespace {

using vk::Matrix;
using vk::squared_distance;
using namespace vk::reducer;
using namespace vk::bench;

// Gaussian clusters: centres spread with standard deviation 1, points around them with 0.3.
Matrix clustered_rows(std::size_t n, std::size_t d, std::size_t clusters, std::uint64_t seed) {
    Random random(seed);
    std::vector<float> centres(clusters * d);
    for (float& v : centres) v = random.standard_normal();
    Matrix x(n, d);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = random.uniform_index(clusters);
        for (std::size_t k = 0; k < d; ++k) {
            x.data()[i * d + k] = centres[c * d + k] + 0.3f * random.standard_normal();
        }
    }
    return x;
}

bool read_rows(const std::string& path, Matrix& x) {
    std::ifstream in(path, std::ios::binary);
    const auto bytes = static_cast<std::streamsize>(x.rows() * x.cols() * sizeof(float));
    in.read(reinterpret_cast<char*>(x.data()), bytes);
    return in.gcount() == bytes;
}

// The exact candidates of `count` rows drawn with a fixed seed, by direct distances to all rows.
std::vector<std::vector<std::uint32_t>> sampled_truth(const Matrix& x, std::size_t per_point,
                                                      const std::vector<std::size_t>& rows) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    std::vector<std::vector<std::uint32_t>> truth(rows.size());
#pragma omp parallel for schedule(dynamic, 4)
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::size_t i = rows[r];
        std::vector<std::uint64_t> keys;
        keys.reserve(n);
        for (std::size_t j = 0; j < n; ++j) {
            if (j == i) continue;
            keys.push_back(candidate_key(squared_distance(x.data() + i * d, x.data() + j * d, d),
                                         static_cast<std::uint32_t>(j)));
        }
        std::partial_sort(keys.begin(), keys.begin() + per_point, keys.end());
        for (std::size_t c = 0; c < per_point; ++c) truth[r].push_back(key_row(keys[c]));
    }
    return truth;
}

// The sampled truth kept in `path` (when not empty) from an earlier run with the same rows and
// candidates per row; computed and written there otherwise.
std::vector<std::vector<std::uint32_t>> cached_truth(const Matrix& x, std::size_t per_point,
                                                     const std::vector<std::size_t>& rows,
                                                     const std::string& path) {
    const std::uint64_t header[4] = {x.rows(), x.cols(), per_point, rows.size()};
    if (!path.empty()) {
        std::ifstream in(path, std::ios::binary);
        std::uint64_t stored[4] = {};
        in.read(reinterpret_cast<char*>(stored), sizeof stored);
        if (in && std::equal(header, header + 4, stored)) {
            std::vector<std::vector<std::uint32_t>> truth(rows.size(),
                                                          std::vector<std::uint32_t>(per_point));
            for (auto& row : truth) {
                in.read(reinterpret_cast<char*>(row.data()),
                        static_cast<std::streamsize>(per_point * sizeof(std::uint32_t)));
            }
            if (in) return truth;
        }
    }
    auto truth = sampled_truth(x, per_point, rows);
    if (!path.empty()) {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        for (const auto& row : truth) {
            out.write(reinterpret_cast<const char*>(row.data()),
                      static_cast<std::streamsize>(per_point * sizeof(std::uint32_t)));
        }
    }
    return truth;
}

double process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

void recall(const Matrix& data, std::size_t per_point, std::size_t sample,
            std::size_t exact_search_limit, const InvertedFileOptions& options,
            const std::string& truth_path, const std::string& table_path) {
    auto normalized = normalized_copy(data.view());
    const Matrix& x = std::get<Matrix>(normalized);
    const std::size_t n = x.rows();
    std::vector<std::size_t> rows;
    if (sample == 0 || sample >= n) {
        for (std::size_t i = 0; i < n; ++i) rows.push_back(i);
    } else {
        Random random(7);
        for (std::size_t r = 0; r < sample; ++r) rows.push_back(random.uniform_index(n));
    }
    const auto start = std::chrono::steady_clock::now();
    const auto truth = cached_truth(x, per_point, rows, truth_path);
    const auto middle = std::chrono::steady_clock::now();
    const double cpu_before = process_cpu_seconds();
    auto measure = [&](const CandidateTable& table) {
        std::size_t hits = 0;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::unordered_set<std::uint32_t> found(
                table.indices.begin() + rows[r] * per_point,
                table.indices.begin() + (rows[r] + 1) * per_point);
            for (const auto j : truth[r]) hits += found.count(j);
        }
        return static_cast<double>(hits) / static_cast<double>(rows.size() * per_point);
    };
    double scanned = 0.0;
    InvertedFileOptions::StepTimes steps;
    InvertedFileOptions measured = options;
    measured.scanned_share = &scanned;
    measured.step_times = &steps;
    std::vector<std::size_t> list_rows;
    measured.list_rows = &list_rows;
    InvertedFileOptions::ProbeSummary probes;
    measured.probe_summary = &probes;
    auto found = approximate_path_candidates(x, per_point, exact_search_limit, measured);
    const auto end = std::chrono::steady_clock::now();
    const double cpu = process_cpu_seconds() - cpu_before;
    const double exact_time = std::chrono::duration<double>(middle - start).count() *
                              static_cast<double>(n) / static_cast<double>(rows.size());
    if (!table_path.empty()) {
        const CandidateTable& table = std::get<CandidateTable>(found);
        std::ofstream out(table_path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(table.indices.data()),
                  static_cast<std::streamsize>(table.indices.size() * sizeof(std::uint32_t)));
        out.write(reinterpret_cast<const char*>(table.distances.data()),
                  static_cast<std::streamsize>(table.distances.size() * sizeof(float)));
    }
    std::printf(
        "recall@%zu %.4f  exact %.2f s  approximate %.2f s (processor %.2f s)  scanned %.4f\n",
        per_point, measure(std::get<CandidateTable>(found)), exact_time,
        std::chrono::duration<double>(end - middle).count(), cpu, scanned);
    // The pairs within the lists, against as many lists of the mean size: how far uneven lists
    // raise the cost of measuring every list against itself. Below the exact search's limit
    // there are no lists; with copies grouped, the lists hold the rows searched (fewer than n).
    if (!list_rows.empty()) {
        const double searched = static_cast<double>(
            std::accumulate(list_rows.begin(), list_rows.end(), std::size_t{0}));
        double own_pairs = 0.0;
        for (const std::size_t rows_of_list : list_rows) {
            own_pairs += static_cast<double>(rows_of_list) * static_cast<double>(rows_of_list);
        }
        const double mean_rows = searched / static_cast<double>(list_rows.size());
        const std::size_t largest = *std::max_element(list_rows.begin(), list_rows.end());
        std::printf(
            "lists %zu (%zu empty)  largest %zu rows (%.1f x the mean)  own pairs %.2f x even "
            "lists\n",
            list_rows.size(),
            static_cast<std::size_t>(
                std::count(list_rows.begin(), list_rows.end(), std::size_t{0})),
            largest, static_cast<double>(largest) / mean_rows, own_pairs / (searched * mean_rows));
    }
    if (!list_rows.empty()) {
        std::printf("probes: %.1f lists per list (%.1f %% of the lists), %s, %.1f lists per row\n",
                    probes.mean_probes,
                    100.0 * probes.mean_probes / static_cast<double>(list_rows.size()),
                    probes.by_rows ? "by rows" : "by pairs of lists", probes.mean_row_probes);
    }
    std::printf("steps (wall / processor):");
    const std::pair<const char*, InvertedFileOptions::Seconds> named[] = {
        {"lists", steps.lists},         {"probes", steps.probes},   {"row lists", steps.row_lists},
        {"own lists", steps.own_lists}, {"measure", steps.measure}, {"finish", steps.finish},
        {"refine", steps.refine}};
    for (const auto& [name, seconds] : named) {
        std::printf("  %s %.2f/%.2f", name, seconds.wall, seconds.processor);
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ROWS DIMS [options]\n", argv[0]);
        return 2;
    }
    const std::size_t n = std::strtoull(argv[1], nullptr, 10);
    const std::size_t d = std::strtoull(argv[2], nullptr, 10);
    std::size_t clusters = 10;
    std::uint64_t seed = 1;
    int repeat = 1;
    bool measure_recall = false;
    bool exact = false;
    std::size_t recall_sample = 2000;
    InvertedFileOptions options;
    StageOptions stage_options;
    std::string input;
    std::string output;
    std::string truth_path;
    std::string table_path;
    std::optional<std::uint64_t> sampling_seed, layout_seed;
    for (int a = 3; a < argc; ++a) {
        const std::string flag = argv[a];
        const char* value = a + 1 < argc ? argv[a + 1] : "";
        if (flag == "--clusters")
            clusters = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--seed")
            seed = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--threads")
            omp_set_num_threads(std::atoi(value)), ++a;
        else if (flag == "--repeat")
            repeat = std::atoi(value), ++a;
        else if (flag == "--input")
            input = value, ++a;
        else if (flag == "--output")
            output = value, ++a;
        else if (flag == "--exact")
            exact = true;
        else if (flag == "--float-products")
            options.quantized_products = false;
        else if (flag == "--recall")
            measure_recall = true;
        else if (flag == "--recall-sample")
            recall_sample = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--table")
            table_path = value, ++a;
        else if (flag == "--truth")
            truth_path = value, ++a;
        else if (flag == "--lists")
            options.lists_per_root = std::strtod(value, nullptr), ++a;
        else if (flag == "--sample-per-list")
            options.sample_per_list = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--lloyd")
            options.lloyd_iterations = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--probe-rows")
            options.probe_rows = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--min-share")
            options.min_list_share = std::strtod(value, nullptr), ++a;
        else if (flag == "--max-share")
            options.max_list_share = std::strtod(value, nullptr), ++a;
        else if (flag == "--settled")
            options.settled_share = std::strtod(value, nullptr), ++a;
        else if (flag == "--row-lists")
            options.row_lists_factor = std::strtod(value, nullptr), ++a;
        else if (flag == "--row-reach")
            options.row_reach_share = std::strtod(value, nullptr), ++a;
        else if (flag == "--probe-every")
            options.probe_every = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--row-limit")
            options.row_lists_limit = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--tile")
            options.tile_rows = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--refine-rounds")
            options.refine_rounds = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--refine-width")
            options.refine_width = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--partner-tile")
            options.partner_tile_rows = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--sampling-seed")
            sampling_seed = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--layout-seed")
            layout_seed = std::strtoull(value, nullptr, 10), ++a;
        else if (flag == "--owner-block")
            stage_options.owner_block = std::strtoull(value, nullptr, 10), ++a;
        else {
            std::fprintf(stderr, "unknown option %s\n", flag.c_str());
            return 2;
        }
    }

    Matrix data(n, d);
    if (!input.empty()) {
        if (!read_rows(input, data)) {
            std::fprintf(stderr, "cannot read %zu x %zu floats from %s\n", n, d, input.c_str());
            return 1;
        }
    } else {
        data = clustered_rows(n, d, clusters, seed);
    }
    ReducerSettings settings = embedding_settings(n);
    if (exact) settings.exact_search_limit = n + 1;
    if (sampling_seed) settings.sampling_seed = *sampling_seed;
    if (layout_seed) settings.initial_layout_seed = *layout_seed;
    if (measure_recall) {
        recall(data, pair_counts(n, settings).candidates, recall_sample,
               settings.exact_search_limit, options, truth_path, table_path);
        return 0;
    }

    const double baseline = resident_mib();
    // Each stage's own peak: the high-water mark is read and reset as each stage ends.
    std::string stage_peaks;
    double run_peak = 0.0;  // the whole run's, kept across the resets
    stage_options.stage_ended = [&stage_peaks, &run_peak](const char* stage) {
        const double peak = peak_resident_mib();
        run_peak = std::max(run_peak, peak);
        char field[96];
        std::snprintf(field, sizeof field, "%s%s %.1f MiB", stage_peaks.empty() ? "" : "  ", stage,
                      peak);
        stage_peaks += field;
        reset_peak_resident();
    };
    std::printf("rows %zu dims %zu threads %d path %s\n", n, d, omp_get_max_threads(),
                n < settings.exact_search_limit ? "exact" : "approximate");
    stage_options.search = options;
    for (int r = 0; r < repeat; ++r) {
        StageTimes times;
        const auto start = std::chrono::steady_clock::now();
        ReducerResult result = run_stages(data.view(), settings, &times, stage_options);
        const double total =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (auto* error = std::get_if<ReducerError>(&result)) {
            std::fprintf(stderr, "reducer failed: %s\n", error->message.c_str());
            return 1;
        }
        std::printf(
            "normalization %.3f s  neighbors %.3f s  pairs %.3f s  optimization %.3f s  "
            "total %.3f s\n",
            times.normalization, times.neighbors, times.pairs, times.optimization, total);
        std::printf("stage peak RSS: %s\n", stage_peaks.c_str());
        stage_peaks.clear();
        if (r == 0 && !output.empty()) {
            const Matrix& layout = std::get<Matrix>(result);
            std::ofstream out(output, std::ios::binary);
            out.write(reinterpret_cast<const char*>(layout.data()),
                      static_cast<std::streamsize>(layout.rows() * 2 * sizeof(float)));
        }
    }
    run_peak = std::max(run_peak, peak_resident_mib());
    std::printf("peak RSS %.1f MiB  (input and program %.1f MiB, extra %.1f MiB)\n", run_peak,
                baseline, run_peak - baseline);
    return 0;
}
