#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "call_threads.h"
#include "cancellation.h"
#include "thread_pool.h"

using namespace orvane;
using namespace std::chrono_literals;

TEST(Cancellation, TokenStopsWithItsParentOrConditionAndScopesNest) {
    std::atomic<bool> flag{false};
    CancelToken outer;
    CancelToken inner(&outer, [](const void* f) { return static_cast<const std::atomic<bool>*>(f)->load(); },
                      &flag);
    EXPECT_FALSE(inner.stop_requested());
    flag = true;
    EXPECT_TRUE(inner.stop_requested());
    EXPECT_FALSE(outer.stop_requested());
    flag = false;
    outer.request_stop();
    EXPECT_TRUE(inner.stop_requested());

    EXPECT_EQ(current_cancel_token(), nullptr);
    EXPECT_NO_THROW(throw_if_cancelled());
    {
        CancelScope a(&inner);
        EXPECT_THROW(throw_if_cancelled(), CallInterrupted);
        {
            CancelScope none(nullptr);
            EXPECT_FALSE(cancel_requested());
        }
        EXPECT_EQ(current_cancel_token(), &inner);
    }
    EXPECT_EQ(current_cancel_token(), nullptr);
}

// Pool shares and call threads work for the call that started them; while the
// caller waits for them, its watch keeps running and can stop them all.
TEST(Cancellation, WorkersSeeTheCallersTokenAndTheWaitingCallerWatches) {
    for (bool pool : {true, false}) {
        CancelToken call;
        CancelScope scope(&call);
        std::atomic<int> checks{0};
        CancelWatch watch(call, [&] { return ++checks >= 3; }, 1ms);
        std::atomic<int> saw_token{0};
        std::atomic<int> stopped{0};
        const auto share = [&](int) {
            if (!current_cancel_token()) return;
            ++saw_token;
            // Only the caller's watch can end this loop.
            for (;;) {
                if (cancel_requested()) break;
                std::this_thread::sleep_for(1ms);
            }
            ++stopped;
        };
        if (pool) {
            get_thread_pool().parallel_for(3, 3, share);
        } else {
            run_call_threads(3, share);
        }
        EXPECT_EQ(saw_token.load(), 3) << pool;
        EXPECT_EQ(stopped.load(), 3) << pool;
        EXPECT_GE(checks.load(), 3) << pool;
        EXPECT_TRUE(call.stop_requested());
    }
}
