// 1-ply move choices per second, single thread, over positions reached by
// seeded random play: PubEval and a five-network game-plan strategy (hidden 128).
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

#include "board.h"
#include "gameplan_strategy.h"
#include "moves.h"
#include "network.h"
#include "pubeval.h"
#include "play.h"
#include "random_decisions.h"

using namespace orvane;
using bench::Decision;
using bench::random_decisions;

namespace {

// Makes `rounds` passes over the decisions: choices per second counts each decision once per pass,
// and candidates per second counts every candidate handed to the chooser. Returned values are
// summed into the checksum and printed, so the results stay in use.
template <class F>
void run(const char* name, const std::vector<Decision>& decisions, int rounds, F choose) {
    size_t evaluations = 0;
    long checksum = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (const Decision& d : decisions) {
            checksum += choose(d);
            // For example, 2000 decisions of 20 candidates each over 20 rounds give 800000
            // candidates.
            evaluations += d.candidates.size();
        }
    }
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double choices = double(decisions.size()) * rounds;
    std::printf("%-40s %10.0f choices/s %12.0f candidates/s  (checksum %ld)\n", name, choices / s,
                double(evaluations) / s, checksum);
}

}  // namespace

int main() {
    // A fixed seed gives every run and every strategy the same positions.
    const std::vector<Decision> decisions = random_decisions(2000, 12345);
    size_t total = 0;
    for (const Decision& d : decisions) total += d.candidates.size();
    std::printf("%zu decisions, %.1f candidates each on average\n", decisions.size(),
                double(total) / double(decisions.size()));

    const PubEval pubeval;
    run("PubEval best_move_index", decisions, 20,
        [&](const Decision& d) { return pubeval.best_move_index(d.candidates, d.pre); });

    std::shared_ptr<NeuralNetwork> nets[5];
    for (int k = 0; k < 5; ++k) nets[k] = std::make_shared<NeuralNetwork>(128, k == 0 ? 196 : 244, 0.1f, 7u + unsigned(k));
    const GamePlanStrategy five(nets[0], nets[1], nets[2], nets[3], nets[4]);
    // Three passes instead of PubEval's twenty; the per-second figures stay comparable across
    // round counts.
    run("GamePlanStrategy best_move_index", decisions, 3,
        [&](const Decision& d) { return five.best_move_index(d.candidates, d.pre); });
    // Scores all candidates in one call rather than choosing a move; its result also goes into the
    // checksum.
    run("GamePlanStrategy batch (incremental)", decisions, 3, [&](const Decision& d) {
        return five.batch_evaluate_candidates_equity(d.candidates, d.pre, nullptr);
    });
    return 0;
}
