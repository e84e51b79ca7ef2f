// Diversifying strategy: favours samples far from the registered ones.
//
// Its objective for a registered set is the sum over the set of each member's half squared
// distance to its nearest other member; for a candidate it reports that sum plus the candidate's
// distance to its nearest registered sample. The nearest-registered distance of every sample is
// kept up to date incrementally, so no pairwise matrix is formed: a registration measures the
// distance from the new sample to every sample that it might bring nearer, that is every sample
// that the calculator's screen cannot rule out.
#pragma once

#include <cstdint>
#include <vector>

#include "distance_calculator.hpp"
#include "matrix.hpp"

namespace vk {

class DiversifyingStrategy {
  public:
    // Distance of a sample with no registered sample nearer than this.
    static constexpr float kInitialMinDistance = 1e8f;

    // Fails like DistanceCalculator when the rows are uneven. The screen only saves work: the
    // state is the same bits with it and without it.
    DiversifyingStrategy(RowList embeddings, float strength, ScreenSettings screen = {});

    float strength() const noexcept { return strength_; }
    std::size_t size() const noexcept { return calculator_.size(); }
    const std::vector<float>& min_distances() const noexcept { return min_distances_; }
    const std::vector<std::uint64_t>& selected_samples() const noexcept { return selected_; }
    // Rows whose distance the latest registration measured (all of them without a screen).
    std::size_t last_measured() const noexcept { return last_measured_; }
    // Rows that the latest registration passed over by their groups (nearest_picks.hpp), without
    // reading their codes.
    std::size_t last_passed_over() const noexcept { return groups_.last_passed_over(); }
    // Bytes of the per-row state beside the calculator: the entries and the groups.
    std::size_t state_bytes() const noexcept;

    // out[i] = min_distances[i] + offset, where the offset is the sum of the registered samples'
    // own entries once two or more are registered (0 before).
    void utilities_into(std::vector<float>& out) const;
    std::vector<float> utilities() const;
    // The utilities block by block, for the engine (see BlockwiseStrategy).
    struct UtilityBlocks {
        const float* min_distances;
        float offset;
        void fill(std::size_t begin, std::size_t end, float* out) const noexcept {
            for (std::size_t i = begin; i < end; ++i) out[i - begin] = min_distances[i] + offset;
        }
    };
    UtilityBlocks utility_blocks() const noexcept { return {min_distances_.data(), offset()}; }
    // Lowers every entry to its distance from the new sample; the new sample's own entry keeps
    // its distance to the samples registered before it.
    void add_selected_sample(std::uint64_t selected_sample);

  private:
    // The sum of the registered samples' entries once two or more are registered, else 0.
    float offset() const noexcept;

    DistanceCalculator calculator_;
    std::vector<float> min_distances_;
    // Kept when the calculator screens, unless the settings turn the groups off (empty
    // otherwise): the registered sample each entry came from.
    NearestPicks groups_;
    std::vector<std::uint64_t> selected_;
    std::size_t last_measured_ = 0;
    float strength_;
};

}  // namespace vk
