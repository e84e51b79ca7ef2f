// The reducer's stages in order, with their wall-clock times (for benchmarks).
#pragma once

#include <functional>

#include "reducer/neighbors.hpp"
#include "reducer/reducer.hpp"

namespace vk::reducer {

// Seconds spent in each stage of one run.
struct StageTimes {
    double normalization = 0.0;
    double neighbors = 0.0;
    double pairs = 0.0;
    double optimization = 0.0;
};

// Internal choices for tests and benchmarks to compare.
struct StageOptions {
    // Rows per owner block of the optimiser's gradient (0: its own choice).
    std::size_t owner_block = 0;
    // The approximate neighbour search's tuning (its defaults: every run's); other values give
    // another search result, for benchmarks to compare.
    InvertedFileOptions search;
    // Called as each stage ends, with the stage's name (for benchmarks that measure memory).
    std::function<void(const char* stage)> stage_ended;
};

// run_reducer, recording the time of each stage into `times` when it is not null.
ReducerResult run_stages(MatrixView data, const ReducerSettings& settings, StageTimes* times,
                         const StageOptions& options = {});

}  // namespace vk::reducer
