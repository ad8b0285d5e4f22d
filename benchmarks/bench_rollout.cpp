// Rollout trials per second: cubeless rollouts of the starting position after
// an opening move (36 trials at truncation depth 7 and 1296 played to the
// end) and a cubeful cube decision, with PubEval and a five-network game-plan
// strategy (hidden 128, random weights) as the base, on one thread and over
// every pool thread.
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "board.h"
#include "gameplan_strategy.h"
#include "moves.h"
#include "network.h"
#include "pubeval.h"
#include "rollout.h"
#include "play.h"

using namespace orvane;

namespace {

template <class F>
double seconds(F work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* base_name, const char* what, int trials, int depth, int threads, double s) {
    std::printf("%-9s %-14s %5d trials depth %3d  %2d thread(s): %9.1f trials/s (%.3f s)\n", base_name, what,
                trials, depth, threads, trials / s, s);
}

void bench(const char* name, const std::shared_ptr<Strategy>& base, int trials, int depth, int hw) {
    const Board opening = possible_boards(STARTING_BOARD, 3, 1)[0];
    for (int threads : {1, hw}) {
        RolloutConfig c;
        c.n_trials = trials;
        c.truncation_depth = depth;
        c.n_threads = threads;
        RolloutStrategy r(base, c);
        r.rollout_position(opening);  // warms the per-thread caches
        report(name, "cubeless", trials, depth, threads, seconds([&] { r.rollout_position(opening); }));
        report(name, "cube decision", trials, depth, threads,
               seconds([&] { r.cubeful_cube_decision(STARTING_BOARD, CubeInfo{}); }));
        if (threads == hw) break;
    }
}

}  // namespace

int main() {
    const int hw = std::max(1u, std::thread::hardware_concurrency());
    std::shared_ptr<NeuralNetwork> nets[5];
    for (int k = 0; k < 5; ++k)
        nets[k] = std::make_shared<NeuralNetwork>(128, k == 0 ? 196 : 244, 0.1f, 7u + unsigned(k));
    auto five = std::make_shared<GamePlanStrategy>(nets[0], nets[1], nets[2], nets[3], nets[4]);
    auto pubeval = std::make_shared<PubEval>();
    bench("PubEval", pubeval, 1296, 7, hw);
    bench("PubEval", pubeval, 1296, 0, hw);
    bench("5NN-128", five, 36, 7, hw);
    bench("5NN-128", five, 324, 7, hw);
    return 0;
}
