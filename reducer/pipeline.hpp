// The reducer's stages in order, with their wall-clock times (for benchmarks).
#pragma once

#include "reducer/reducer.hpp"

namespace vk::reducer {

// Seconds spent in each stage of one run.
struct StageTimes {
    double normalization = 0.0;
    double neighbors = 0.0;
    double pairs = 0.0;
    double optimization = 0.0;
};

// run_reducer, recording the time of each stage into `times` when it is not null.
ReducerResult run_stages(MatrixView data, const ReducerSettings& settings, StageTimes* times);

}  // namespace vk::reducer
