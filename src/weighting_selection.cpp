/*
 * Scores each sample as its own weight plus one running sum of the registered weights. A
 * registration changes only that sum, so the next call shifts all utilities by the same amount.
 */
#include "weighting_selection.hpp"

#include <string>

#include "failure.hpp"
#include "strategy.hpp"

namespace vk {

void fail_unknown_sample(std::uint64_t index, std::uint64_t count, std::source_location where) {
    fail("The index of the selected_sample (" + std::to_string(index) +
             ") is bigger than the number of samples (" + std::to_string(count) + ")",
         where);
}

void WeightingStrategy::utilities_into(std::vector<float>& out) const {
    out.resize(weights_.size());
    const float sum = chosen_weight_sum_;
    for (std::size_t i = 0; i < weights_.size(); ++i) out[i] = weights_[i] + sum;
}

std::vector<float> WeightingStrategy::utilities() const {
    std::vector<float> out;
    utilities_into(out);
    return out;
}

void WeightingStrategy::add_selected_sample(std::uint64_t selected_sample) {
    // Checked before the read, so a failure leaves the sum untouched; with 3 weights, index 3
    // already fails.
    if (selected_sample >= weights_.size()) fail_unknown_sample(selected_sample, weights_.size());
    chosen_weight_sum_ = weights_[selected_sample] + chosen_weight_sum_;
}

}  // namespace vk
