// Working buffers for data read at random.
#pragma once

#include <cstddef>
#include <memory>

namespace vk::reducer {

// Asks the kernel to back the untouched block [data, data + bytes) with 2 MiB pages where it
// can. Rows read at random (index rows, layout points) miss the TLB on nearly every read with
// 4 KiB pages once the block outgrows a few MiB. Only advice: nothing changes if declined.
void advise_huge_pages(void* data, std::size_t bytes) noexcept;

// `count` floats, not yet touched when advised to use huge pages, then filled with `value`.
inline std::unique_ptr<float[]> random_access_floats(std::size_t count, float value) {
    auto buffer = std::make_unique_for_overwrite<float[]>(count);
    advise_huge_pages(buffer.get(), count * sizeof(float));
    for (std::size_t i = 0; i < count; ++i) buffer[i] = value;
    return buffer;
}

}  // namespace vk::reducer
