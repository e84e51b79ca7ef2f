// The steps of the approximate search in order (reducer/inverted_file.hpp describes them).
#include "reducer/inverted_file.hpp"

#include <chrono>
#include <ctime>

#include "reducer/inverted_lists.hpp"
#include "reducer/probe_policy.hpp"
#include "reducer/search_offers.hpp"
#include "reducer/search_passes.hpp"

namespace vk::reducer {
namespace {

// Adds the seconds since the last lap (or construction) to the step given, when timing.
class StepClock {
  public:
    using Step = InvertedFileOptions::Seconds InvertedFileOptions::StepTimes::*;
    explicit StepClock(InvertedFileOptions::StepTimes* times) : times_(times) {}
    void lap(Step step) {
        if (!times_) return;
        const auto now = std::chrono::steady_clock::now();
        const std::clock_t processor = std::clock();
        (times_->*step).wall += std::chrono::duration<double>(now - wall_).count();
        (times_->*step).processor += static_cast<double>(processor - processor_) / CLOCKS_PER_SEC;
        wall_ = now;
        processor_ = processor;
    }

  private:
    InvertedFileOptions::StepTimes* times_;
    std::chrono::steady_clock::time_point wall_ = std::chrono::steady_clock::now();
    std::clock_t processor_ = std::clock();
};

using Steps = InvertedFileOptions::StepTimes;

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
    InvertedFile& file = std::get<InvertedFile>(created);

    CandidateTable table;
    table.per_point = per_point;
    table.indices.assign(n * per_point, 0);
    table.distances.assign(n * per_point, 0.0f);
    if (per_point == 0 || n == 0) return table;

    StepClock clock(options.step_times);
    train_centroids(x, options, file);
    fill_lists(x, options, file);
    clock.lap(&Steps::lists);
    if (options.list_rows) *options.list_rows = file.list_rows;

    const ProbePlan plan = plan_probes(x, file, options, per_point);
    clock.lap(&Steps::probes);

    CandidateHeaps heaps(file, table);
    std::size_t measured = plan.measured + measure_own_lists(x, file, options, heaps);
    clock.lap(&Steps::own_lists);
    if (plan.by_rows) {
        fill_row_lists(x, options, file, plan.row_probes);
        clock.lap(&Steps::row_lists);
        measured += measure_row_lists(x, file, options, plan, heaps);
    } else {
        measured += measure_list_pairs(x, file, options, plan, heaps);
    }
    clock.lap(&Steps::measure);

    heaps.finish(x, table);
    clock.lap(&Steps::finish);
    if (options.scanned_share) {
        *options.scanned_share =
            static_cast<double>(measured) / (static_cast<double>(n) * static_cast<double>(n));
    }
    return table;
}

}  // namespace vk::reducer
