#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "call_threads.h"
#include "cancellation.h"
#include "moves.h"
#include "multiply_strategy.h"
#include "pubeval.h"
#include "rollout.h"
#include "thread_pool.h"

using namespace orvane;
using namespace std::chrono_literals;

namespace {

// Runs `run` as a call whose watch stops it at the calling thread's k-th poll.
template <class Run>
void stop_at_poll(int k, Run run) {
    CancelToken call;
    CancelScope scope(&call);
    int polls = 0;
    CancelWatch watch(call, [&] { return ++polls >= k; }, 0ms);
    EXPECT_THROW(run(), CallInterrupted);
}

Board opening_move() {
    Board b{};
    b[24] = 2; b[13] = 5; b[8] = 3; b[6] = 5;
    b[1] = -2; b[12] = -5; b[17] = -3; b[19] = -5;
    Boards moves;
    possible_boards(b, 3, 1, moves);
    return moves[0];
}

}  // namespace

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

// A check that has to wait (for the interpreter lock, say) is spaced out so
// that the waiting stays a small share of the call it stalls.
TEST(Cancellation, SlowChecksAreSpacedOutByTheirOwnDuration) {
    CancelToken call;
    CancelScope scope(&call);
    int checks = 0;
    CancelWatch watch(call, [&] { ++checks; std::this_thread::sleep_for(20ms); return false; }, 1ms, true);
    const auto end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < end) {
        EXPECT_FALSE(cancel_requested());
        std::this_thread::sleep_for(1ms);
    }
    // 20 ms checks a millisecond apart would be about 14; spaced by twenty
    // times their duration, one in every 400 ms.
    EXPECT_LE(checks, 2);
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

// A search or rollout stopped part-way leaves caches (per-thread, shared,
// first-move) that later calls read; what they find must not change a result.
TEST(Cancellation, StoppedSearchesAndRolloutsLeaveLaterResultsUnchanged) {
    const Board post = opening_move();
    // The expected values come from an evaluator of another identity, so the
    // stopped calls find nothing cached by them on any thread: they do their
    // whole work and meet the stop early.
    const auto reference = std::make_shared<PubEval>();
    const auto base = std::make_shared<PubEval>();

    const Probs expected = MultiPlyStrategy(reference, 3, MOVE_FILTER_TINY, true, true, 4).evaluate_probs(post, post);
    const MultiPlyStrategy search(base, 3, MOVE_FILTER_TINY, true, true, 4);
    stop_at_poll(4, [&] { search.evaluate_probs(post, post); });
    EXPECT_EQ(search.evaluate_probs(post, post), expected);

    RolloutConfig c;
    c.n_trials = 48;
    c.truncation_depth = 4;
    c.decision_ply = 2;
    c.n_threads = 4;
    const RolloutResult first = RolloutStrategy(reference, c).rollout_position(post);
    RolloutStrategy rollout(base, c);
    stop_at_poll(4, [&] { rollout.rollout_position(post); });
    EXPECT_FALSE(rollout.is_cancelled());
    EXPECT_EQ(rollout.rollout_position(post).mean_probs, first.mean_probs);

    // Cancelled once the first chunk of trials has filled the shared cache:
    // slots its stopped searches claimed would stay computing, so the failed
    // call empties the cache.
    rollout.clear_internal_caches();
    EXPECT_THROW(rollout.rollout_position(post, [&](int done, int) { if (done >= 8) rollout.cancel(); }),
                 RolloutCancelled);
    rollout.reset_cancel();
    EXPECT_EQ(rollout.shared_cache_inserts(), 0u);
    const RolloutResult again = rollout.rollout_position(post);
    EXPECT_EQ(again.equity, first.equity);
    EXPECT_EQ(again.mean_probs, first.mean_probs);
}
