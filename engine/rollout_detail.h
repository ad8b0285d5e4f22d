#pragma once
// Helpers shared by the rollout sources.

#include <atomic>
#include <exception>
#include <cmath>
#include <sched.h>

#include "cancellation.h"
#include "cubeful.h"
#include "rollout.h"

namespace orvane::rollout_detail {

// Roll index (position in ALL_ROLLS) by (low die, high die).
inline constexpr int8_t ROLL_INDEX[7][7] = {
    {-1, -1, -1, -1, -1, -1, -1},
    {-1, 0, 6, 7, 8, 9, 10},
    {-1, 6, 1, 11, 12, 13, 14},
    {-1, 7, 11, 2, 15, 16, 17},
    {-1, 8, 12, 15, 3, 18, 19},
    {-1, 9, 13, 16, 18, 4, 20},
    {-1, 10, 14, 17, 19, 20, 5},
};

inline int roll_index(int d1, int d2) {
    if (d1 < 1 || d1 > 6 || d2 < 1 || d2 > 6) return -1;
    return ROLL_INDEX[d1][d2];
}

// 2 p0 - 1 + p1 + p2 - p3 - p4 in double precision.
inline double equity_of(const Probs& p) {
    return 2.0 * double(p[0]) - 1.0 + double(p[1]) + double(p[2]) - double(p[3]) - double(p[4]);
}

// The same probabilities seen by the other side.
inline Probs invert(const Probs& p) { return {1.0f - p[0], p[3], p[4], p[1], p[2]}; }

inline bool is_match(const CubeInfo& c) { return c.away1 != 0 || c.away2 != 0; }

inline bool cube_live(const CubeInfo& c) {
    return c.max_cube_value < 1 || c.cube_value < c.max_cube_value;
}

// The cube seen by the other side: owner swapped, and in match play the away
// counts swapped.
inline CubeInfo turn_cube(CubeInfo c, bool match) {
    if (c.owner == CubeOwner::PLAYER) {
        c.owner = CubeOwner::OPPONENT;
    } else if (c.owner == CubeOwner::OPPONENT) {
        c.owner = CubeOwner::PLAYER;
    }
    if (match) std::swap(c.away1, c.away2);
    return c;
}

inline float cube_x_of(const Board& board, bool race) {
    const auto pips = pip_counts(board);
    return cube_efficiency(Probs{}, race, pips.first, pips.second);
}

// Lazily filled cache slot: state 0 empty, 1 being filled, 2 ready. The
// thread whose compare-and-swap takes the slot fills it and publishes it;
// the others yield until it is ready. A fill that throws hands the slot back
// so that a waiting thread can take it over. Returns whether this thread
// filled the slot.
template <class Fill>
bool claim_or_wait(std::atomic<int32_t>& state, Fill&& fill) {
    for (;;) {
        int32_t s = state.load(std::memory_order_acquire);
        if (s == 2) return false;
        if (s == 0) {
            if (state.compare_exchange_strong(s, 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                try {
                    fill();
                } catch (...) {
                    state.store(0, std::memory_order_release);
                    throw;
                }
                state.store(2, std::memory_order_release);
                return true;
            }
            continue;
        }
        sched_yield();
    }
}

// Mean and standard error of a series from its sums.
struct Moments {
    double sum = 0.0;
    double sum_sq = 0.0;
    void add(double x) {
        sum += x;
        sum_sq += x * x;
    }
    double mean(double n) const { return sum * (1.0 / n); }
    double se(double n) const {
        const double k = 1.0 / n;
        const double m = sum * k;
        return std::sqrt(std::max(0.0, k * sum_sq - m * m) * k);
    }
};

// Sums of the cubeless statistics of a series of trials.
struct TrialSums {
    Moments probs[5];
    Moments equity;
    Moments scalar;
    void add(const TrialResult& t) {
        for (int k = 0; k < 5; ++k) probs[k].add(double(t.probs[size_t(k)]));
        equity.add(t.equity);
        scalar.add(t.scalar_vr_equity);
    }
};

// Carries the first failure of a pool run back to the calling thread: the
// workers stop taking work once one has failed.
struct FailureSlot {
    std::atomic<bool> failed{false};
    std::exception_ptr error;
    void record(std::exception_ptr e) {
        bool expected = false;
        if (failed.compare_exchange_strong(expected, true)) error = std::move(e);
    }
    bool any() const { return failed.load(std::memory_order_acquire); }
    void rethrow() const {
        if (error) std::rethrow_exception(error);
    }
};

// Runs `run` as a call of its own, which stops when the strategy's cancel
// flag is set or when the enclosing call stops; the workers see the call's
// token between trials. The first poll that finds the flag set latches it in
// the token, so a stop caused by the flag ends in RolloutCancelled, raised
// once `run` has let every worker return, even when reset_cancel() has
// cleared the flag by then. A flag set beforehand stops the call before any
// work. A stopped search leaves its claimed shared-cache slots computing for
// good, so a failed call empties the caches.
template <class Run>
auto run_cancellable(const RolloutStrategy& strategy, Run&& run) -> decltype(run()) {
    struct Latch {
        const RolloutStrategy* strategy;
        mutable std::atomic<bool> fired{false};
        static bool check(const void* context) {
            const auto* latch = static_cast<const Latch*>(context);
            if (latch->fired.load(std::memory_order_relaxed)) return true;
            if (!latch->strategy->is_cancelled()) return false;
            latch->fired.store(true, std::memory_order_relaxed);
            return true;
        }
    };
    const Latch latch{&strategy};
    const CancelToken token(current_cancel_token(), &Latch::check, &latch);
    const CancelScope scope(&token);
    try {
        throw_if_cancelled();
        return run();
    } catch (const CallInterrupted&) {
        strategy.clear_internal_caches();
        if (latch.fired.load(std::memory_order_relaxed)) throw RolloutCancelled();
        throw;
    } catch (...) {
        strategy.clear_internal_caches();
        throw;
    }
}

// Empties the calling thread's N-ply position cache and cubeful cache.
inline void clear_thread_caches() {
    MultiPlyStrategy::get_cache().clear();
    clear_cubeful_eval_cache();
}

inline void fill_stats(const Moments& m, double n, double& mean, double& se) {
    mean = m.mean(n);
    se = m.se(n);
}

inline RolloutResult summarize(const TrialSums& s, int n) {
    const double dn = double(n);
    RolloutResult r;
    fill_stats(s.equity, dn, r.equity, r.std_error);
    for (size_t k = 0; k < 5; ++k) {
        r.mean_probs[k] = float(s.probs[k].mean(dn));
        r.prob_std_errors[k] = float(s.probs[k].se(dn));
    }
    fill_stats(s.scalar, dn, r.scalar_vr_equity, r.scalar_vr_se);
    return r;
}

}  // namespace orvane::rollout_detail
