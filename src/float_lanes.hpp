// Four single-precision lanes through the compiler's vector extension, for the scans over rows of
// distances that must vectorise in a portable build (SSE2, the x86-64 baseline, has them all).
#pragma once

#include <cstdint>
#include <cstring>

namespace vk {

using Lanes = float __attribute__((vector_size(16)));
using LaneMask = std::int32_t __attribute__((vector_size(16)));  // all ones where true

inline Lanes load_lanes(const float* values) {
    Lanes lanes;
    std::memcpy(&lanes, values, sizeof lanes);
    return lanes;
}

}  // namespace vk
