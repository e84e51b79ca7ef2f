/*
 * Settles the process's vector level once, as the lower of two independent answers: what the
 * processor supports and what the environment permits.
 */
#include "simd.hpp"

#include <cstdlib>
#include <cstring>

namespace vk {
namespace {

SimdLevel processor_level() noexcept {
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
        return SimdLevel::avx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return SimdLevel::avx2;
    return SimdLevel::generic;
}

SimdLevel requested_level() noexcept {
    const char* value = std::getenv("VK_SIMD");
    // Unset means the highest level, which leaves the processor's own as the minimum.
    if (value == nullptr) return SimdLevel::avx512;
    if (std::strcmp(value, "generic") == 0) return SimdLevel::generic;
    if (std::strcmp(value, "avx2") == 0) return SimdLevel::avx2;
    return SimdLevel::avx512;  // "avx512", "auto", or anything else
}

}  // namespace

SimdLevel simd_level() noexcept {
    static const SimdLevel level = [] {
        const SimdLevel processor = processor_level();
        const SimdLevel requested = requested_level();
        // Relies on the enumerators rising with capability: avx512 requested on an avx2 processor
        // gives avx2, generic requested there gives generic.
        return requested < processor ? requested : processor;
    }();
    return level;
}

}  // namespace vk
