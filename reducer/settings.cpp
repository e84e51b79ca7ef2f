/*
 * Derives the sampling counts of a run from its row count; an override set by embedding_settings
 * takes precedence over the row-based rule in pair_counts.
 */
#include "reducer/settings.hpp"

#include <algorithm>
#include <cmath>

namespace vk::reducer {

ReducerSettings embedding_settings(std::size_t rows) {
    ReducerSettings settings;
    // With 0 or 1 rows this stores 0, which still counts as a present override.
    if (rows < 14) settings.neighbor_override = rows / 2;
    return settings;
}

PairCounts pair_counts(std::size_t rows, const ReducerSettings& settings) {
    std::size_t k = 10;
    if (settings.neighbor_override) {
        k = *settings.neighbor_override;
    } else if (rows > 10000) {
        const float log_rows = std::log10(static_cast<float>(rows));
        // For 20,000 rows: 10 + 15 · 0.301 ≈ 14.5, so k = 15.
        k = static_cast<std::size_t>(std::round(10.0f + 15.0f * (log_rows - 4.0f)));
    }
    const float k_float = static_cast<float>(k);
    // A point is not its own neighbour; the test keeps 0 rows from wrapping around.
    const std::size_t others = rows > 0 ? rows - 1 : 0;
    PairCounts counts;
    counts.neighbors = k;
    // Scaled from k before the cap by `others`; k = 15 gives 7.5, rounded to 8.
    counts.mid_near = static_cast<std::size_t>(std::round(settings.mid_near_factor * k_float));
    counts.far = static_cast<std::size_t>(std::round(settings.far_factor * k_float));
    counts.candidates = std::min(k + 50, others);
    counts.neighbor_pairs = std::min(k, others);
    return counts;
}

}  // namespace vk::reducer
