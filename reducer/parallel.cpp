#include "reducer/parallel.hpp"

#include <pthread.h>

namespace vk::reducer {
namespace {

std::atomic<bool> forked_child{false};

void on_fork_child() { forked_child.store(true, std::memory_order_relaxed); }

}  // namespace

bool pool_usable() noexcept {
    // Registered before the first parallel region can run, hence before any fork that matters.
    static const bool registered = pthread_atfork(nullptr, nullptr, &on_fork_child) == 0;
    (void)registered;
    return !forked_child.load(std::memory_order_relaxed);
}

}  // namespace vk::reducer
