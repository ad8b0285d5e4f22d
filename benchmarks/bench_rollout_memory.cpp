// Memory a rollout strategy costs: resident set growth when a strategy with
// the settings of create_rollout_5nn's defaults (five game-plan networks of
// 120 and 250 hidden units, random weights) is built, when it rolls out a
// position on 8 threads, and, for contrast, when a 2-ply rollout on 8 threads
// needs the shared position cache and the per-thread search caches. Also the
// time of a construction and of a candidate choice between rollouts.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "gameplan_strategy.h"
#include "moves.h"
#include "network.h"
#include "play.h"
#include "rollout.h"

using namespace orvane;

namespace {

double rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0.0;
}

template <class F>
double seconds(F work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::shared_ptr<GamePlanStrategy> five_networks() {
    const int hidden[5] = {120, 250, 250, 250, 250};
    std::shared_ptr<NeuralNetwork> nets[5];
    for (int k = 0; k < 5; ++k)
        nets[k] = std::make_shared<NeuralNetwork>(hidden[k], k == 0 ? 196 : 244, 0.1f, 11u + unsigned(k));
    return std::make_shared<GamePlanStrategy>(nets[0], nets[1], nets[2], nets[3], nets[4]);
}

}  // namespace

int main() {
    const Board opening = possible_boards(STARTING_BOARD, 3, 1)[0];
    auto base = five_networks();
    // The networks build their lazy tables on a first evaluation; they are
    // the networks' memory, not the rollout's.
    base->evaluate_probs(opening, STARTING_BOARD);

    double before = rss_mib();
    std::unique_ptr<RolloutStrategy> r;
    const double build_s = seconds([&] { r = std::make_unique<RolloutStrategy>(base, RolloutConfig{}); });
    std::printf("default rollout strategy built:          %7.1f MiB (%.4f s)\n", rss_mib() - before, build_s);

    std::vector<std::unique_ptr<RolloutStrategy>> ten;
    before = rss_mib();
    for (int i = 0; i < 10; ++i) ten.push_back(std::make_unique<RolloutStrategy>(base, RolloutConfig{}));
    std::printf("ten more of them:                        %7.1f MiB\n", rss_mib() - before);
    ten.clear();

    RolloutConfig eight;
    eight.n_threads = 8;
    RolloutStrategy r8(base, eight);
    before = rss_mib();
    const double first_s = seconds([&] { r8.rollout_position(opening); });
    std::printf("first default rollout on 8 threads:      %7.1f MiB (%.3f s, shared cache %s)\n",
                rss_mib() - before, first_s, r8.shared_cache_allocated() ? "allocated" : "not allocated");
    before = rss_mib();
    for (int i = 0; i < 5; ++i) r8.rollout_position(opening);
    std::printf("five more rollouts:                      %7.1f MiB\n", rss_mib() - before);

    const Boards candidates = possible_boards(STARTING_BOARD, 6, 5);
    const int choices = 3;
    const double choose_s = seconds([&] {
        for (int i = 0; i < choices; ++i) r8.best_move_index(candidates, STARTING_BOARD);
    });
    std::printf("candidate choice (%2zu candidates):        %7.2f ms per call\n", candidates.size(),
                1000.0 * choose_s / choices);
    const double clear_s = seconds([&] {
        for (int i = 0; i < 1000; ++i) r8.clear_internal_caches();
    });
    std::printf("clear_internal_caches with empty caches: %7.4f ms per call\n", clear_s);

    RolloutConfig deep = eight;
    deep.decision_ply = 2;
    deep.parallelize_trials = true;
    RolloutStrategy r2(base, deep);
    before = rss_mib();
    const double deep_s = seconds([&] { r2.rollout_position(opening); });
    std::printf("first 2-ply rollout on 8 threads:        %7.1f MiB (%.3f s, shared cache %s)\n",
                rss_mib() - before, deep_s, r2.shared_cache_allocated() ? "allocated" : "not allocated");
    return 0;
}
