// Benchmark, game and performance-rating functions that take an N-ply search.
#include <pybind11/stl.h>

#include <memory>
#include <string>

#include "benchmark_functions.h"
#include "benchmark_records.h"
#include "game_functions.h"
#include "gameplan_strategy.h"
#include "multiply_strategy.h"

namespace py = pybind11;

namespace {

using orvane::MultiPlyStrategy;

// The search's own thread-local caches start cold for every benchmark run.
const MultiPlyStrategy& cleared(const std::shared_ptr<MultiPlyStrategy>& strategy) {
    // A Python None arrives as an empty shared_ptr and is turned into TypeError before anything is
    // dereferenced.
    if (!strategy) throw py::type_error("strategy must be a MultiPlyStrategy, not None");
    // Emptying the cache here means results and timings of one run never depend on positions
    // cached by an earlier run.
    strategy->clear_cache();
    // The reference stays valid for the whole call because the caller's shared_ptr argument holds
    // the object.
    return *strategy;
}

}  // namespace

void register_search_benchmarks(py::module_& m) {
    using namespace orvane;
    m.def(
        "score_benchmarks_multipy",
        [](const std::shared_ptr<ScenarioSet>& scenarios, const std::shared_ptr<MultiPlyStrategy>& strategy,
           int n_threads) {
            // The scenario list is resolved before cleared runs, so a bad scenario set raises
            // before the cache is touched.
            const auto& list = scenarios_of(scenarios);
            // cleared is evaluated as an argument, so the cache is emptied immediately before
            // scoring starts.
            return score_scenarios(cleared(strategy), list, n_threads);
        },
        py::arg("scenarios"), py::arg("strategy"), py::arg("n_threads") = 0,
        "Score benchmarks using multi-ply strategy");
    m.def(
        "play_games_multipy_vs_pubeval",
        [](const std::shared_ptr<MultiPlyStrategy>& strategy, int n_games, uint32_t seed,
           const PubEval::WeightSource* pe_weights, int n_threads) {
            // The search always plays as p1; pe_weights defaults to the TESAURO weights.
            return play_vs_pubeval(cleared(strategy), pe_weights, n_games, seed, n_threads);
        },
        py::arg("strategy"), py::arg("n_games") = 1000, py::arg("seed") = 42u,
        py::arg("pe_weights") = PubEval::TESAURO, py::arg("n_threads") = 0,
        "Play games: multi-ply strategy (p1) vs PubEval (p2)");
}

void register_search_pr_nply(py::module_& m) {
    using namespace orvane;
    m.def(
        "score_benchmark_pr_nply",
        [](const py::list& decisions, const std::string& purerace_weights, const std::string& racing_weights,
           const std::string& attacking_weights, const std::string& priming_weights,
           const std::string& anchoring_weights, int n_hidden_purerace, int n_hidden_racing, int n_hidden_attacking,
           int n_hidden_priming, int n_hidden_anchoring, int n_plies, int filter_max_moves, float filter_threshold,
           int n_threads) {
            // Decisions are parsed before any weight file is loaded, so malformed input fails
            // without the cost of building the networks.
            const auto parsed = parse_pr_decisions(decisions);
            const auto base = std::make_shared<GamePlanStrategy>(
                purerace_weights, racing_weights, attacking_weights, priming_weights, anchoring_weights,
                n_hidden_purerace, n_hidden_racing, n_hidden_attacking, n_hidden_priming, n_hidden_anchoring);
            // The same filter serves the search and score_pr, so both see identical move limits.
            const MoveFilter filter{filter_max_moves, filter_threshold};
            // The three trailing arguments are full_depth_opponent, parallel_evaluate and
            // parallel_threads, all off; no pre-filter is installed on this search.
            const MultiPlyStrategy search(base, n_plies, filter, false, false, 0);
            search.clear_cache();
            // base.get() is a raw pointer kept alive by base and by the search for the duration of
            // scoring.
            return score_pr(search, base.get(), parsed, filter, n_threads);
        },
        py::arg("decisions"), py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
        py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 200,
        py::arg("n_hidden_racing") = 400, py::arg("n_hidden_attacking") = 400, py::arg("n_hidden_priming") = 400,
        py::arg("n_hidden_anchoring") = 400, py::arg("n_plies") = 2, py::arg("filter_max_moves") = 5,
        py::arg("filter_threshold") = 0.08f, py::arg("n_threads") = 0,
        "Score N-ply strategy against benchmark PR data (parallel)");
}
