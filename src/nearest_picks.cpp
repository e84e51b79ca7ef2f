#include "nearest_picks.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <limits>

#include "distance_kernels.hpp"
#include "simd.hpp"

namespace vk {
namespace {

// Groups get 31-bit numbers: the vector kernel gathers the limits by signed 32-bit indices.
constexpr std::uint64_t kMostGroups = 0x7fffffff;

// A test pays for itself when it passes over at least a quarter of the rows without reading
// their codes.
// Registrations let pass, at most, after tests that did not pay.
constexpr std::uint32_t kLongestWait = 31;

std::size_t not_passed_generic(const std::uint32_t* groups, const float* min_distances,
                               const float* limits, std::size_t begin, std::size_t count,
                               std::uint16_t* kept) {
    std::size_t found = 0;
    for (std::size_t r = 0; r < count; ++r) {
        const std::size_t i = begin + r;
        kept[found] = static_cast<std::uint16_t>(r);
        found += !(min_distances[i] <= limits[groups[i]]);
    }
    return found;
}

// For each 8-bit mask, the positions of its set bits in increasing order, one byte each.
constexpr std::array<std::uint64_t, 256> kSetPositions = [] {
    std::array<std::uint64_t, 256> table{};
    for (unsigned mask = 0; mask < 256; ++mask) {
        unsigned slot = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            if (mask >> bit & 1u) table[mask] |= std::uint64_t{bit} << (8 * slot++);
        }
    }
    return table;
}();

__attribute__((target("avx2"))) std::size_t not_passed_avx2(const std::uint32_t* groups,
                                                            const float* min_distances,
                                                            const float* limits, std::size_t begin,
                                                            std::size_t count,
                                                            std::uint16_t* kept) {
    std::size_t found = 0;
    std::size_t r = 0;
    for (; r + 8 <= count; r += 8) {
        const std::size_t i = begin + r;
        const __m256i group = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(groups + i));
        const __m256 limit = _mm256_i32gather_ps(limits, group, 4);
        const __m256 entry = _mm256_loadu_ps(min_distances + i);
        const unsigned keep =
            ~static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(entry, limit, _CMP_LE_OQ))) &
            0xffu;
        // The kept offsets, eight written at once; `found` moves on by how many are kept.
        const __m128i positions =
            _mm_cvtepu8_epi16(_mm_cvtsi64_si128(static_cast<long long>(kSetPositions[keep])));
        const __m128i offsets = _mm_add_epi16(positions, _mm_set1_epi16(static_cast<short>(r)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(kept + found), offsets);
        found += static_cast<std::size_t>(__builtin_popcount(keep));
    }
    for (; r < count; ++r) {
        const std::size_t i = begin + r;
        kept[found] = static_cast<std::uint16_t>(r);
        found += !(min_distances[i] <= limits[groups[i]]);
    }
    return found;
}

}  // namespace

std::size_t NearestPicks::bytes() const noexcept {
    return group_of_.capacity() * sizeof(std::uint32_t) +
           centres_.capacity() * sizeof(std::uint64_t);
}

std::uint32_t NearestPicks::open(std::uint64_t centre) {
    if (centres_.size() > kMostGroups) return kNone;
    centres_.push_back(centre);
    return static_cast<std::uint32_t>(centres_.size() - 1);
}

bool NearestPicks::worth_testing() noexcept {
    last_passed_over_ = 0;
    if (wait_ == 0) return true;
    --wait_;
    return false;
}

void NearestPicks::record_test(std::size_t passed_over, std::size_t rows) noexcept {
    last_passed_over_ = passed_over;
    if (always_ || 4 * passed_over >= rows) {
        backoff_ = 0;
    } else {
        backoff_ = std::min(2 * backoff_ + 1, kLongestWait);
    }
    wait_ = backoff_;
}

void NearestPicks::limits(const Matrix& rows, const float* pick, const DistanceBounds& bounds,
                          std::vector<float>& limits) const {
    const std::size_t groups = centres_.size();
    std::vector<const float*> centres(groups);
    for (std::size_t g = 1; g < groups; ++g) centres[g] = rows.row(centres_[g]).data();
    limits.resize(groups);
    squared_distances_to_rows(pick, centres.data() + 1, groups - 1, rows.cols(), limits.data() + 1);
    limits[kNone] = -std::numeric_limits<float>::infinity();
    for (std::size_t g = 1; g < groups; ++g) {
        // D_c(centre, pick): the half of the one kernel's sum, as half_squared_distance takes it.
        limits[g] = bounds.unchanged_below(0.5f * limits[g]);
    }
}

std::size_t rows_not_passed_over(const std::uint32_t* groups, const float* min_distances,
                                 const float* limits, std::size_t begin, std::size_t count,
                                 std::uint16_t* kept) {
    static const bool avx2 = simd_allows_avx2();
    return (avx2 ? not_passed_avx2 : not_passed_generic)(groups, min_distances, limits, begin,
                                                         count, kept);
}

}  // namespace vk
