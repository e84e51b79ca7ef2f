/*
 * Keeps, for every sample, the distance to its nearest registered sample, and derives utilities
 * from those entries on demand. Each registration lowers the entries through the calculator; the
 * offset, recomputed per query, sums the registered samples' own entries.
 */
#include "diversifying_strategy.hpp"

#include <utility>

#include "strategy.hpp"

namespace vk {

// The calculator is initialised first, by declaration order, because the entries and groups take
// their size from it.
DiversifyingStrategy::DiversifyingStrategy(RowList embeddings, float strength,
                                           ScreenSettings screen)
    : calculator_(std::move(embeddings), screen),
      min_distances_(calculator_.size(), kInitialMinDistance),
      groups_(calculator_.screened() && screen.group_tests != GroupTests::off
                  ? NearestPicks(calculator_.size(), screen.group_tests == GroupTests::always)
                  : NearestPicks()),
      strength_(strength) {}

std::size_t DiversifyingStrategy::state_bytes() const noexcept {
    return min_distances_.capacity() * sizeof(float) + groups_.bytes();
}

float DiversifyingStrategy::offset() const noexcept {
    float offset = 0.0f;
    // A lone registered sample still holds the 1e8 placeholder. Registering a second at distance 2
    // leaves both entries at 2, so the offset is 4.
    if (selected_.size() >= 2) {
        for (const std::uint64_t w : selected_) offset += min_distances_[w];
    }
    return offset;
}

void DiversifyingStrategy::utilities_into(std::vector<float>& out) const {
    out.resize(min_distances_.size());
    utility_blocks().fill(0, out.size(), out.data());
}

std::vector<float> DiversifyingStrategy::utilities() const {
    std::vector<float> out;
    utilities_into(out);
    return out;
}

void DiversifyingStrategy::add_selected_sample(std::uint64_t selected_sample) {
    const std::size_t n = size();
    // Checked before any state changes.
    if (selected_sample >= n) fail_unknown_sample(selected_sample, n);
    selected_.push_back(selected_sample);
    // Saved because the pass measures the sample against itself too, which would leave 0 here.
    const float saved = min_distances_[selected_sample];
    last_measured_ = calculator_.lower_min_distances(selected_sample, min_distances_,
                                                     groups_.rows() == n ? &groups_ : nullptr);
    // Raising the entry keeps the groups' invariant: the sample is at least as far from its
    // group's centre as its entry says (from its own group's, at distance exactly 0).
    min_distances_[selected_sample] = saved;
}

}  // namespace vk
