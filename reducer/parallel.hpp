// Data-parallel loops on the OpenMP pool, safe after fork and across exceptions.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

namespace vk::reducer {

// False in a process forked after this library was loaded: libgomp's pool does not survive
// fork (the child would wait forever for workers that no longer exist), so there every
// parallel region runs on the calling thread alone.
bool pool_usable() noexcept;

// Calls body(i) for every i in [begin, end), in parallel, handing out chunks of `chunk`
// indices dynamically. The first exception thrown by a body stops the loop from taking new
// indices and is rethrown on the calling thread once every worker has left the region.
// With `in_parallel` false the loop runs on the calling thread.
template <class Body>
void parallel_for(std::size_t begin, std::size_t end, std::size_t chunk, Body&& body,
                  bool in_parallel = true) {
    if (begin >= end) return;
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    const auto first = static_cast<std::int64_t>(begin);
    const auto last = static_cast<std::int64_t>(end);
    const int chunk_size = static_cast<int>(chunk > 0 ? chunk : 1);
#pragma omp parallel for schedule(dynamic, chunk_size) if (in_parallel && pool_usable())
    for (std::int64_t i = first; i < last; ++i) {
        if (failed.load(std::memory_order_relaxed)) continue;
        try {
            body(static_cast<std::size_t>(i));
        } catch (...) {
#pragma omp critical(vk_reducer_failure)
            if (!failure) failure = std::current_exception();
            failed.store(true, std::memory_order_relaxed);
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// Workers the next parallel region may use, and the index of the calling worker in it.
std::size_t worker_count() noexcept;
std::size_t worker_index() noexcept;

// One scratch value per worker, made on the calling thread before a parallel region. (A
// thread_local in a loaded library is allocated by the C library at its first use on each
// thread, and the C library ends the process when that allocation fails; a slot made here can
// only fail with an exception, on the calling thread, and a slot's own allocations on a worker
// throw bad_alloc, which parallel_for carries back.)
template <class T>
class PerWorker {
  public:
    PerWorker() : slots_(worker_count()) {}
    T& local() noexcept { return slots_[worker_index()]; }

  private:
    std::vector<T> slots_;
};

// Splits [0, count) into `parts` contiguous ranges of nearly equal size; part p is
// [part_begin(count, parts, p), part_begin(count, parts, p + 1)). The split depends on the
// numbers only, never on the pool, so per-part results combine the same way on any pool.
constexpr std::size_t part_begin(std::size_t count, std::size_t parts, std::size_t p) {
    return count / parts * p + (p < count % parts ? p : count % parts);
}

}  // namespace vk::reducer
