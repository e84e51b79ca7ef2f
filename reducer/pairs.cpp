#include "reducer/pairs.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <optional>

#include "distance_kernels.hpp"
#include "reducer/memory.hpp"
#include "reducer/parallel.hpp"
#include "reducer/random.hpp"

namespace vk::reducer {
namespace {

constexpr std::size_t kChunk = 256;
constexpr std::size_t kMidNearDraws = 6;
constexpr std::size_t kMidNearGroup = 8;
// Points ahead whose candidates' scales neighbor_pairs asks for.
constexpr std::size_t kScaleLookAhead = 4;
// Groups of mid-near points that take turns, and how many steps ahead of its distances a
// group's rows are asked for (see mid_near_pairs); kMidNearAhead < kMidNearLanes.
constexpr std::size_t kMidNearLanes = 2;
constexpr std::size_t kMidNearAhead = 1;
static_assert(kMidNearAhead < kMidNearLanes, "a group draws only after its last choice");

// Of `taken` (≥ 1) drawn rows at the given squared distances, the position of the second
// nearest (the only one when taken is 1), ranking by distance, then by draw order.
std::size_t second_nearest(const float* squared, std::size_t taken) {
    std::uint64_t nearest = UINT64_MAX;
    std::uint64_t second = UINT64_MAX;
    for (std::size_t c = 0; c < taken; ++c) {
        const float distance = std::sqrt(squared[c]);
        const auto order = static_cast<std::uint32_t>(distance_key(distance)) ^ 0x80000000u;
        const std::uint64_t key = (static_cast<std::uint64_t>(order) << 32) | c;
        if (key < nearest) {
            second = nearest;
            nearest = key;
        } else if (key < second) {
            second = key;
        }
    }
    return static_cast<std::uint32_t>(taken > 1 ? second : nearest);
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

std::vector<Pair> PairList::pairs() const {
    std::vector<Pair> all(size());
    for (std::size_t e = 0; e < size(); ++e) all[e] = (*this)[e];
    return all;
}

PairList neighbor_pairs(const CandidateTable& candidates, const std::vector<float>& scales,
                        std::size_t per_point) {
    const std::size_t s = candidates.per_point;
    const std::size_t n = scales.size();
    PairList pairs{per_point, std::vector<std::uint32_t>(n * per_point)};
    if (per_point == 0) return pairs;
    PerWorker<std::vector<std::uint64_t>> scratch;
    parallel_for(0, n, kChunk, [&](std::size_t i) {
        // Scaled distance in the order of distance_key, then candidate position.
        std::vector<std::uint64_t>& keys = scratch.local();
        keys.resize(s);
        // The scales of a later point's candidates lie anywhere: ask for them now (a worker
        // takes its points in runs of kChunk).
        if (i + kScaleLookAhead < n) {
            const std::uint32_t* later = candidates.indices.data() + (i + kScaleLookAhead) * s;
            for (std::size_t c = 0; c < s; ++c) __builtin_prefetch(scales.data() + later[c]);
        }
        for (std::size_t c = 0; c < s; ++c) {
            const std::uint32_t j = candidates.indices[i * s + c];
            const float distance = candidates.distances[i * s + c];
            const float scaled = (distance * distance) / (scales[i] * scales[j]);
            const auto order = static_cast<std::uint32_t>(distance_key(scaled)) ^ 0x80000000u;
            keys[c] = (static_cast<std::uint64_t>(order) << 32) | c;
        }
        // The keys differ from each other (each holds its position), so any selection gives
        // the same first per_point in the same order.
        if (per_point < s) std::nth_element(keys.begin(), keys.begin() + per_point, keys.end());
        std::sort(keys.begin(), keys.begin() + per_point);
        for (std::size_t r = 0; r < per_point; ++r) {
            const std::size_t c = static_cast<std::uint32_t>(keys[r]);
            pairs.partners[i * per_point + r] = candidates.indices[i * s + c];
        }
    });
    return pairs;
}

namespace {

// Up to kMidNearGroup points that take their mid-near pairs side by side, one pair each per
// step. A point's draws for its next pair depend on the partners it already has, so its own
// pairs follow one another; the points of a group do not depend on each other.
class MidNearGroup {
  public:
    // Starts points [first, first + members) with no partner; `partners` is scratch.
    void start(std::size_t first, std::size_t members, std::uint64_t seed,
               std::array<std::vector<std::uint32_t>, kMidNearGroup>& partners) {
        first_ = first;
        members_ = members;
        partners_ = &partners;
        for (std::size_t m = 0; m < members; ++m) {
            randoms_[m].emplace(seed + first + m);
            partners[m].clear();
        }
    }

    // Draws every point's rows for its next pair (distinct, other than the point and its
    // partners), and appends them to `rows`.
    void draw(std::size_t n, std::vector<std::uint32_t>& rows) {
        for (std::size_t m = 0; m < members_; ++m) {
            const auto self = static_cast<std::uint32_t>(first_ + m);
            const std::vector<std::uint32_t>& own_partners = (*partners_)[m];
            const std::size_t available = n - 1 - own_partners.size();
            const std::size_t count = std::min(kMidNearDraws, available);
            std::uint32_t* drawn = drawn_[m].data();
            std::size_t taken = 0;
            while (taken < count) {
                const auto j = static_cast<std::uint32_t>(randoms_[m]->uniform_index(n));
                if (j == self ||
                    contains(own_partners.data(), own_partners.data() + own_partners.size(), j) ||
                    contains(drawn, drawn + taken, j)) {
                    continue;
                }
                drawn[taken++] = j;
            }
            taken_[m] = taken;
            rows.insert(rows.end(), drawn, drawn + taken);
        }
    }

    // Pair p of every point: the second nearest of its drawn rows (the only one when one was
    // drawn, the point itself when none). After each distance, `between` is called (to ask for the
    // rows of the next draws while this group's rows are at hand).
    template <class Between>
    void choose(const Matrix& x, std::size_t p, PairList& pairs, Between&& between) {
        const std::size_t d = x.cols();
        for (std::size_t m = 0; m < members_; ++m) {
            const std::size_t i = first_ + m;
            std::uint32_t& pair = pairs.partners[i * pairs.per_point + p];
            if (taken_[m] == 0) {
                pair = static_cast<std::uint32_t>(i);
                continue;
            }
            const float* row = x.data() + i * d;
            float squared[kMidNearDraws];
            for (std::size_t c = 0; c < taken_[m]; ++c) {
                squared[c] = squared_distance(row, x.data() + std::size_t{drawn_[m][c]} * d, d);
                between();
            }
            const std::uint32_t partner = drawn_[m][second_nearest(squared, taken_[m])];
            pair = partner;
            (*partners_)[m].push_back(partner);
        }
    }

  private:
    std::size_t first_ = 0;
    std::size_t members_ = 0;
    std::array<std::vector<std::uint32_t>, kMidNearGroup>* partners_ = nullptr;
    std::array<std::optional<Random>, kMidNearGroup> randoms_;
    std::array<std::array<std::uint32_t, kMidNearDraws>, kMidNearGroup> drawn_{};
    std::array<std::size_t, kMidNearGroup> taken_{};
};

struct MidNearScratch {
    std::array<std::array<std::vector<std::uint32_t>, kMidNearGroup>, kMidNearLanes> partners;
    std::vector<std::uint32_t> rows;
};

}  // namespace

PairList mid_near_pairs(const Matrix& x, std::size_t per_point, std::uint64_t seed) {
    const std::size_t n = x.rows();
    const std::size_t d = x.cols();
    PairList pairs{per_point, std::vector<std::uint32_t>(n * per_point)};
    if (per_point == 0) return pairs;
    // kMidNearLanes groups take turns: while one group's distances are computed, the rows that
    // a later group has drawn are asked for, one row after each distance, so that the reads
    // of the data overlap the arithmetic instead of waiting before it. (Two groups one step
    // ahead did as well as three or four groups two steps ahead.) Which points are grouped,
    // and in which order they step, does not change any point's pairs.
    constexpr std::size_t kSpan = kMidNearGroup * kMidNearLanes;
    const std::size_t spans = (n + kSpan - 1) / kSpan;
    PerWorker<MidNearScratch> scratch;
    parallel_for(0, spans, std::max<std::size_t>(kChunk / kSpan, 1), [&](std::size_t s) {
        MidNearScratch& own = scratch.local();
        std::array<MidNearGroup, kMidNearLanes> groups;
        for (std::size_t g = 0; g < kMidNearLanes; ++g) {
            const std::size_t first = std::min(n, s * kSpan + g * kMidNearGroup);
            groups[g].start(first, std::min(n - first, kMidNearGroup), seed, own.partners[g]);
        }
        // Steps [0, kMidNearAhead) are drawn and asked for at once; after that, step t draws
        // step t + kMidNearAhead and asks for its rows between its own distances.
        std::vector<std::uint32_t>& next = own.rows;
        const std::size_t steps = per_point * kMidNearLanes;
        next.clear();
        for (std::size_t t = 0; t < std::min(kMidNearAhead, steps); ++t) {
            groups[t % kMidNearLanes].draw(n, next);
        }
        for (const std::uint32_t j : next) prefetch_row(x.data() + std::size_t{j} * d, d);
        for (std::size_t t = 0; t < steps; ++t) {
            // The group of step t + kMidNearAhead chose its last partners at step
            // t + kMidNearAhead − kMidNearLanes < t: its draws can be made now.
            next.clear();
            if (t + kMidNearAhead < steps) {
                groups[(t + kMidNearAhead) % kMidNearLanes].draw(n, next);
            }
            std::size_t asked = 0;
            groups[t % kMidNearLanes].choose(x, t / kMidNearLanes, pairs, [&] {
                if (asked < next.size()) {
                    prefetch_row(x.data() + std::size_t{next[asked++]} * d, d);
                }
            });
            for (; asked < next.size(); ++asked) {
                prefetch_row(x.data() + std::size_t{next[asked]} * d, d);
            }
        }
    });
    return pairs;
}

PairList far_pairs(std::size_t rows, const PairList& neighbors, std::size_t per_point,
                   std::uint64_t seed) {
    const std::size_t n = rows;
    const std::size_t neighbors_per_point = neighbors.per_point;
    PairList pairs{per_point, std::vector<std::uint32_t>(n * per_point)};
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
            const std::uint32_t j = neighbors.partners[i * neighbors_per_point + r];
            if (j != self) excluded.insert(j);
        }
        const std::size_t available = n - 1 - excluded.size();
        const std::size_t wanted = std::min(per_point, available);
        std::uint32_t* own = pairs.partners.data() + i * per_point;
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
                own[r] = pool[r];
            }
        } else {
            for (std::size_t r = 0; r < wanted;) {
                const auto j = static_cast<std::uint32_t>(random.uniform_index(n));
                if (j == self || !excluded.insert(j)) continue;
                own[r++] = j;
            }
        }
        for (std::size_t r = wanted; r < per_point; ++r) own[r] = self;
    });
    return pairs;
}

}  // namespace vk::reducer
