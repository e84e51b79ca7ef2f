#include "reducer/pairs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

#include "reducer/distance.hpp"
#include "reducer/parallel.hpp"
#include "reducer/random.hpp"

namespace vk::reducer {
namespace {

constexpr std::size_t kChunk = 256;
constexpr std::size_t kMidNearDraws = 6;

bool contains(const std::uint32_t* begin, const std::uint32_t* end, std::uint32_t value) {
    return std::find(begin, end, value) != end;
}

}  // namespace

std::vector<float> point_scales(const CandidateTable& candidates) {
    const std::size_t s = candidates.per_point;
    const std::size_t n = s == 0 ? 0 : candidates.distances.size() / s;
    const std::size_t first = std::min<std::size_t>(s - 1, 3);
    const std::size_t last = std::min<std::size_t>(s, 6);
    std::vector<float> scales(n, 1e-10f);
    if (s == 0) return scales;
    parallel_for(0, n, kChunk, [&](std::size_t i) {
        const float* distances = candidates.distances.data() + i * s;
        float sum = 0.0f;
        for (std::size_t c = first; c < last; ++c) sum += distances[c];
        const float mean = sum / static_cast<float>(last - first);
        // A NaN mean (non-finite input) takes the floor too.
        scales[i] = mean > 1e-10f ? mean : 1e-10f;
    });
    return scales;
}

std::vector<Pair> neighbor_pairs(const CandidateTable& candidates, const std::vector<float>& scales,
                                 std::size_t per_point) {
    const std::size_t s = candidates.per_point;
    const std::size_t n = scales.size();
    std::vector<Pair> pairs(n * per_point);
    if (per_point == 0) return pairs;
    PerWorker<std::vector<std::uint64_t>> scratch;
    parallel_for(0, n, kChunk, [&](std::size_t i) {
        // Scaled distance in the order of distance_key, then candidate position.
        std::vector<std::uint64_t>& keys = scratch.local();
        keys.resize(s);
        for (std::size_t c = 0; c < s; ++c) {
            const std::uint32_t j = candidates.indices[i * s + c];
            const float distance = candidates.distances[i * s + c];
            const float scaled = (distance * distance) / (scales[i] * scales[j]);
            const auto order = static_cast<std::uint32_t>(distance_key(scaled)) ^ 0x80000000u;
            keys[c] = (static_cast<std::uint64_t>(order) << 32) | c;
        }
        std::partial_sort(keys.begin(), keys.begin() + per_point, keys.end());
        for (std::size_t r = 0; r < per_point; ++r) {
            const std::size_t c = static_cast<std::uint32_t>(keys[r]);
            pairs[i * per_point + r] = {static_cast<std::uint32_t>(i),
                                        candidates.indices[i * s + c]};
        }
    });
    return pairs;
}

std::vector<Pair> mid_near_pairs(const Matrix& x, std::size_t per_point, std::uint64_t seed) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    std::vector<Pair> pairs(n * per_point);
    PerWorker<std::vector<std::uint32_t>> scratch;
    parallel_for(0, n, kChunk, [&](std::size_t i) {
        Random random(seed + i);
        const auto self = static_cast<std::uint32_t>(i);
        const float* row = x.data() + i * d;
        Pair* own = pairs.data() + i * per_point;
        std::vector<std::uint32_t>& partners = scratch.local();
        partners.clear();
        for (std::size_t p = 0; p < per_point; ++p) {
            const std::size_t available = n - 1 - partners.size();
            const std::size_t count = std::min(kMidNearDraws, available);
            std::array<std::uint32_t, kMidNearDraws> drawn{};
            std::size_t taken = 0;
            while (taken < count) {
                const auto j = static_cast<std::uint32_t>(random.uniform_index(n));
                if (j == self || contains(partners.data(), partners.data() + partners.size(), j) ||
                    contains(drawn.data(), drawn.data() + taken, j)) {
                    continue;
                }
                drawn[taken++] = j;
            }
            if (taken == 0) {
                own[p] = {0, 0};
                continue;
            }
            // Rank by distance, then by draw order; take the second (or the only one).
            std::uint64_t nearest = UINT64_MAX;
            std::uint64_t second = UINT64_MAX;
            for (std::size_t c = 0; c < taken; ++c) {
                const float distance = std::sqrt(squared_distance(row, x.data() + drawn[c] * d, d));
                const auto order = static_cast<std::uint32_t>(distance_key(distance)) ^ 0x80000000u;
                const std::uint64_t key = (static_cast<std::uint64_t>(order) << 32) | c;
                if (key < nearest) {
                    second = nearest;
                    nearest = key;
                } else if (key < second) {
                    second = key;
                }
            }
            const std::uint32_t partner =
                drawn[static_cast<std::uint32_t>(taken > 1 ? second : nearest)];
            own[p] = {self, partner};
            partners.push_back(partner);
        }
    });
    return pairs;
}

std::vector<Pair> far_pairs(std::size_t rows, const std::vector<Pair>& neighbors,
                            std::size_t neighbors_per_point, std::size_t per_point,
                            std::uint64_t seed) {
    const std::size_t n = rows;
    std::vector<Pair> pairs(n * per_point);
    if (per_point == 0) return pairs;
    PerWorker<std::vector<std::uint32_t>> excluded_rows, pools;
    parallel_for(0, n, kChunk, [&](std::size_t i) {
        Random random(seed + i);
        const auto self = static_cast<std::uint32_t>(i);
        // Excluded rows: i's neighbours, then the rows drawn so far.
        std::vector<std::uint32_t>& excluded = excluded_rows.local();
        excluded.clear();
        for (std::size_t r = 0; r < neighbors_per_point; ++r) {
            const std::uint32_t j = neighbors[i * neighbors_per_point + r].j;
            if (j != self && !contains(excluded.data(), excluded.data() + excluded.size(), j)) {
                excluded.push_back(j);
            }
        }
        const std::size_t available = n - 1 - excluded.size();
        const std::size_t wanted = std::min(per_point, available);
        Pair* own = pairs.data() + i * per_point;
        if (wanted * 4 >= available) {
            // Few rows left: draw from the explicit list of them (a partial shuffle), which
            // picks the same kind of uniform subset as rejection but cannot take long.
            std::vector<std::uint32_t>& pool = pools.local();
            pool.clear();
            for (std::uint32_t j = 0; j < n; ++j) {
                if (j != self && !contains(excluded.data(), excluded.data() + excluded.size(), j)) {
                    pool.push_back(j);
                }
            }
            for (std::size_t r = 0; r < wanted; ++r) {
                const std::size_t pick = r + random.uniform_index(pool.size() - r);
                std::swap(pool[r], pool[pick]);
                own[r] = {self, pool[r]};
            }
        } else {
            for (std::size_t r = 0; r < wanted;) {
                const auto j = static_cast<std::uint32_t>(random.uniform_index(n));
                if (j == self || contains(excluded.data(), excluded.data() + excluded.size(), j)) {
                    continue;
                }
                excluded.push_back(j);
                own[r++] = {self, j};
            }
        }
        for (std::size_t r = wanted; r < per_point; ++r) own[r] = {0, 0};
    });
    return pairs;
}

}  // namespace vk::reducer
