#pragma once
// Scoring checker play against prepared answers.
//
// A benchmark scenario lists the results of a roll ranked best first, each
// with the equity it gives up; a strategy's score is the mean error of its
// choices × 1000. A performance-rating decision lists rolled-out candidates
// with their rollout equities; the error of a choice is the best equity minus
// the chosen one. Lower is better in both.

#include <cstdint>
#include <vector>

#include "board.h"
#include "move_filter.h"
#include "strategy.h"

namespace orvane {

struct BenchmarkScenario {
    Board start_board{};       // before the roll, seen by the side on roll
    int32_t die1 = 0;
    int32_t die2 = 0;
    Boards ranked_boards;      // results flipped to the side moving next, best first
    std::vector<double> ranked_errors;  // one per ranked board; the first counts as 0
};

struct BenchmarkResult {
    double total_error = 0.0;
    int32_t count = 0;

    // Mean error × 1000; 0 when nothing was scored.
    double score() const { return count > 0 ? total_error / count * 1000.0 : 0.0; }
};

struct PRDecision {
    Board board{};             // before the roll, seen by the side on roll
    int32_t die1 = 0;
    int32_t die2 = 0;
    Boards candidates;         // results seen by the side that moved (unflipped)
    std::vector<double> rollout_equities;  // one per candidate, mover's view
};

// Totals by game plan of the decision's position (index = GamePlan).
struct PRResult {
    double per_plan_error[5] = {};
    int32_t per_plan_n[5] = {};
    int32_t per_plan_n_with_error[5] = {};
    int32_t n_outside = 0;   // chosen move not among the candidates
    int32_t n_skipped = 0;   // fewer than two candidates

    void add(const PRResult& other);
};

// Scenarios must have dice 1..6 and an error for every ranked board;
// std::invalid_argument naming the first offending scenario otherwise.
void check_scenarios(const std::vector<BenchmarkScenario>& scenarios);

// Error of the strategy's choice in one scenario. `candidates` is scratch.
double scenario_error(const Strategy& strategy, const BenchmarkScenario& scenario, Boards& candidates);

// Scenarios per parallel chunk for this kind of strategy.
int benchmark_chunk_size(const Strategy& strategy);

// n_threads below 1: all hardware threads. Several chunks run on the shared
// worker pool; the strategy must allow concurrent use. Both check the
// scenarios first (see check_scenarios).
BenchmarkResult score_benchmarks(const Strategy& strategy, const std::vector<BenchmarkScenario>& scenarios,
                                 int n_threads);
// out_errors holds one slot per scenario.
void score_benchmarks_per_scenario(const Strategy& strategy, const std::vector<BenchmarkScenario>& scenarios,
                                   double* out_errors, int n_threads);

// Graded decisions (two or more candidates) must have dice 1..6 and a rollout
// equity for every candidate; with a filter strategy the move filter must keep
// at least one move. std::invalid_argument otherwise, before any grading.
void check_pr_decisions(const std::vector<PRDecision>& decisions, const Strategy* filter_strategy,
                        const MoveFilter& filter);

// Without a filter strategy the strategy picks among all legal results; with
// one, the filter strategy screens them by `filter` and the strategy picks the
// screened result of highest cubeless equity. Up to 127 decisions are graded
// on the calling thread, more in chunks of at least 64 on the worker pool.
PRResult score_benchmark_pr(const Strategy& strategy, const Strategy* filter_strategy,
                            const std::vector<PRDecision>& decisions, const MoveFilter& filter, int n_threads);

}  // namespace orvane
