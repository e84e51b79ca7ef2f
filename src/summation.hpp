// Single-precision sums of many terms (means over whole batches of distances).
#pragma once

#include <span>

namespace vk {

// Σ x_i in single precision, summed pairwise: the rounding error grows with log n instead of n,
// which matters for means over hundreds of thousands of distances.
inline float pairwise_sum(std::span<const float> x) {
    constexpr std::size_t kLeaf = 64;
    if (x.size() <= kLeaf) {
        float sum = 0.0f;
        for (const float value : x) sum += value;
        return sum;
    }
    const std::size_t half = x.size() / 2;
    return pairwise_sum(x.first(half)) + pairwise_sum(x.subspan(half));
}

}  // namespace vk
