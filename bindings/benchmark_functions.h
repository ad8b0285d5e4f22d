#pragma once
// Bodies shared by the benchmark-scoring module functions: the engine call
// with the interpreter lock released, and the conversion of performance-rating
// decisions and results.

#include <pybind11/pybind11.h>

#include <vector>

#include "benchmark.h"
#include "move_filter.h"
#include "strategy.h"

namespace orvane {

BenchmarkResult score_scenarios(const Strategy& strategy, const std::vector<BenchmarkScenario>& scenarios,
                                int n_threads);

// One error per scenario, in order.
std::vector<double> score_scenarios_each(const Strategy& strategy, const std::vector<BenchmarkScenario>& scenarios,
                                         int n_threads);

// Decision dictionaries ("board", "dice", "candidates", "rollout_equities")
// converted in list order; any bad entry fails the whole call.
std::vector<PRDecision> parse_pr_decisions(const pybind11::list& decisions);

// The rating dictionary: "overall_pr", "total_decisions", "total_error",
// "n_outside", "n_skipped" and per-plan "per_plan_pr", "per_plan_n",
// "per_plan_n_with_error".
pybind11::dict pr_result_dict(const PRResult& r);

// Grades the decisions with the lock released and returns the dictionary.
pybind11::dict score_pr(const Strategy& strategy, const Strategy* filter_strategy,
                        const std::vector<PRDecision>& decisions, const MoveFilter& filter, int n_threads);

}  // namespace orvane

// score_benchmarks_per_scenario_5nn and score_benchmark_pr_1ply, which
// follow the search's benchmark and game functions in the search area.
void register_gameplan_benchmarks_1ply(pybind11::module_& m);

// The search's benchmark and game functions, registered before the 1-ply
// game-plan ones, and the N-ply performance rating, registered after them.
void register_search_benchmarks(pybind11::module_& m);
void register_search_pr_nply(pybind11::module_& m);
