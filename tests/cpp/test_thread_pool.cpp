#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "forked_children.h"
#include "thread_pool.h"

using namespace orvane;

namespace {

// Which thread ran each index, and in which order indices were seen.
struct Trace {
    explicit Trace(int n) : thread_of(size_t(n)), calls(size_t(n)) {}
    void record(int i) {
        std::lock_guard<std::mutex> lock(m);
        thread_of[size_t(i)] = std::this_thread::get_id();
        ++calls[size_t(i)];
        order.push_back(i);
    }
    std::mutex m;
    std::vector<std::thread::id> thread_of;
    std::vector<int> calls;
    std::vector<int> order;
};

}  // namespace

TEST(ThreadPool, RunWithOneShareOrFewerRunsOnceInline) {
    for (int n : {1, 0, -3}) {
        int calls = 0;
        std::thread::id who;
        multipy_parallel_run(n, [&] {
            ++calls;
            who = std::this_thread::get_id();
        });
        EXPECT_EQ(calls, 1) << n;
        EXPECT_EQ(who, std::this_thread::get_id()) << n;
    }
}

TEST(ThreadPool, RunWithMoreSharesThanWorkersRunsEveryShare) {
    const int n = 4 * get_thread_pool().thread_count() + 3;
    std::atomic<int> calls{0};
    multipy_parallel_run(n, [&] { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), n);
}

TEST(ThreadPool, SharesOfOneCallRunConcurrently) {
    // Every share waits until all have started: only possible if they overlap.
    const int n = std::min(4, get_thread_pool().thread_count() + 1);
    std::atomic<int> arrived{0};
    std::atomic<bool> timed_out{false};
    multipy_parallel_run(n, [&] {
        arrived.fetch_add(1);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (arrived.load() < n) {
            if (std::chrono::steady_clock::now() > until) {
                timed_out = true;
                return;
            }
            std::this_thread::yield();
        }
    });
    EXPECT_FALSE(timed_out.load());
    EXPECT_EQ(arrived.load(), n);
}

TEST(ThreadPool, ForRunsEveryIndexOnceOnAtMostTheAskedThreads) {
    struct Case {
        int n_items, n_threads, shares;
    };
    for (Case c : {Case{21, 4, 4}, Case{3, 8, 3}, Case{100, 7, 7}}) {
        Trace t(c.n_items);
        multipy_parallel_for(c.n_items, c.n_threads, [&](int i) { t.record(i); });
        std::vector<std::thread::id> threads;
        std::vector<int> last;
        for (int i : t.order) {
            // Each thread claims indices in increasing order.
            const auto at = std::find(threads.begin(), threads.end(), t.thread_of[size_t(i)]);
            if (at == threads.end()) {
                threads.push_back(t.thread_of[size_t(i)]);
                last.push_back(i);
                continue;
            }
            EXPECT_GT(i, last[size_t(at - threads.begin())]);
            last[size_t(at - threads.begin())] = i;
        }
        for (int i = 0; i < c.n_items; ++i) EXPECT_EQ(t.calls[size_t(i)], 1) << i;
        EXPECT_LE(int(threads.size()), c.shares);
    }
}

TEST(ThreadPool, ForHandsOutItemsSoASlowItemHoldsBackNoOther) {
    // Item 0 waits for every other item: with indices fixed to threads in
    // advance, an item queued behind it on the same thread would never run.
    const int n = 40;
    std::atomic<int> others{0};
    std::atomic<bool> timed_out{false};
    multipy_parallel_for(n, 2, [&](int i) {
        if (i != 0) {
            others.fetch_add(1);
            return;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (others.load() < n - 1) {
            if (std::chrono::steady_clock::now() > until) {
                timed_out = true;
                return;
            }
            std::this_thread::yield();
        }
    });
    EXPECT_FALSE(timed_out.load());
    EXPECT_EQ(others.load(), n - 1);
}

TEST(ThreadPool, ForWithOneItemOrOneThreadRunsInlineInOrder) {
    struct Case {
        int n_items, n_threads;
    };
    for (Case c : {Case{1, 8}, Case{10, 1}, Case{10, 0}, Case{0, 8}, Case{-4, 8}}) {
        std::vector<int> order;
        bool inline_only = true;
        const auto me = std::this_thread::get_id();
        multipy_parallel_for(c.n_items, c.n_threads, [&](int i) {
            order.push_back(i);
            inline_only &= std::this_thread::get_id() == me;
        });
        std::vector<int> expected;
        for (int i = 0; i < c.n_items; ++i) expected.push_back(i);
        EXPECT_EQ(order, expected) << c.n_items << " " << c.n_threads;
        EXPECT_TRUE(inline_only);
    }
}

TEST(ThreadPool, NestedCallsFinishEvenWhenEveryWorkerWaits) {
    // Far more nested callers than workers, three levels deep: waiting callers
    // hold every worker, so progress depends on callers running their own
    // unstarted shares.
    const int w = get_thread_pool().thread_count();
    const int outer = 3 * w + 2;
    const int middle = 2 * w + 1;
    std::atomic<long> leaves{0};
    multipy_parallel_for(outer, outer, [&](int) {
        multipy_parallel_for(middle, middle, [&](int) {
            multipy_parallel_run(3, [&] { leaves.fetch_add(1); });
        });
    });
    EXPECT_EQ(leaves.load(), long(outer) * middle * 3);
}

TEST(ThreadPool, ThrowingShareIsRethrownAfterEveryShareFinished) {
    const int n = 2 * get_thread_pool().thread_count() + 5;
    std::atomic<int> finished{0};
    EXPECT_THROW(multipy_parallel_for(n, n,
                                      [&](int i) {
                                          if (i == n - 1) throw std::runtime_error("share failed");
                                          std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                          finished.fetch_add(1);
                                      }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), n - 1);
    // The pool still works afterwards.
    std::atomic<int> calls{0};
    multipy_parallel_run(n, [&] { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), n);
}

TEST(ThreadPool, PrivatePoolWithOneWorkerRunsEveryShare) {
    MultiPlyThreadPool pool(1);
    EXPECT_EQ(pool.thread_count(), 1);
    std::atomic<int> calls{0};
    pool.parallel_run(5, [&] { calls.fetch_add(1); });
    EXPECT_EQ(calls.load(), 5);
    Trace t(21);
    pool.parallel_for(21, 4, [&](int i) { t.record(i); });
    for (int c : t.calls) EXPECT_EQ(c, 1);
}

namespace {

constexpr const char* FORK_ROLE = "ORVANE_POOL_FORK_DELAY_US";

}  // namespace

// Run in a fresh process by the test below: another thread makes the pool
// while this one forks after the given delay; the child's first parallel call
// must run. Exits 0, 1 (the child failed) or 2 (the child hung).
TEST(ThreadPoolForkRole, ForkWhileAnotherThreadMakesThePool) {
    const char* delay = std::getenv(FORK_ROLE);
    if (!delay) GTEST_SKIP() << "runs only as the child of ForkWhileThePoolIsMadeLeavesAWorkingChild";
    std::atomic<bool> started{false};
    std::thread maker([&] {
        started = true;
        multipy_parallel_run(2, [] {});
    });
    while (!started.load()) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::microseconds(std::atoi(delay)));
    const pid_t pid = fork();
    if (pid == 0) {
        std::atomic<int> calls{0};
        multipy_parallel_run(3, [&] { calls.fetch_add(1); });
        _exit(calls.load() == 3 ? 0 : 1);
    }
    const int child = wait_or_kill(pid, 20);
    maker.join();
    std::_Exit(child == 0 ? 0 : child < 0 ? 2 : 1);
}

// A process forked while another of its threads is making the worker pool
// (the first parallel call of the process) can use the pool at once.
TEST(ThreadPool, ForkWhileThePoolIsMadeLeavesAWorkingChild) {
    ORVANE_SKIP_FORKS_WITH_THREADS();
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(len, 0);
    self[len] = 0;
    int hung = 0;
    int failed = 0;
    for (int attempt = 0; attempt < 60; ++attempt) {
        const std::string delay = std::to_string((attempt % 20) * 25);
        const pid_t pid = fork();
        if (pid == 0) {
            setenv(FORK_ROLE, delay.c_str(), 1);
            execl(self, self, "--gtest_filter=ThreadPoolForkRole.*", static_cast<char*>(nullptr));
            _exit(127);
        }
        const int status = wait_or_kill(pid, 60);
        hung += status == 2 || status < 0;
        failed += status != 0 && status != 2 && status >= 0;
    }
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

// A process forked while another thread makes and drops pools, more of them
// at a time as it goes, has working pools of its own.
TEST(ThreadPool, ForkWhilePoolsAreMadeAndDroppedLeavesAWorkingChild) {
    ORVANE_SKIP_FORKS_WITH_THREADS();
    std::vector<std::unique_ptr<MultiPlyThreadPool>> held;
    const auto make_and_drop = [&] {
        held.push_back(std::make_unique<MultiPlyThreadPool>(1));
        if (held.size() == 16) held.clear();
    };
    const auto use_pools = [] {
        MultiPlyThreadPool own(2);
        std::atomic<int> calls{0};
        own.parallel_run(3, [&] { calls.fetch_add(1); });
        get_thread_pool().parallel_run(3, [&] { calls.fetch_add(1); });
        return calls.load() == 6;
    };
    EXPECT_EQ(children_finishing(100, make_and_drop, use_pools), 100);
}
