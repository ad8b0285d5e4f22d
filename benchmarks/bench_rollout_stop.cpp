// How fast a multi-threaded rollout whose trials search 2 plies stops after
// cancel(): on a new strategy (its first rollout, which builds the position
// table shared by the workers) and on one whose shared table is already full
// (the stop empties it), with the time from cancel() to the call's return.
// Also the speed of such a rollout, first and later runs. Run it as a fresh
// process: the first figure covers the process's very first rollout.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "board.h"
#include "gameplan_strategy.h"
#include "moves.h"
#include "network.h"
#include "play.h"
#include "rollout.h"

using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

RolloutConfig two_ply_trials(int hw) {
    RolloutConfig c;
    c.n_trials = 144;
    c.truncation_depth = 5;
    c.decision_ply = 2;
    c.n_threads = hw;
    c.parallelize_trials = true;
    return c;
}

// Starts a rollout on another thread, cancels it after `delay` and returns the
// milliseconds from cancel() to the return of the call.
double stop_time(RolloutStrategy& r, const Board& pos, std::chrono::milliseconds delay) {
    std::atomic<bool> done{false};
    Clock::time_point returned;
    std::thread runner([&] {
        try {
            r.rollout_position(pos);
        } catch (const RolloutCancelled&) {
        }
        returned = Clock::now();
        done = true;
    });
    std::this_thread::sleep_for(delay);
    const Clock::time_point cancelled = Clock::now();
    r.cancel();
    runner.join();
    r.reset_cancel();
    return done && returned > cancelled ? ms(returned - cancelled) : 0.0;
}

void print_stats(const char* what, std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::printf("%-44s median %7.1f ms  max %7.1f ms  (%zu runs)\n", what, v[v.size() / 2], v.back(), v.size());
}

}  // namespace

int main() {
    const int hw = int(std::max(1u, std::thread::hardware_concurrency()));
    std::shared_ptr<NeuralNetwork> nets[5];
    for (int k = 0; k < 5; ++k)
        nets[k] = std::make_shared<NeuralNetwork>(128, k == 0 ? 196 : 244, 0.1f, 7u + unsigned(k));
    auto five = std::make_shared<GamePlanStrategy>(nets[0], nets[1], nets[2], nets[3], nets[4]);
    const Board opening = possible_boards(STARTING_BOARD, 3, 1)[0];
    const RolloutConfig c = two_ply_trials(hw);

    {
        // Nothing made yet in this process: no pool, no per-thread tables.
        RolloutStrategy r(five, c);
        std::printf("stop of the process's first rollout, cancelled after 40 ms: %.1f ms\n",
                    stop_time(r, opening, std::chrono::milliseconds(40)));
    }
    {
        RolloutStrategy r(five, c);
        const auto t0 = Clock::now();
        r.rollout_position(opening);
        const auto t1 = Clock::now();
        r.rollout_position(opening);
        const auto t2 = Clock::now();
        RolloutStrategy fresh(five, c);
        fresh.rollout_position(opening);
        const auto t3 = Clock::now();
        fresh.rollout_position(opening);
        const auto t4 = Clock::now();
        std::printf("2-ply trials, %d trials depth 5, %d threads: first %.1f ms, again %.1f ms; "
                    "second strategy first %.1f ms, again %.1f ms\n",
                    c.n_trials, hw, ms(t1 - t0), ms(t2 - t1), ms(t3 - t2), ms(t4 - t3));
    }

    std::vector<double> first;
    for (int delay : {2, 10, 30, 60, 100}) {
        for (int rep = 0; rep < 2; ++rep) {
            RolloutStrategy r(five, c);
            first.push_back(stop_time(r, opening, std::chrono::milliseconds(delay)));
        }
    }
    print_stats("stop of a new strategy's first rollout", first);

    std::vector<double> filled;
    RolloutStrategy warm(five, c);
    for (int rep = 0; rep < 8; ++rep) {
        warm.rollout_position(opening);  // leaves a used shared table behind
        filled.push_back(stop_time(warm, opening, std::chrono::milliseconds(30)));
    }
    print_stats("stop with a used shared table", filled);
    return 0;
}
