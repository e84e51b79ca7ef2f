#include "reducer/parallel.hpp"

#include <omp.h>
#include <pthread.h>

namespace vk::reducer {
namespace {

std::atomic<bool> forked_child{false};

void on_fork_child() {
    forked_child.store(true, std::memory_order_relaxed);
}

bool register_fork_handler() {
    static const bool registered = pthread_atfork(nullptr, nullptr, &on_fork_child) == 0;
    return registered;
}

// Registered when the library is loaded, so that a fork after some other code started the
// OpenMP pool is seen too, not only a fork after the reducer's own first region.
[[maybe_unused]] const bool registered_at_load = register_fork_handler();

}  // namespace

std::size_t worker_count() noexcept {
    return static_cast<std::size_t>(omp_get_max_threads());
}

std::size_t worker_index() noexcept {
    return static_cast<std::size_t>(omp_get_thread_num());
}

bool pool_usable() noexcept {
    register_fork_handler();
    return !forked_child.load(std::memory_order_relaxed);
}

}  // namespace vk::reducer
