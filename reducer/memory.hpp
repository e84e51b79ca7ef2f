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

// Asks for the cache lines of a row of `d` floats ahead of its use (a hint only: it never
// faults): rows read at random would otherwise be read line by line as a distance needs them.
inline void prefetch_row(const float* row, std::size_t d) noexcept {
    constexpr std::size_t kLine = 64;
    const auto* bytes = reinterpret_cast<const char*>(row);
    const std::size_t size = d * sizeof(float);
    for (std::size_t offset = 0; offset < size; offset += kLine) __builtin_prefetch(bytes + offset);
    __builtin_prefetch(bytes + size - 1);
}

}  // namespace vk::reducer
