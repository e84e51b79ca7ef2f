// Which vector instructions the kernels may use: the processor's best, unless the environment
// asks for less.
//
// VK_SIMD=generic|avx2|avx512|auto, read once, at the first kernel choice of the process. A level
// the processor lacks falls back to the best it has below it, so a forced level never faults.
// Forcing a lower level reproduces on one machine what another processor kind computes, which is
// how the test command checks every kernel path; an unknown value counts as auto.
#pragma once

namespace vk {

enum class SimdLevel { generic = 0, avx2 = 1, avx512 = 2 };

// The level every kernel dispatch in the process obeys.
SimdLevel simd_level() noexcept;

// Whether the kernels may use AVX2 (and FMA) / AVX-512 (with BW and BF16 where they need it).
inline bool simd_allows_avx2() noexcept {
    return simd_level() >= SimdLevel::avx2;
}
inline bool simd_allows_avx512() noexcept {
    return simd_level() >= SimdLevel::avx512;
}

}  // namespace vk
