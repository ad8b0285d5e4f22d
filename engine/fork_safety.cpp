#include "fork_safety.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

namespace orvane {

namespace {

std::atomic<uint64_t> generation{0};

void after_fork_in_child() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any thread of it can run.
const bool fork_handler_registered = [] {
    pthread_atfork(nullptr, nullptr, &after_fork_in_child);
    return true;
}();

// The n-th wait of one lock(): the first ones only yield, as most holds are
// short; later ones sleep, growing to a millisecond, so that waiting through
// a long hold costs no core.
void pause(int n) {
    constexpr int YIELDS = 64;
    if (n < YIELDS) {
        sched_yield();
        return;
    }
    const int doublings = n - YIELDS < 5 ? n - YIELDS : 5;
    const timespec nap{0, long(31'250) << doublings};
    nanosleep(&nap, nullptr);
}

}  // namespace

uint64_t fork_generation() noexcept {
    (void)fork_handler_registered;
    return generation.load(std::memory_order_relaxed);
}

void ForkSafeLock::lock() noexcept {
    const uint64_t mine = fork_generation() + 1;
    uint64_t seen = holder_.load(std::memory_order_relaxed);
    for (int waits = 0;; seen = holder_.load(std::memory_order_relaxed)) {
        if (seen == mine) {
            pause(waits++);
            continue;
        }
        if (holder_.compare_exchange_weak(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
            took_over_ = seen != 0;
            return;
        }
    }
}

void ForkSafeLock::unlock() noexcept { holder_.store(0, std::memory_order_release); }

}  // namespace orvane
