#include "reducer/neighbors.hpp"

#include <algorithm>
#include <cmath>

#include "reducer/distance.hpp"
#include "reducer/parallel.hpp"

namespace vk::reducer {
namespace {

// Queries per task and rows per tile: a tile of rows stays in cache while every query of the
// task is measured against it.
constexpr std::size_t kQueryBlock = 32;
constexpr std::size_t kTileBytes = 64 * 1024;

// Ranking key of a candidate: its distance in the order of distance_key, then its row index.
// Keys are unique, so the selection is a strict order and the result does not depend on how
// the work was split.
inline std::uint64_t candidate_key(float squared, std::uint32_t row) noexcept {
    const auto order = static_cast<std::uint32_t>(distance_key(squared)) ^ 0x80000000u;
    return (static_cast<std::uint64_t>(order) << 32) | row;
}

inline float key_distance(std::uint64_t key) noexcept {
    const auto order = static_cast<std::uint32_t>(key >> 32) ^ 0x80000000u;
    return std::sqrt(from_total_order_key(static_cast<std::int32_t>(order)));
}

// Keeps the `count` smallest keys seen: a buffer of up to 2·count keys with a cached bound, so
// most keys are rejected with one comparison and the buffer is cut back in linear time.
class NearestKeys {
  public:
    explicit NearestKeys(std::size_t count) : count_(count) { keys_.reserve(2 * count); }

    void reset() {
        keys_.clear();
        bound_ = UINT64_MAX;
    }

    void offer(std::uint64_t key) {
        if (key >= bound_) return;
        keys_.push_back(key);
        if (keys_.size() == 2 * count_) shrink();
    }

    // The kept keys, smallest first.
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
    }

    std::size_t count_;
    std::uint64_t bound_ = UINT64_MAX;
    std::vector<std::uint64_t> keys_;
};

}  // namespace

CandidateTable exact_candidates(const Matrix& x, std::size_t per_point) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    CandidateTable table;
    table.per_point = per_point;
    table.indices.assign(n * per_point, 0);
    table.distances.assign(n * per_point, 0.0f);
    if (per_point == 0) return table;

    const std::size_t tile_rows = std::max<std::size_t>(16, kTileBytes / (d * sizeof(float) + 1));
    const std::size_t blocks = (n + kQueryBlock - 1) / kQueryBlock;
    parallel_for(0, blocks, 1, [&](std::size_t block) {
        const std::size_t first = block * kQueryBlock;
        const std::size_t count = std::min(kQueryBlock, n - first);
        std::vector<float> squared(count * n);
        for (std::size_t tile = 0; tile < n; tile += tile_rows) {
            const std::size_t rows = std::min(tile_rows, n - tile);
            squared_distances(x.data() + first * d, count, x.data() + tile * d, rows, d,
                              squared.data() + tile, n);
        }
        NearestKeys nearest(per_point);
        for (std::size_t q = 0; q < count; ++q) {
            const std::size_t i = first + q;
            const float* row = squared.data() + q * n;
            nearest.reset();
            for (std::size_t j = 0; j < n; ++j) {
                if (j != i) nearest.offer(candidate_key(row[j], static_cast<std::uint32_t>(j)));
            }
            const std::vector<std::uint64_t>& keys = nearest.sorted();
            for (std::size_t c = 0; c < per_point; ++c) {
                table.indices[i * per_point + c] = static_cast<std::uint32_t>(keys[c]);
                table.distances[i * per_point + c] = key_distance(keys[c]);
            }
        }
    });
    return table;
}

}  // namespace vk::reducer
