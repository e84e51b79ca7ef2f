#include "reducer/pairs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <optional>

#include "reducer/distance.hpp"
#include "reducer/parallel.hpp"
#include "reducer/random.hpp"

namespace vk::reducer {
namespace {

constexpr std::size_t kChunk = 256;
constexpr std::size_t kMidNearDraws = 6;
constexpr std::size_t kMidNearGroup = 8;

// Asks for the cache lines of a row of `d` floats.
void prefetch_row(const float* row, std::size_t d) {
    constexpr std::size_t kLineFloats = 64 / sizeof(float);
    const auto* bytes = reinterpret_cast<const char*>(row);
    const std::size_t size = d * sizeof(float);
    for (std::size_t offset = 0; offset < size; offset += kLineFloats * sizeof(float)) {
        __builtin_prefetch(bytes + offset);
    }
    __builtin_prefetch(bytes + size - 1);
}

bool contains(const std::uint32_t* begin, const std::uint32_t* end, std::uint32_t value) {
    return std::find(begin, end, value) != end;
}

// A set of row indices with room for a few hundred members, emptied member by member:
// open addressing with linear probing in a table at most half full.
class RowSet {
  public:
    // Empties the set and makes room for `members` rows.
    void reset(std::size_t members) {
        std::size_t capacity = 16;
        while (capacity < 2 * members) capacity *= 2;
        if (slots_.size() != capacity) {
            slots_.assign(capacity, kEmpty);
            shift_ = 32;
            for (std::size_t c = capacity; c > 1; c /= 2) --shift_;
        } else {
            for (const std::uint32_t slot : used_) slots_[slot] = kEmpty;
        }
        used_.clear();
    }
    std::size_t size() const noexcept { return used_.size(); }
    bool contains(std::uint32_t row) const noexcept {
        for (std::size_t s = home(row);; s = (s + 1) & (slots_.size() - 1)) {
            if (slots_[s] == row) return true;
            if (slots_[s] == kEmpty) return false;
        }
    }
    // Adds `row`; false when it is a member already.
    bool insert(std::uint32_t row) {
        std::size_t s = home(row);
        for (; slots_[s] != kEmpty; s = (s + 1) & (slots_.size() - 1)) {
            if (slots_[s] == row) return false;
        }
        slots_[s] = row;
        used_.push_back(static_cast<std::uint32_t>(s));
        return true;
    }

  private:
    // Row numbers are below 2^32 − 1, so the largest value marks a free slot.
    static constexpr std::uint32_t kEmpty = UINT32_MAX;
    std::size_t home(std::uint32_t row) const noexcept {
        return static_cast<std::uint32_t>(row * 2654435769u) >> shift_;
    }
    std::vector<std::uint32_t> slots_;
    std::vector<std::uint32_t> used_;
    int shift_ = 32;
};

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
    if (per_point == 0) return pairs;
    // A point's draws for its next pair depend on the partners it already has, so its pairs
    // follow one another; kMidNearGroup points advance side by side instead, so that the rows
    // drawn by all of them load at once rather than one distance after another.
    const std::size_t groups = (n + kMidNearGroup - 1) / kMidNearGroup;
    PerWorker<std::array<std::vector<std::uint32_t>, kMidNearGroup>> scratch;
    parallel_for(0, groups, kChunk / kMidNearGroup, [&](std::size_t g) {
        const std::size_t first = g * kMidNearGroup;
        const std::size_t members = std::min(n - first, kMidNearGroup);
        std::array<std::vector<std::uint32_t>, kMidNearGroup>& partners = scratch.local();
        std::array<std::optional<Random>, kMidNearGroup> randoms;
        std::array<std::array<std::uint32_t, kMidNearDraws>, kMidNearGroup> drawn{};
        std::array<std::size_t, kMidNearGroup> taken{};
        for (std::size_t m = 0; m < members; ++m) {
            randoms[m].emplace(seed + first + m);
            partners[m].clear();
        }
        for (std::size_t p = 0; p < per_point; ++p) {
            for (std::size_t m = 0; m < members; ++m) {
                const auto self = static_cast<std::uint32_t>(first + m);
                const std::vector<std::uint32_t>& own_partners = partners[m];
                const std::size_t available = n - 1 - own_partners.size();
                const std::size_t count = std::min(kMidNearDraws, available);
                taken[m] = 0;
                while (taken[m] < count) {
                    const auto j = static_cast<std::uint32_t>(randoms[m]->uniform_index(n));
                    if (j == self ||
                        contains(own_partners.data(), own_partners.data() + own_partners.size(),
                                 j) ||
                        contains(drawn[m].data(), drawn[m].data() + taken[m], j)) {
                        continue;
                    }
                    drawn[m][taken[m]++] = j;
                }
                // The drawn rows lie anywhere in the data: ask for them all before the first
                // distance waits for its row.
                for (std::size_t c = 0; c < taken[m]; ++c) {
                    prefetch_row(x.data() + drawn[m][c] * d, d);
                }
            }
            for (std::size_t m = 0; m < members; ++m) {
                const std::size_t i = first + m;
                Pair& pair = pairs[i * per_point + p];
                if (taken[m] == 0) {
                    pair = {0, 0};
                    continue;
                }
                // Rank by distance, then by draw order; take the second (or the only one).
                const float* row = x.data() + i * d;
                std::uint64_t nearest = UINT64_MAX;
                std::uint64_t second = UINT64_MAX;
                for (std::size_t c = 0; c < taken[m]; ++c) {
                    const float distance =
                        std::sqrt(squared_distance(row, x.data() + drawn[m][c] * d, d));
                    const auto order =
                        static_cast<std::uint32_t>(distance_key(distance)) ^ 0x80000000u;
                    const std::uint64_t key = (static_cast<std::uint64_t>(order) << 32) | c;
                    if (key < nearest) {
                        second = nearest;
                        nearest = key;
                    } else if (key < second) {
                        second = key;
                    }
                }
                const std::uint32_t partner =
                    drawn[m][static_cast<std::uint32_t>(taken[m] > 1 ? second : nearest)];
                pair = {static_cast<std::uint32_t>(i), partner};
                partners[m].push_back(partner);
            }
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
    PerWorker<RowSet> excluded_rows;
    PerWorker<std::vector<std::uint32_t>> pools;
    parallel_for(0, n, kChunk, [&](std::size_t i) {
        Random random(seed + i);
        const auto self = static_cast<std::uint32_t>(i);
        // Excluded rows: i's neighbours, then the rows drawn so far.
        RowSet& excluded = excluded_rows.local();
        excluded.reset(neighbors_per_point + per_point);
        for (std::size_t r = 0; r < neighbors_per_point; ++r) {
            const std::uint32_t j = neighbors[i * neighbors_per_point + r].j;
            if (j != self) excluded.insert(j);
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
                if (j != self && !excluded.contains(j)) pool.push_back(j);
            }
            for (std::size_t r = 0; r < wanted; ++r) {
                const std::size_t pick = r + random.uniform_index(pool.size() - r);
                std::swap(pool[r], pool[pick]);
                own[r] = {self, pool[r]};
            }
        } else {
            for (std::size_t r = 0; r < wanted;) {
                const auto j = static_cast<std::uint32_t>(random.uniform_index(n));
                if (j == self || !excluded.insert(j)) continue;
                own[r++] = {self, j};
            }
        }
        for (std::size_t r = wanted; r < per_point; ++r) own[r] = {0, 0};
    });
    return pairs;
}

}  // namespace vk::reducer
