// Weighting strategy: favours samples with a large base weight. Its objective is the total weight
// of the registered samples.
#pragma once

#include <cstdint>
#include <vector>

namespace vk {

class WeightingStrategy {
  public:
    // Any length, any values (negative, zero, infinite and NaN weights are kept as given).
    WeightingStrategy(std::vector<float> weights, float strength)
        : weights_(std::move(weights)), strength_(strength) {}

    float strength() const noexcept { return strength_; }
    float chosen_weight_sum() const noexcept { return chosen_weight_sum_; }
    std::size_t size() const noexcept { return weights_.size(); }

    // out[i] = weights[i] + chosen weight sum; out takes the length of the weights.
    void utilities_into(std::vector<float>& out) const;
    std::vector<float> utilities() const;
    // The utilities block by block, for the engine (see BlockwiseStrategy).
    struct UtilityBlocks {
        const float* weights;
        float chosen_weight_sum;
        void fill(std::size_t begin, std::size_t end, float* out) const noexcept {
            for (std::size_t i = begin; i < end; ++i) out[i - begin] = weights[i] + chosen_weight_sum;
        }
    };
    UtilityBlocks utility_blocks() const noexcept { return {weights_.data(), chosen_weight_sum_}; }
    // Adds the sample's weight to the chosen sum (twice when registered twice).
    void add_selected_sample(std::uint64_t selected_sample);

  private:
    std::vector<float> weights_;
    float chosen_weight_sum_ = 0.0f;
    float strength_;
};

}  // namespace vk
