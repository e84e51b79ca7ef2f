#include "logarithm.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "simd.hpp"

namespace vk {
namespace {

// The C library's logf constants (glibc on x86-64 since 2.27, an algorithm of Arm's
// optimized-routines). For x = 2^k · z with z in [0x3f330000, 2 · 0x3f330000) as float bits,
// the table entry i (bits 19 to 22 of the offset bits) holds 1/c and ln c for a c near the
// middle of z's subinterval, and
//   ln x ≈ ln c + k ln 2 + r + A0 r^4 + A1 r^3 + A2 r^2,   r = z/c − 1,
// evaluated in double precision and rounded to float once.
struct Centre {
    double inverse;  // 1/c
    double log;      // ln c
};
alignas(64) constexpr Centre kCentres[16] = {
    {0x1.661ec79f8f3bep+0, -0x1.57bf7808caadep-2}, {0x1.571ed4aaf883dp+0, -0x1.2bef0a7c06ddbp-2},
    {0x1.49539f0f010bp+0, -0x1.01eae7f513a67p-2},  {0x1.3c995b0b80385p+0, -0x1.b31d8a68224e9p-3},
    {0x1.30d190c8864a5p+0, -0x1.6574f0ac07758p-3}, {0x1.25e227b0b8eap+0, -0x1.1aa2bc79c81p-3},
    {0x1.1bb4a4a1a343fp+0, -0x1.a4e76ce8c0e5ep-4}, {0x1.12358f08ae5bap+0, -0x1.1973c5a611cccp-4},
    {0x1.0953f419900a7p+0, -0x1.252f438e10c1ep-5}, {0x1p+0, 0x0p+0},
    {0x1.e608cfd9a47acp-1, 0x1.aa5aa5df25984p-5},  {0x1.ca4b31f026aap-1, 0x1.c5e53aa362eb4p-4},
    {0x1.b2036576afce6p-1, 0x1.526e57720db08p-3},  {0x1.9c2d163a1aa2dp-1, 0x1.bc2860d22477p-3},
    {0x1.886e6037841edp-1, 0x1.1058bc8a07ee1p-2},  {0x1.767dcf5534862p-1, 0x1.4043057b6ee09p-2},
};
constexpr double kLn2 = 0x1.62e42fefa39efp-1;
constexpr double kA0 = -0x1.00ea348b88334p-2;
constexpr double kA1 = 0x1.5575b0be00b6ap-2;
constexpr double kA2 = -0x1.ffffef20a4123p-2;
constexpr std::int32_t kOffset = 0x3f330000;

// Four lanes of the polynomial, in the C library's FMA build's order of operations:
//   r = fma(z, 1/c, −1), y0 = fma(k, ln 2, ln c), p = fma(r, A1, A2), t = r + y0,
//   p = fma(r², A0, p), y = fma(r², p, t).
// Four entries of the table, as 1/c in one vector and ln c in the other. Loads of each entry's
// pair (Zen 1 gathers cost several times more).
__attribute__((target("avx2,fma"), always_inline)) inline void load_centres(
    const std::int32_t* entry, __m256d& inverse_centre, __m256d& log_centre) {
    const __m256d first_third = _mm256_insertf128_pd(
        _mm256_castpd128_pd256(_mm_load_pd(&kCentres[entry[0]].inverse)),
        _mm_load_pd(&kCentres[entry[2]].inverse), 1);
    const __m256d second_fourth = _mm256_insertf128_pd(
        _mm256_castpd128_pd256(_mm_load_pd(&kCentres[entry[1]].inverse)),
        _mm_load_pd(&kCentres[entry[3]].inverse), 1);
    inverse_centre = _mm256_unpacklo_pd(first_third, second_fourth);
    log_centre = _mm256_unpackhi_pd(first_third, second_fourth);
}

// Four lanes of the polynomial, in the C library's FMA build's order of operations:
//   r = fma(z, 1/c, −1), y0 = fma(k, ln 2, ln c), p = fma(r, A1, A2), t = r + y0,
//   p = fma(r², A0, p), y = fma(r², p, t).
__attribute__((target("avx2,fma"), always_inline)) inline __m128 log_four(
    __m128 z_bits, __m128i k, const std::int32_t* entry) {
    const __m256d z = _mm256_cvtps_pd(z_bits);
    __m256d inverse_centre, log_centre;
    load_centres(entry, inverse_centre, log_centre);
    const __m256d r = _mm256_fmadd_pd(z, inverse_centre, _mm256_set1_pd(-1.0));
    const __m256d y0 = _mm256_fmadd_pd(_mm256_cvtepi32_pd(k), _mm256_set1_pd(kLn2), log_centre);
    const __m256d r2 = _mm256_mul_pd(r, r);
    const __m256d t = _mm256_add_pd(r, y0);
    __m256d p = _mm256_fmadd_pd(r, _mm256_set1_pd(kA1), _mm256_set1_pd(kA2));
    p = _mm256_fmadd_pd(r2, _mm256_set1_pd(kA0), p);
    return _mm256_cvtpd_ps(_mm256_fmadd_pd(r2, p, t));
}

// Eight logarithms of normal positive floats; the lanes flagged in the returned mask (zero,
// subnormal, negative, infinite or NaN inputs) are left to the caller.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 log_eight(__m256i bits,
                                                                            int& special) {
    const __m256i above_smallest = _mm256_sub_epi32(bits, _mm256_set1_epi32(0x00800000));
    const __m256i normal_span = _mm256_set1_epi32(0x7f800000 - 0x00800000);
    // Unsigned above_smallest >= normal_span: not a positive normal float.
    const __m256i outside =
        _mm256_cmpeq_epi32(_mm256_max_epu32(above_smallest, normal_span), above_smallest);
    special = _mm256_movemask_ps(_mm256_castsi256_ps(outside));
    const __m256i shifted = _mm256_sub_epi32(bits, _mm256_set1_epi32(kOffset));
    const __m256i entry = _mm256_and_si256(_mm256_srli_epi32(shifted, 19), _mm256_set1_epi32(15));
    const __m256i k = _mm256_srai_epi32(shifted, 23);
    const __m256i z_bits = _mm256_sub_epi32(
        bits, _mm256_and_si256(shifted, _mm256_set1_epi32(static_cast<int>(0xff800000u))));
    const __m256 z = _mm256_castsi256_ps(z_bits);
    alignas(32) std::int32_t entries[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(entries), entry);
    const __m128 low = log_four(_mm256_castps256_ps128(z), _mm256_castsi256_si128(k), entries);
    const __m128 high =
        log_four(_mm256_extractf128_ps(z, 1), _mm256_extracti128_si256(k, 1), entries + 4);
    return _mm256_set_m128(high, low);
}

__attribute__((target("avx2,fma"))) void log_avx2(float* values, std::size_t count) noexcept {
    const std::size_t whole = count - count % 8;
    std::size_t i = 0;
    for (; i < whole; i += 8) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        int special;
        const __m256 logs = log_eight(bits, special);
        if (special == 0) {
            _mm256_storeu_ps(values + i, logs);
            continue;
        }
        alignas(32) float inputs[8];
        _mm256_store_ps(inputs, _mm256_castsi256_ps(bits));
        _mm256_storeu_ps(values + i, logs);
        for (int lane = 0; lane < 8; ++lane) {
            if (special & (1 << lane)) values[i + lane] = std::log(inputs[lane]);
        }
    }
    for (; i < count; ++i) values[i] = std::log(values[i]);
}

__attribute__((target("avx2,fma"))) void add_floored_logs_avx2(float* scores,
                                                               const float* utilities,
                                                               std::size_t count, float floor,
                                                               float strength) noexcept {
    const __m256 floors = _mm256_set1_ps(floor);
    const __m256 strengths = _mm256_set1_ps(strength);
    const std::size_t whole = count - count % 8;
    std::size_t i = 0;
    for (; i < whole; i += 8) {
        // max_ps gives its second operand when the first is NaN: NaN takes the floor.
        const __m256 floored = _mm256_max_ps(_mm256_loadu_ps(utilities + i), floors);
        int special;
        __m256 logs = log_eight(_mm256_castps_si256(floored), special);
        if (special != 0) {  // +inf, the only input here outside the positive normal floats
            alignas(32) float inputs[8];
            alignas(32) float patched[8];
            _mm256_store_ps(inputs, floored);
            _mm256_store_ps(patched, logs);
            for (int lane = 0; lane < 8; ++lane) {
                if (special & (1 << lane)) patched[lane] = std::log(inputs[lane]);
            }
            logs = _mm256_load_ps(patched);
        }
        _mm256_storeu_ps(scores + i,
                         _mm256_add_ps(_mm256_loadu_ps(scores + i), _mm256_mul_ps(logs, strengths)));
    }
    for (; i < count; ++i) {
        const float u = utilities[i];
        scores[i] = scores[i] + std::log(u > floor ? u : floor) * strength;
    }
}

// Inputs that the C library's algorithm rounds to the float on the far side of ln x: a logf
// that rounds correctly (or otherwise differently) gives another value for them.
constexpr std::uint32_t kTellingInputs[] = {
    0x145b237d, 0x1b7b4105, 0x28a87739, 0x350c0142, 0x357278f2, 0x3d6306ed,
    0x3d92e0a1, 0x3e081637, 0x3eb19e0c, 0x3f2a9293, 0x3f4ab6e9, 0x3f4c490c,
    0x3f5272a9, 0x3f549f77, 0x3f62c2b2, 0x3f633e6e, 0x3f654c4d, 0x3f721b43,
    0x3f72d4dd, 0x3f735099, 0x3f799925, 0x3f7a909d, 0x3f7ace7b, 0x3f7aed6a,
};

// The AVX2 form against logf on the telling inputs, a spread of 4096 bit patterns over every
// exponent and table entry, and the special values.
bool c_library_agrees() noexcept {
    constexpr std::size_t kSpread = 4096;
    constexpr std::size_t kTelling = sizeof kTellingInputs / sizeof kTellingInputs[0];
    constexpr std::size_t kCount = kSpread + kTelling;
    static float inputs[kCount];
    static float logs[kCount];
    std::uint32_t state = 0x9e3779b9u;
    for (std::size_t i = 0; i < kSpread; ++i) {
        state = state * 1664525u + 1013904223u;  // every 32-bit pattern, positive or not
        const std::uint32_t bits = i < 16 ? 0x3f800000u + (static_cast<std::uint32_t>(i) << 19)
                                          : state;
        std::memcpy(&inputs[i], &bits, sizeof bits);
    }
    for (std::size_t i = 0; i < kTelling; ++i) {
        std::memcpy(&inputs[kSpread + i], &kTellingInputs[i], sizeof(float));
    }
    std::memcpy(logs, inputs, sizeof logs);
    log_avx2(logs, kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        const float expected = std::log(inputs[i]);
        if (std::memcmp(&expected, &logs[i], sizeof(float)) != 0) return false;
    }
    return true;
}

}  // namespace

bool vector_logarithm_active() noexcept {
    static const bool active = simd_allows_avx2() && c_library_agrees();
    return active;
}

void vector_log_in_place(float* values, std::size_t count) noexcept {
    log_avx2(values, count);
}

void add_floored_logs(float* scores, const float* utilities, std::size_t count, float floor,
                      float strength) noexcept {
    if (vector_logarithm_active()) {
        add_floored_logs_avx2(scores, utilities, count, floor, strength);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const float u = utilities[i];
        scores[i] = scores[i] + std::log(u > floor ? u : floor) * strength;
    }
}

void log_in_place(float* values, std::size_t count) noexcept {
    if (vector_logarithm_active()) {
        log_avx2(values, count);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) values[i] = std::log(values[i]);
}

}  // namespace vk
