// Times similarity and typicality against the bare cblas_sgemm of the same product, the floor
// of any exact method that takes its distances from a matrix product.
//
// Usage: vk_bench_native [repetitions] [--similarity-rows N] [--typicality-rows N] [--dims D]
//                        [--json]
// Best of `repetitions` runs, 3 by default. Similarity takes N queries against N keys (10,000 by
// default), typicality N rows (20,000) with K = 20, both in D columns (384). --json adds one final
// line: the figures as a JSON object (seconds; small inputs in microseconds), for bench/report.py.
#include <cblas.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "blas.hpp"
#include "similarity.hpp"
#include "typicality.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the minimum because interference can only lengthen a run, so the shortest is closest to
// the true cost. With zero repetitions nothing runs and the result stays infinity.
double best_seconds(int repetitions, const std::function<void()>& run) {
    double best = std::numeric_limits<double>::infinity();
    for (int r = 0; r < repetitions; ++r) {
        const auto start = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    return best;
}

// The seed fixes the whole sequence, so every run of the program measures the same data.
std::vector<float> random_values(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal;
    std::vector<float> values(count);
    for (float& value : values) value = normal(random);
    return values;
}

// `cols` must be nonzero and divide `values.size()`: the loop advances by `cols` until the end,
// and a partial last row would take a subspan past it. Reserving both rows and values first avoids
// regrowth while appending.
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
    // Both fields are minima over the repetitions, taken separately, so the two best times may
    // come from different rounds.
    double floor;
    double seconds;
};

// `best_seconds` serves here as a stopwatch for a single run; the repeating is done by the loop
// below, so that product and `run` take turns. `a` holds a_rows × cols values and `b` b_rows ×
// cols, both row by row.
Timings against_sgemm(int repetitions, const std::vector<float>& a, std::size_t a_rows,
                      const std::vector<float>& b, std::size_t b_rows, std::size_t cols,
                      const std::function<void()>& run) {
    // Filling with a nonzero value writes to each page, so the first timed product does not also
    // pay for page faults. The buffer grows with both row counts: 20,000 × 20,000 floats take 1.6
    // GB.
    std::vector<float> c(a_rows * b_rows, 1.0f);
    Timings best{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    for (int r = 0; r < repetitions; ++r) {
        best.floor = std::min(
            best.floor, best_seconds(1, [&] {
                // Both inputs are stored with `cols` values per row, so that is their leading
                // dimension even though B is transposed; the result's is `b_rows`. The factor 0
                // for C makes each call overwrite the last product instead of adding to it.
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(a_rows),
                            static_cast<int>(b_rows), static_cast<int>(cols), 1.0f, a.data(),
                            static_cast<int>(cols), b.data(), static_cast<int>(cols), 0.0f,
                            c.data(), static_cast<int>(b_rows));
            }));
        best.seconds = std::min(best.seconds, best_seconds(1, run));
    }
    return best;
}

// The ratio is to the floor measured in the same case: 3 s against a floor of 2 s prints 1.50. The
// floor's own line passes its time twice and so prints 1.00.
void report(const char* what, double seconds, double floor) {
    std::printf("%-52s %9.3f s   %5.2f x sgemm\n", what, seconds, seconds / floor);
}

// Sizes of the two large cases.
struct Sizes {
    std::size_t similarity_rows = 10000;
    std::size_t typicality_rows = 20000;
    std::size_t dims = 384;
    // No option changes this; main requires more typicality rows than this value.
    std::size_t k = 20;
};

// The floor multiplies the rows by their own transpose, since typicality compares the rows with
// each other. The object is built before the timing starts, so its construction is not counted.
Timings typicality(int repetitions, const Sizes& sizes) {
    const std::size_t n = sizes.typicality_rows, d = sizes.dims, k = sizes.k;
    const auto values = random_values(n * d, 1);
    const vk::Typicality typicality(row_list(values, d));
    // Taking a score out of each run and printing it afterwards gives the timed work a visible
    // use.
    float checksum = 0.0f;
    const auto t = against_sgemm(repetitions, values, n, values, n, d,
                                 [&] { checksum = typicality.calculate_typicality(k)[0]; });
    std::printf("Typicality n = %zu, d = %zu, K = %zu (score 0 = %.6f)\n", n, d, k, checksum);
    report("  bare sgemm n x n x d", t.floor, t.floor);
    report("  calculate_typicality", t.seconds, t.floor);
    return t;
}

// Keys and queries come from different seeds, so no query is simply a copy of a key. Building the
// index and the query list stays outside the timing.
Timings similarity(int repetitions, const Sizes& sizes) {
    const std::size_t m = sizes.similarity_rows, n = sizes.similarity_rows, d = sizes.dims;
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
    return t;
}

// Microseconds per call of one small case, every pair measured and screened by the codes.
struct SmallCase {
    std::size_t n, d;
    // The screened and unscreened figures of a case come from the same objects and data, so they
    // differ only in the screening argument.
    double typicality_unscreened, typicality_screened, similarity_unscreened, similarity_screened;
};

// Small inputs: every pair measured against the screen, to see what the screen costs there.
std::vector<SmallCase> small_inputs() {
    const vk::Screening unscreened = vk::Screening::off;
    const vk::Screening screened = vk::Screening::codes;
    std::printf("Small inputs, microseconds per call (unscreened / screened)\n");
    std::vector<SmallCase> cases;
    for (const std::size_t d : {4, 64, 384}) {
        for (const std::size_t n : {2, 8, 16, 32, 64, 256}) {
            const auto values = random_values(n * d, 4);
            const vk::Typicality typicality(row_list(values, d));
            const vk::Similarity similarity(row_list(values, d));
            const auto queries = row_list(values, d);
            // Tiny cases finish too quickly to time singly, so the number of calls per batch
            // shrinks as n·n·d grows. For n = 2, d = 4 it is 200000 / 16 = 12500; for n = 256, d =
            // 384 the division gives 0 and the minimum of 10 applies.
            const int calls = static_cast<int>(std::max<std::size_t>(200000 / (n * n * d), 10));
            // Times five batches and divides the fastest by its calls: 12500 calls in 0.025 s give
            // 2 µs each.
            auto per_call = [&](const std::function<void()>& run) {
                return best_seconds(5,
                                    [&] {
                                        for (int c = 0; c < calls; ++c) run();
                                    }) /
                       calls * 1e6;
            };
            SmallCase c{n, d, 0, 0, 0, 0};
            c.typicality_unscreened =
                per_call([&] { typicality.calculate_typicality(5, unscreened); });
            c.typicality_screened = per_call([&] { typicality.calculate_typicality(5, screened); });
            c.similarity_unscreened =
                per_call([&] { similarity.calculate_similarity(queries, unscreened); });
            c.similarity_screened =
                per_call([&] { similarity.calculate_similarity(queries, screened); });
            std::printf(
                "  n = %3zu, d = %3zu: typicality %8.2f / %8.2f   similarity %8.2f / %8.2f\n", n, d,
                c.typicality_unscreened, c.typicality_screened, c.similarity_unscreened,
                c.similarity_screened);
            cases.push_back(c);
        }
    }
    return cases;
}

// `text` as a JSON string (the BLAS configuration; it holds no control characters).
std::string json_string(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        // The backslash goes in before the character it escapes, so a"b becomes "a\"b".
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// The two timings have the same type, so swapping them at the call would compile and mislabel the
// figures. The object is printed in pieces without a newline until its end, which keeps it on one
// line.
void print_json(int repetitions, const Sizes& sizes, const std::vector<SmallCase>& small,
                Timings similarity_times, Timings typicality_times) {
    std::printf("{\"blas\": %s, \"repetitions\": %d, \"small\": [",
                json_string(vk::blas_configuration()).c_str(), repetitions);
    for (std::size_t i = 0; i < small.size(); ++i) {
        const SmallCase& c = small[i];
        std::printf(
            "%s{\"n\": %zu, \"d\": %zu, \"typicality_unscreened\": %.6g, "
            "\"typicality_screened\": %.6g, \"similarity_unscreened\": %.6g, "
            "\"similarity_screened\": %.6g}",
            i == 0 ? "" : ", ", c.n, c.d, c.typicality_unscreened, c.typicality_screened,
            c.similarity_unscreened, c.similarity_screened);
    }
    std::printf(
        "], \"similarity\": {\"queries\": %zu, \"keys\": %zu, \"dims\": %zu, \"floor\": %.9g, "
        "\"seconds\": %.9g}, \"typicality\": {\"rows\": %zu, \"dims\": %zu, \"k\": %zu, "
        "\"floor\": %.9g, \"seconds\": %.9g}}\n",
        sizes.similarity_rows, sizes.similarity_rows, sizes.dims, similarity_times.floor,
        similarity_times.seconds, sizes.typicality_rows, sizes.dims, sizes.k,
        typicality_times.floor, typicality_times.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    int repetitions = 3;
    Sizes sizes;
    bool json = false;
    for (int a = 1; a < argc; ++a) {
        const std::string_view flag = argv[a];
        // An option given last without a value reads as "0", which the size check after the loop
        // rejects.
        const char* value = a + 1 < argc ? argv[a + 1] : "0";
        if (flag == "--json") {
            json = true;
        } else if (flag == "--similarity-rows") {
            // The extra step past the value keeps it from being read as the repetition count in
            // the next round.
            sizes.similarity_rows = std::strtoull(value, nullptr, 10), ++a;
        } else if (flag == "--typicality-rows") {
            sizes.typicality_rows = std::strtoull(value, nullptr, 10), ++a;
        } else if (flag == "--dims") {
            sizes.dims = std::strtoull(value, nullptr, 10), ++a;
        } else if (!flag.starts_with("--")) {
            // Text that is not a number converts to 0, and the lower bound turns that, like a
            // negative count, into one run.
            repetitions = std::max(std::atoi(argv[a]), 1);
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[a]);
            return 2;
        }
    }
    // Each row needs K others besides itself, so with K = 20 the smallest accepted count is 21.
    if (sizes.similarity_rows == 0 || sizes.typicality_rows <= sizes.k || sizes.dims == 0) {
        std::fprintf(stderr, "need at least one similarity row, K + 1 typicality rows, one dim\n");
        return 2;
    }
    std::printf("BLAS: %s\n", vk::blas_configuration());
    const auto small = small_inputs();
    const Timings similarity_times = similarity(repetitions, sizes);
    const Timings typicality_times = typicality(repetitions, sizes);
    // Printed after all the tables, so that a reader of the output can take the last line.
    if (json) print_json(repetitions, sizes, small, similarity_times, typicality_times);
}
