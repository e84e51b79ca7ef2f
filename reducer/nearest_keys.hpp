// Ranking keys of candidate neighbours and a bounded buffer that keeps the nearest ones.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "distance_kernels.hpp"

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

// Keeps the `count` smallest keys offered, like NearestKeys, in room of exactly `count` entries
// that the caller owns: a max-heap of keys whose two halves lie side by side in two arrays of
// 32-bit words (the rows, and the distances' order), so that every row's candidates can gather
// in the candidate table itself while they are searched, with no buffer per row beside it. The
// bound is exact at every moment (the largest kept key once the heap is full), so it refuses
// more offers than NearestKeys' cached one.
class NearestHeap {
  public:
    NearestHeap() = default;  // keeps nothing
    // `rows` and `orders` hold `count` words each (any values); the heap owns them until the
    // caller reads rows() back.
    NearestHeap(std::uint32_t* rows, void* orders, std::size_t count)
        : rows_(rows),
          orders_(static_cast<std::byte*>(orders)),
          count_(static_cast<std::uint32_t>(count)) {}

    // Whether row j at squared distance `squared` was taken in (it may still be pushed out by
    // nearer ones). Most are refused by one comparison of distances.
    bool offer(float squared, std::uint32_t j) {
        if (squared > bound_distance_) return false;
        const std::uint64_t key = candidate_key(squared, j);
        if (size_ < count_) {
            // Until it is full the heap is a plain array (every offer is taken), ordered once.
            place(size_++, key);
            if (size_ == count_) {
                for (std::uint32_t e = count_ / 2; e-- > 0;) sift_down(e, key_at(e));
                update_bound();
            }
            return true;
        }
        if (count_ == 0 || key >= key_at(0)) return false;
        sift_down(0, key);
        update_bound();
        return true;
    }

    // Every squared distance greater than this is refused (NaN is not).
    float bound_distance() const noexcept { return bound_distance_; }

    // How many are kept: `count` once as many were taken in.
    std::size_t size() const noexcept { return size_; }

    // The kept rows, in no particular order.
    const std::uint32_t* rows() const noexcept { return rows_; }

  private:
    // Entry e of a heap whose halves lie in `rows` and `orders`.
    static std::uint64_t load_key(const std::uint32_t* rows, const std::byte* orders,
                                  std::uint32_t e) noexcept {
        std::uint32_t order;
        std::memcpy(&order, orders + std::size_t{e} * 4, 4);
        return (std::uint64_t{order} << 32) | rows[e];
    }

    static void store_key(std::uint32_t* rows, std::byte* orders, std::uint32_t e,
                          std::uint64_t key) noexcept {
        const auto order = static_cast<std::uint32_t>(key >> 32);
        std::memcpy(orders + std::size_t{e} * 4, &order, 4);
        rows[e] = key_row(key);
    }

    std::uint64_t key_at(std::uint32_t e) const noexcept { return load_key(rows_, orders_, e); }

    void place(std::uint32_t e, std::uint64_t key) noexcept { store_key(rows_, orders_, e, key); }

    // Puts `key` at entry e, whose subtrees are heaps, and restores the heap below it. The
    // larger child is chosen without a branch (which child wins is a coin toss the processor
    // cannot predict), and the arrays and count are held in locals: the stores through the
    // arrays could otherwise alias the members and force them to be read again at every level.
    void sift_down(std::uint32_t e, std::uint64_t key) noexcept {
        std::uint32_t* const rows = rows_;
        std::byte* const orders = orders_;
        const std::uint32_t count = count_;
        for (std::uint32_t child = 2 * e + 1; child < count; child = 2 * e + 1) {
            std::uint64_t child_key = load_key(rows, orders, child);
            if (child + 1 < count) {
                const std::uint64_t right = load_key(rows, orders, child + 1);
                child += static_cast<std::uint32_t>(right > child_key);
                child_key = std::max(child_key, right);
            }
            if (child_key <= key) break;
            store_key(rows, orders, e, child_key);
            e = child;
        }
        store_key(rows, orders, e, key);
    }

    void update_bound() noexcept {
        // NaN bounds nothing: every distance compares false against it and goes on to the key.
        bound_distance_ = key_squared_distance(key_at(0));
        if (std::isnan(bound_distance_)) bound_distance_ = std::numeric_limits<float>::infinity();
    }

    std::uint32_t* rows_ = nullptr;
    std::byte* orders_ = nullptr;
    std::uint32_t count_ = 0;
    std::uint32_t size_ = 0;
    float bound_distance_ = std::numeric_limits<float>::infinity();
};

}  // namespace vk::reducer
