#include "rollout_cell.h"

#include <pthread.h>
#include <sched.h>

namespace orvane {

namespace {

std::atomic<bool> cell_lock{false};
std::atomic<uint64_t> generation{0};

// The child has one thread: whoever held the lock in the parent is not there.
void after_fork_in_child() {
    cell_lock.store(false, std::memory_order_relaxed);
    generation.fetch_add(1, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any thread of it can run.
const bool fork_handler_registered = [] {
    pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    return true;
}();

}  // namespace

uint64_t fork_generation() noexcept {
    (void)fork_handler_registered;
    return generation.load(std::memory_order_relaxed);
}

CellLock::CellLock() noexcept {
    while (cell_lock.exchange(true, std::memory_order_acquire)) {
        while (cell_lock.load(std::memory_order_relaxed)) sched_yield();
    }
}

CellLock::~CellLock() { cell_lock.store(false, std::memory_order_release); }

}  // namespace orvane
