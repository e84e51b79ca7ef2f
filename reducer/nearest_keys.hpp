// Ranking keys of candidate neighbours and a bounded buffer that keeps the nearest ones.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "reducer/distance.hpp"

namespace vk::reducer {

// Ranking key of a candidate: its squared distance in the order of distance_key, then its row
// index. Keys are unique per row, so a selection by key is a strict order and its result does
// not depend on how the work was split or in which order the candidates came.
inline std::uint64_t candidate_key(float squared, std::uint32_t row) noexcept {
    const auto order = static_cast<std::uint32_t>(distance_key(squared)) ^ 0x80000000u;
    return (static_cast<std::uint64_t>(order) << 32) | row;
}

inline float key_squared_distance(std::uint64_t key) noexcept {
    const auto order = static_cast<std::uint32_t>(key >> 32) ^ 0x80000000u;
    return from_total_order_key(static_cast<std::int32_t>(order));
}

inline float key_distance(std::uint64_t key) noexcept {
    return std::sqrt(key_squared_distance(key));
}

inline std::uint32_t key_row(std::uint64_t key) noexcept {
    return static_cast<std::uint32_t>(key);
}

// Keeps the `count` smallest keys seen: a buffer of up to 2·count keys with a cached bound, so
// most keys are rejected with one comparison and the buffer is cut back in linear time.
class NearestKeys {
  public:
    explicit NearestKeys(std::size_t count) : count_(count) { keys_.reserve(2 * count); }

    void reset() {
        keys_.clear();
        taken_ = 0;
        bound_ = UINT64_MAX;
        bound_distance_ = std::numeric_limits<float>::infinity();
    }

    // Whether the key was taken in (it may still be cut later by nearer ones).
    bool offer(std::uint64_t key) {
        if (key >= bound_) return false;
        ++taken_;
        keys_.push_back(key);
        if (keys_.size() == 2 * count_) shrink();
        return true;
    }

    // The same for a candidate row j at squared distance `squared`: most are rejected by one
    // comparison of distances, without forming the key.
    bool offer(float squared, std::uint32_t j) {
        if (squared > bound_distance_) return false;
        return offer(candidate_key(squared, j));
    }

    // How many offers were taken in since construction or reset.
    std::size_t offers_taken() const noexcept { return taken_; }

    // Every squared distance greater than this is refused (NaN is not).
    float bound_distance() const noexcept { return bound_distance_; }

    // The kept keys (at most `count`), in no particular order.
    const std::vector<std::uint64_t>& kept() {
        if (keys_.size() > count_) shrink();
        return keys_;
    }

    // The kept keys (at most `count`), smallest first.
    const std::vector<std::uint64_t>& sorted() {
        if (keys_.size() > count_) shrink();
        std::sort(keys_.begin(), keys_.end());
        return keys_;
    }

  private:
    void shrink() {
        std::nth_element(keys_.begin(), keys_.begin() + (count_ - 1), keys_.end());
        keys_.resize(count_);
        bound_ = keys_[count_ - 1];
        // NaN bounds nothing: every distance compares false against it and goes on to the key.
        bound_distance_ = key_squared_distance(bound_);
        if (std::isnan(bound_distance_)) bound_distance_ = std::numeric_limits<float>::infinity();
    }

    std::size_t count_;
    std::size_t taken_ = 0;
    std::uint64_t bound_ = UINT64_MAX;
    float bound_distance_ = std::numeric_limits<float>::infinity();
    std::vector<std::uint64_t> keys_;
};

}  // namespace vk::reducer
