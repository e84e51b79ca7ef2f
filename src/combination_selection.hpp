// Greedy selection that combines weighting, diversifying and balancing strategies.
//
// Each pick scores every candidate by Σ strength × ln(max(utility, 1e-8)) over the strategies,
// excludes the candidates already picked in this run, takes the highest score (the lowest index
// among equals) and registers the pick with every strategy. Strategies keep their state across
// runs; a failed run keeps the registrations made before the failure.
#pragma once

#include <cstdint>
#include <vector>

#include "balancing_selection.hpp"
#include "diversifying_strategy.hpp"
#include "matrix.hpp"
#include "weighting_selection.hpp"

namespace vk {

class CombinationSelection {
  public:
    // Utilities below this, and NaN, count as this before the logarithm.
    static constexpr float kUtilityFloor = 1e-8f;
    // Score of a candidate already picked in the run: the lowest finite float, so that a
    // candidate at minus infinity still ranks below it.
    static constexpr float kExclusionScore = -3.4028235e38f;
    // Score vectors of this many floats or more do not fit a signed 64-bit byte size.
    static constexpr std::uint64_t kMaxCandidates = std::uint64_t{1} << 61;

    void add_weighting_strategy(std::vector<float> weights, float strength);
    // Fails like DistanceCalculator on uneven rows; nothing is added then.
    void add_diversifying_strategy(RowList embeddings, float strength, ScreenSettings screen = {});
    // Fails with DimensionMismatch(classes, target length) as an internal failure when the
    // target does not have one entry per class; nothing is added then.
    void add_balancing_strategy(Matrix class_distributions, std::vector<float> target,
                                float strength);

    // The picked indices in order of choice, n_samples_to_select of them.
    std::vector<std::uint64_t> run_selection(std::uint64_t n_total_samples,
                                             std::uint64_t n_samples_to_select);

    const std::vector<WeightingStrategy>& weighting() const noexcept { return weighting_; }
    const std::vector<DiversifyingStrategy>& diversifying() const noexcept { return diversifying_; }
    const std::vector<BalancingStrategy>& balancing() const noexcept { return balancing_; }

  private:
    std::vector<WeightingStrategy> weighting_;
    std::vector<DiversifyingStrategy> diversifying_;
    std::vector<BalancingStrategy> balancing_;
};

}  // namespace vk
