/*
 * Checks made_once on a shared static slot. Threads racing to fill it all receive the single
 * published value. A child forked while a thread is still building the value builds its own
 * instead of waiting.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "fork_safety.h"
#include "forked_children.h"

using namespace orvane;

TEST(MadeOnce, ThreadsAskingAtOnceAllGetTheFirstPublishedValue) {
    static std::atomic<const int*> slot{nullptr};
    std::atomic<int> made{0};
    std::vector<const int*> seen(8);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t)
        threads.emplace_back([&, t] {
            // made counts maker calls, so the value may exceed 7, yet every thread must see one
            // pointer.
            seen[t] = &made_once(slot, [&] { return std::make_unique<const int>(made.fetch_add(1) + 7); });
        });
    for (auto& t : threads) t.join();
    for (const int* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_GE(*seen[0], 7);
    EXPECT_EQ(&made_once(slot, [] { return std::make_unique<const int>(-1); }), seen[0]);
}

TEST(MadeOnce, ChildForkedWhileAThreadMakesTheValueMakesItsOwn) {
    ORVANE_SKIP_FORKS_WITH_THREADS();
    static std::atomic<const int*> slot{nullptr};
    std::atomic<bool> making{false};
    std::atomic<bool> release{false};
    std::thread maker([&] {
        made_once(slot, [&] {
            making = true;
            while (!release) std::this_thread::yield();
            return std::make_unique<const int>(1);
        });
    });
    while (!making) std::this_thread::yield();
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(5);
        _exit(made_once(slot, [] { return std::make_unique<const int>(2); }) == 2 ? 0 : 1);
    }
    // The maker is released only after the child ends, so the child runs while the value is still
    // being built.
    const int status = wait_or_kill(pid, 20);
    release = true;
    maker.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(*slot.load(), 1);
}
