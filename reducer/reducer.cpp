#include "reducer/reducer.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>

#include "failure.hpp"
#include "reducer/copies.hpp"
#include "reducer/neighbors.hpp"
#include "reducer/normalization.hpp"
#include "reducer/optimization.hpp"
#include "reducer/pairs.hpp"
#include "reducer/pipeline.hpp"

namespace vk::reducer {
namespace {

class StageClock {
  public:
    StageClock(StageTimes* times, std::function<void(const char*)> ended)
        : times_(times), ended_(std::move(ended)) {}
    // Adds the time since the previous lap to `field`, then tells the stage's end.
    void lap(double StageTimes::*field, const char* stage) {
        const auto now = std::chrono::steady_clock::now();
        if (times_) times_->*field += std::chrono::duration<double>(now - start_).count();
        if (ended_) ended_(stage);
        start_ = std::chrono::steady_clock::now();
    }

  private:
    StageTimes* times_;
    std::function<void(const char*)> ended_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::uint64_t seed_or_fresh(const std::optional<std::uint64_t>& seed) {
    if (seed) return *seed;
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) | device();
}

void check_dimensions(const ReducerSettings& settings) {
    if (settings.dimensions != 2) {
        fail_assertion("the reducer lays points out in the plane only", settings.dimensions, 2);
    }
}

// The stages after normalisation, on the normalised rows `x`. `owned` is x itself when the run
// may release it as soon as the pair sampling has read it, null when the caller keeps it.
ReducerResult lay_out(const Matrix& x, Matrix* owned, const ReducerSettings& settings,
                      StageClock& clock, const StageOptions& options) {
    const std::size_t n = x.rows();
    const PairCounts counts = pair_counts(n, settings);
    CandidateTable candidates;
    if (n < settings.exact_search_limit) {
        if (n > std::numeric_limits<std::uint32_t>::max()) {
            fail_assertion("exact search takes at most 2^32 - 1 rows", n,
                           std::numeric_limits<std::uint32_t>::max());
        }
        candidates = exact_candidates(x, counts.candidates);
    } else {
        auto found = approximate_path_candidates(x, counts.candidates, settings.exact_search_limit,
                                                 options.search);
        if (auto* error = std::get_if<ReducerError>(&found)) return std::move(*error);
        candidates = std::move(std::get<CandidateTable>(found));
    }
    clock.lap(&StageTimes::neighbors, "neighbors");

    const std::uint64_t sampling_seed = seed_or_fresh(settings.sampling_seed);
    // Each working set goes as soon as the last stage that reads it ends. The mid-near pairs
    // are the only ones that read the rows and need no neighbours: made first, they let the
    // rows go before the neighbour pairs are made beside the candidate table.
    PairList mid_near = mid_near_pairs(x, counts.mid_near, sampling_seed);
    if (owned) *owned = Matrix{};
    PairList neighbors =
        neighbor_pairs(candidates, point_scales(candidates), counts.neighbor_pairs);
    candidates = CandidateTable{};
    PairList far = far_pairs(n, neighbors, counts.far, sampling_seed);
    clock.lap(&StageTimes::pairs, "pairs");

    Matrix layout = initial_layout(n, seed_or_fresh(settings.initial_layout_seed));
    optimize_layout(layout, std::move(neighbors), std::move(mid_near), std::move(far),
                    settings.phase_iterations, settings.learning_rate, options.owner_block);
    clock.lap(&StageTimes::optimization, "optimization");
    return layout;
}

const ReducerError kTooFewRows{"Sample size must be larger than one"};

}  // namespace

ReducerResult run_stages(MatrixView data, const ReducerSettings& settings, StageTimes* times,
                         const StageOptions& options) {
    if (data.rows < 2) return kTooFewRows;
    check_dimensions(settings);
    StageClock clock(times, options.stage_ended);
    auto normalized = normalized_copy(data);
    if (auto* error = std::get_if<ReducerError>(&normalized)) return std::move(*error);
    Matrix x = std::get<Matrix>(std::move(normalized));
    clock.lap(&StageTimes::normalization, "normalization");
    return lay_out(x, &x, settings, clock, options);
}

NormalizedRows normalize_rows(Matrix data) {
    const std::size_t rows = data.rows();
    if (auto error = normalize_in_place(data)) return {rows, std::move(*error)};
    return {rows, std::move(data)};
}

ReducerResult run_reducer(const NormalizedRows& rows, const ReducerSettings& settings) {
    if (rows.rows < 2) return kTooFewRows;
    check_dimensions(settings);
    if (const auto* error = std::get_if<ReducerError>(&rows.values)) return *error;
    StageClock clock(nullptr, {});
    return lay_out(std::get<Matrix>(rows.values), nullptr, settings, clock, {});
}

ReducerResult run_reducer(MatrixView data, const ReducerSettings& settings) {
    return run_stages(data, settings, nullptr);
}

}  // namespace vk::reducer
