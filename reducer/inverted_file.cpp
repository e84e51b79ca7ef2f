// The steps of the approximate search in order (reducer/inverted_file.hpp describes them).
#include "reducer/inverted_file.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "reducer/inverted_lists.hpp"
#include "reducer/parallel.hpp"
#include "reducer/probe_policy.hpp"
#include "reducer/search_offers.hpp"
#include "reducer/search_passes.hpp"
#include "reducer/search_refine.hpp"

namespace vk::reducer {
namespace {

// Adds the seconds since the last lap (or construction) to the step given, when timing.
class StepClock {
  public:
    using Step = InvertedFileOptions::Seconds InvertedFileOptions::StepTimes::*;
    explicit StepClock(InvertedFileOptions::StepTimes* times) : times_(times) {}
    // Adds to the field that the member pointer selects, so a StepTimes reused across runs
    // accumulates their totals. Without a times struct the call returns before either clock is
    // read.
    void lap(Step step) {
        if (!times_) return;
        const auto now = std::chrono::steady_clock::now();
        const std::clock_t processor = std::clock();
        (times_->*step).wall += std::chrono::duration<double>(now - wall_).count();
        (times_->*step).processor += static_cast<double>(processor - processor_) / CLOCKS_PER_SEC;
        // The next lap starts from the readings taken above, not from fresh ones, so no time falls
        // between two steps.
        wall_ = now;
        processor_ = processor;
    }

  private:
    InvertedFileOptions::StepTimes* times_;
    // Both clocks start at construction, so the first lap also covers whatever ran since the
    // object was made.
    std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
    std::clock_t processor_ = std::clock();
};

using Steps = InvertedFileOptions::StepTimes;

// The table's squared distances become distances.
void take_roots(CandidateTable& table) {
    const std::size_t entries = table.distances.size();
    // Blocks of 65,536 entries: a table of 100,000 entries gives two, the second cut short at
    // 100,000. They don't overlap, so tasks never write the same entry.
    constexpr std::size_t kBlock = std::size_t{1} << 16;
    parallel_for(0, (entries + kBlock - 1) / kBlock, 1, [&](std::size_t block) {
        const std::size_t end = std::min(entries, (block + 1) * kBlock);
        for (std::size_t e = block * kBlock; e < end; ++e) {
            table.distances[e] = std::sqrt(table.distances[e]);
        }
    });
}

}  // namespace

std::variant<std::monostate, ReducerError> check_index_capacity(std::size_t dimensions,
                                                                std::size_t capacity) {
    auto created = create_inverted_file(dimensions, capacity, InvertedFileOptions{});
    if (auto* error = std::get_if<ReducerError>(&created)) return std::move(*error);
    return std::monostate{};
}

std::variant<CandidateTable, ReducerError> approximate_candidates(
    const Matrix& x, std::size_t per_point, const InvertedFileOptions& options) {
    const std::size_t n = x.rows();
    auto created = create_inverted_file(x.cols(), n, options);
    if (auto* error = std::get_if<ReducerError>(&created)) return std::move(*error);
    // A reference into `created`, which therefore has to outlive every later step.
    InvertedFile& file = std::get<InvertedFile>(created);

    CandidateTable table;
    table.per_point = per_point;
    table.indices.assign(n * per_point, 0);
    table.distances.assign(n * per_point, 0.0f);
    // The table already has its final size here. Returning now also keeps n = 0 away from the
    // divisions by n below; the optional outputs are then left unwritten.
    if (per_point == 0 || n == 0) return table;

    StepClock clock(options.step_times);
    // fill_lists assigns rows by the centroids and norms that this call leaves in `file`, so the
    // two can't be swapped.
    train_centroids(x, options, file);
    fill_lists(x, options, file);
    clock.lap(&Steps::lists);
    // Copied only after fill_lists, which may still split oversized lists and change the counts.
    if (options.list_rows) *options.list_rows = file.list_rows;

    const ProbePlan plan = plan_probes(x, file, options, per_point);
    clock.lap(&Steps::probes);
    if (options.probe_summary) {
        double probes = 0.0, row_probes = 0.0;
        for (std::size_t l = 0; l < file.lists; ++l) {
            // Weighted by rows: lists of 30 and 10 rows with 4 and 8 probes give (120 + 80) / 40 =
            // 5.
            probes += static_cast<double>(plan.list_probes[l] * file.list_rows[l]);
            row_probes += static_cast<double>(plan.row_probes[l] * file.list_rows[l]);
        }
        *options.probe_summary = {probes / static_cast<double>(n),
                                  row_probes / static_cast<double>(n), plan.by_rows};
    }

    // Starts from the plan's own count, so the trial measurements enter the scanned share too.
    std::size_t measured = plan.measured;
    {
        CandidateHeaps heaps(file, table);
        measured += measure_own_lists(x, file, options, heaps);
        clock.lap(&Steps::own_lists);
        if (plan.by_rows) {
            // Fills the per-row lists in `file` before the row pass; it relies on the order, norms
            // and origins set by fill_lists.
            fill_row_lists(x, options, file, plan.row_probes);
            clock.lap(&Steps::row_lists);
            measured += measure_row_lists(x, file, options, plan, heaps);
        } else {
            measured += measure_list_pairs(x, file, options, plan, heaps);
        }
        clock.lap(&Steps::measure);
        heaps.finish(x, table);
        clock.lap(&Steps::finish);
    }
    // Runs after the heaps are finished and destroyed, and before take_roots, while the table
    // still holds squared distances.
    measured +=
        refine_candidates(x, file.order, options.refine_rounds, options.refine_width, table);
    take_roots(table);
    clock.lap(&Steps::refine);
    // The denominator n² counts ordered pairs, each row with itself included: 50,000 measured at n
    // = 1,000 gives 0.05.
    if (options.scanned_share) {
        *options.scanned_share =
            static_cast<double>(measured) / (static_cast<double>(n) * static_cast<double>(n));
    }
    return table;
}

}  // namespace vk::reducer
