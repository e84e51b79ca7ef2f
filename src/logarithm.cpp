/*
 * Takes natural logarithms of float arrays in place, or adds floored, scaled logarithms to scores,
 * eight lanes at a time where a vector kernel may stand in for std::log. The first request for the
 * form tests the CPU and compares the kernels bit for bit with std::log on a fixed set of inputs;
 * the choice then holds for the life of the process. Lanes that the split marks special, and the
 * last count % 8 elements, go through std::log itself. Without an accepted form, the dispatching
 * entry points run plain scalar loops.
 */
#include "logarithm.hpp"

#include <immintrin.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "simd.hpp"
#include "vector_logarithm.hpp"

namespace vk {
namespace {

using vector_logarithm::Split;

// The lanes of s.special through logf itself.
__attribute__((target("avx2,fma"), always_inline)) inline __m256 patch_special(__m256 logs,
                                                                               __m256i bits,
                                                                               int special) {
    alignas(32) float inputs[8];
    alignas(32) float patched[8];
    _mm256_store_ps(inputs, _mm256_castsi256_ps(bits));
    _mm256_store_ps(patched, logs);
    for (int lane = 0; lane < 8; ++lane) {
        // Bit n of the mask stands for lane n: special = 5 recomputes lanes 0 and 2 and keeps the
        // other six vector results.
        if (special & (1 << lane)) patched[lane] = std::log(inputs[lane]);
    }
    return _mm256_load_ps(patched);
}

__attribute__((target("avx2,fma"))) void log_avx2(float* values, std::size_t count) noexcept {
    // With count = 19, whole is 16: two vector steps, then three scalar calls.
    const std::size_t whole = count - count % 8;
    std::size_t i = 0;
    for (; i < whole; i += 8) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        const Split s = vector_logarithm::split(bits);
        // The kernel and the patch both need the original inputs, so the store over values + i has
        // to come last.
        __m256 logs = vector_logarithm::log_eight_avx2(s, values + i);
        if (s.special != 0) logs = patch_special(logs, bits, s.special);
        _mm256_storeu_ps(values + i, logs);
    }
    for (; i < count; ++i) values[i] = std::log(values[i]);
}

// Still eight floats per step, so blocks and tail fall exactly as in log_avx2.
__attribute__((target("avx512f,avx2,fma"))) void log_avx512(float* values,
                                                            std::size_t count) noexcept {
    const std::size_t whole = count - count % 8;
    std::size_t i = 0;
    for (; i < whole; i += 8) {
        const __m256i bits = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        const Split s = vector_logarithm::split(bits);
        __m256 logs = vector_logarithm::log_eight_avx512(s, values + i);
        if (s.special != 0) logs = patch_special(logs, bits, s.special);
        _mm256_storeu_ps(values + i, logs);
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
        const __m256i bits = _mm256_castps_si256(floored);
        const Split s = vector_logarithm::split(bits);
        alignas(32) float inputs[8];
        // The kernel also takes its inputs by pointer, and the floored values exist only in a
        // register, so they are spilled first; passing utilities + i would skip the floor.
        _mm256_store_ps(inputs, floored);
        __m256 logs = vector_logarithm::log_eight_avx2(s, inputs);
        // +inf is the only input here outside the positive normal floats.
        if (s.special != 0) logs = patch_special(logs, bits, s.special);
        _mm256_storeu_ps(
            scores + i, _mm256_add_ps(_mm256_loadu_ps(scores + i), _mm256_mul_ps(logs, strengths)));
    }
    for (; i < count; ++i) {
        const float u = utilities[i];
        // The comparison is false for NaN, so NaN takes the floor as in the vector loop. With
        // floor 0.01 and strength 2, a utility of 0 adds 2 · ln 0.01 ≈ -9.21.
        scores[i] = scores[i] + std::log(u > floor ? u : floor) * strength;
    }
}

// Inputs that the C library's algorithm rounds to the float on the far side of ln x: a logf
// that rounds correctly (or otherwise differently) gives another value for them.
constexpr std::uint32_t kTellingInputs[] = {
    0x145b237d, 0x1b7b4105, 0x28a87739, 0x350c0142, 0x357278f2, 0x3d6306ed, 0x3d92e0a1, 0x3e081637,
    0x3eb19e0c, 0x3f2a9293, 0x3f4ab6e9, 0x3f4c490c, 0x3f5272a9, 0x3f549f77, 0x3f62c2b2, 0x3f633e6e,
    0x3f654c4d, 0x3f721b43, 0x3f72d4dd, 0x3f735099, 0x3f799925, 0x3f7a909d, 0x3f7ace7b, 0x3f7aed6a,
};

// A vector form against logf on the telling inputs, a spread of 4096 bit patterns over every
// exponent and table entry, and the special values.
bool c_library_agrees(void (*form)(float*, std::size_t) noexcept) noexcept {
    constexpr std::size_t kSpread = 4096;
    constexpr std::size_t kTelling = sizeof kTellingInputs / sizeof kTellingInputs[0];
    // 4096 + 24 = 4120 is a multiple of 8, so every input goes through the vector loop. A total
    // that is not would leave the last telling inputs to the scalar tail, which compares std::log
    // with itself.
    constexpr std::size_t kCount = kSpread + kTelling;
    // Shared by all calls, so two checks must not overlap; both run inside the one-time
    // initializer of vector_logarithm_form.
    static float inputs[kCount];
    static float logs[kCount];
    std::uint32_t state = 0x9e3779b9u;
    for (std::size_t i = 0; i < kSpread; ++i) {
        state = state * 1664525u + 1013904223u;  // every 32-bit pattern, positive or not
        // The first 16 inputs are 1.0, 1.0625, … 1.9375: adding i << 19 moves the significand by
        // i/16.
        const std::uint32_t bits =
            i < 16 ? 0x3f800000u + (static_cast<std::uint32_t>(i) << 19) : state;
        std::memcpy(&inputs[i], &bits, sizeof bits);
    }
    for (std::size_t i = 0; i < kTelling; ++i) {
        std::memcpy(&inputs[kSpread + i], &kTellingInputs[i], sizeof(float));
    }
    std::memcpy(logs, inputs, sizeof logs);
    form(logs, kCount);
    for (std::size_t i = 0; i < kCount; ++i) {
        const float expected = std::log(inputs[i]);
        // Compares bits, not values: == would accept -0 for +0 and reject a NaN that matches.
        if (std::memcmp(&expected, &logs[i], sizeof(float)) != 0) return false;
    }
    return true;
}

}  // namespace

VectorLogarithm vector_logarithm_form() noexcept {
    static const VectorLogarithm form = [] {
        // The CPU test must come first, as the check executes the kernel's instructions. AVX2 has
        // to pass even where AVX-512 is chosen, because add_floored_logs uses the AVX2 kernel for
        // either form.
        if (!simd_allows_avx2() || !c_library_agrees(log_avx2)) return VectorLogarithm::none;
        if (simd_allows_avx512() && c_library_agrees(log_avx512)) return VectorLogarithm::avx512;
        return VectorLogarithm::avx2;
    }();
    return form;
}

bool vector_logarithm_active() noexcept {
    return vector_logarithm_form() != VectorLogarithm::none;
}

// Makes no check of its own: call it only once vector_logarithm_active() has returned true.
void vector_log_in_place(float* values, std::size_t count) noexcept {
    log_avx2(values, count);
}

// Needs vector_logarithm_form() to be avx512; vector_logarithm_active() is also true for avx2 and
// is not enough.
void vector_log_in_place_avx512(float* values, std::size_t count) noexcept {
    log_avx512(values, count);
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
    switch (vector_logarithm_form()) {
        case VectorLogarithm::avx512:
            log_avx512(values, count);
            return;
        case VectorLogarithm::avx2:
            log_avx2(values, count);
            return;
        case VectorLogarithm::none:
            break;
    }
    for (std::size_t i = 0; i < count; ++i) values[i] = std::log(values[i]);
}

}  // namespace vk
