/*
 * Implements the shared scoring bodies and registers two module functions that score a
 * five-network game-plan strategy at one ply. Each engine call runs inside run_interruptible.
 * Scenario lists are read through scenarios_of. Performance-rating decisions are parsed from
 * Python dictionaries into PRDecision values before scoring. The resulting PRResult is then folded
 * into a dictionary of pooled and per-plan ratings.
 */
#include "benchmark_functions.h"

#include <pybind11/stl.h>

#include <stdexcept>
#include <string>

#include "benchmark_records.h"
#include "board_arg.h"
#include "board_sequences.h"
#include "game_plan.h"
#include "gameplan_strategy.h"
#include "interruptible.h"

namespace py = pybind11;

namespace orvane {

namespace {

constexpr double PR_SCALE = 500.0;

// A rating is the mean error per decision times PR_SCALE: an error of 2.0 over 100 decisions gives
// 2.0 / 100 * 500 = 10.0. An n below 1 rates 0.0 instead of dividing by zero.
double rating(double error, int n) { return n < 1 ? 0.0 : error / n * PR_SCALE; }

}  // namespace

BenchmarkResult score_scenarios(const Strategy& strategy, const std::vector<BenchmarkScenario>& scenarios,
                                int n_threads) {
    return run_interruptible([&] { return score_benchmarks(strategy, scenarios, n_threads); });
}

std::vector<double> score_scenarios_each(const Strategy& strategy, const std::vector<BenchmarkScenario>& scenarios,
                                         int n_threads) {
    // The vector is sized and zeroed before the run, so the engine can write one error per
    // scenario by index through the raw pointer. It lives outside the lambda so it can be returned
    // afterwards.
    std::vector<double> errors(scenarios.size(), 0.0);
    run_interruptible([&] { score_benchmarks_per_scenario(strategy, scenarios, errors.data(), n_threads); });
    return errors;
}

std::vector<PRDecision> parse_pr_decisions(const py::list& decisions) {
    std::vector<PRDecision> out;
    out.reserve(decisions.size());
    for (const py::handle item : decisions) {
        const py::dict d(py::reinterpret_borrow<py::object>(item));
        PRDecision decision;
        decision.board = board_from(d["board"]);
        // Only the first two dice are used and any extra values are ignored. Fewer than two fail
        // with the entry's position, which equals out.size() here because one decision is appended
        // per item.
        const auto dice = d["dice"].cast<std::vector<int32_t>>();
        if (dice.size() < 2)
            throw std::invalid_argument("Decision " + std::to_string(out.size()) + ": dice must hold two values");
        decision.die1 = dice[0];
        decision.die2 = dice[1];
        // Candidates take the BoardRows cast, so either a list of lists or a two-dimensional numpy
        // integer array works. Each row is then length-checked by to_board.
        const auto candidates = d["candidates"].cast<BoardRows>();
        decision.candidates.reserve(candidates.size());
        for (const auto& c : candidates) decision.candidates.push_back(to_board(c));
        // Equities are copied as given; nothing here checks that their count matches the
        // candidates.
        decision.rollout_equities = d["rollout_equities"].cast<std::vector<double>>();
        out.push_back(std::move(decision));
    }
    return out;
}

py::dict pr_result_dict(const PRResult& r) {
    int total_n = 0;
    double total_error = 0.0;
    // Indices 0 to 4 are the GamePlan values, and game_plan_name turns each into its dictionary
    // key below.
    for (int p = 0; p < 5; ++p) {
        total_n += r.per_plan_n[p];
        total_error += r.per_plan_error[p];
    }
    py::dict out;
    // The total is pooled over all decisions, not averaged over plans. With 10 decisions erring
    // 1.0 in total and 90 erring 0.0, the result is 1.0 / 100 * 500 = 5.0.
    out["overall_pr"] = rating(total_error, total_n);
    out["total_decisions"] = total_n;
    out["total_error"] = total_error;
    out["n_outside"] = r.n_outside;
    out["n_skipped"] = r.n_skipped;
    py::dict per_plan_pr, per_plan_n, per_plan_n_with_error;
    for (int p = 0; p < 5; ++p) {
        const char* name = game_plan_name(GamePlan(p));
        per_plan_pr[name] = rating(r.per_plan_error[p], r.per_plan_n[p]);
        per_plan_n[name] = r.per_plan_n[p];
        per_plan_n_with_error[name] = r.per_plan_n_with_error[p];
    }
    out["per_plan_pr"] = per_plan_pr;
    out["per_plan_n"] = per_plan_n;
    out["per_plan_n_with_error"] = per_plan_n_with_error;
    return out;
}

py::dict score_pr(const Strategy& strategy, const Strategy* filter_strategy, const std::vector<PRDecision>& decisions,
                  const MoveFilter& filter, int n_threads) {
    // The dictionary is built only after the engine call returns.
    const PRResult r =
        run_interruptible([&] { return score_benchmark_pr(strategy, filter_strategy, decisions, filter, n_threads); });
    return pr_result_dict(r);
}

}  // namespace orvane

void register_gameplan_benchmarks_1ply(py::module_& m) {
    using namespace orvane;
    m.def(
        "score_benchmarks_per_scenario_5nn",
        [](const std::shared_ptr<ScenarioSet>& scenarios, const std::string& purerace_weights,
           const std::string& racing_weights, const std::string& attacking_weights,
           const std::string& priming_weights, const std::string& anchoring_weights, int n_hidden_purerace,
           int n_hidden_racing, int n_hidden_attacking, int n_hidden_priming, int n_hidden_anchoring,
           int n_threads) {
            // scenarios_of raises TypeError for None before the strategy is constructed from the
            // weights.
            const auto& list = scenarios_of(scenarios);
            // A strategy is built on each call from the five weight arguments and hidden sizes,
            // and lasts only for that call.
            const GamePlanStrategy strategy(purerace_weights, racing_weights, attacking_weights, priming_weights,
                                            anchoring_weights, n_hidden_purerace, n_hidden_racing,
                                            n_hidden_attacking, n_hidden_priming, n_hidden_anchoring);
            return score_scenarios_each(strategy, list, n_threads);
        },
        py::arg("scenarios"), py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
        py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 120,
        py::arg("n_hidden_racing") = 250, py::arg("n_hidden_attacking") = 250, py::arg("n_hidden_priming") = 250,
        py::arg("n_hidden_anchoring") = 250, py::arg("n_threads") = 0,
        "Score benchmarks per-scenario using 5-NN, returns list of errors");

    // Its default hidden sizes (200 and 400) differ from those of the per-scenario function above
    // (120 and 250).
    m.def(
        "score_benchmark_pr_1ply",
        [](const py::list& decisions, const std::string& purerace_weights, const std::string& racing_weights,
           const std::string& attacking_weights, const std::string& priming_weights,
           const std::string& anchoring_weights, int n_hidden_purerace, int n_hidden_racing, int n_hidden_attacking,
           int n_hidden_priming, int n_hidden_anchoring, int n_threads) {
            // Decisions are parsed before the strategy is built, so a malformed entry fails first.
            const auto parsed = parse_pr_decisions(decisions);
            const GamePlanStrategy strategy(purerace_weights, racing_weights, attacking_weights, priming_weights,
                                            anchoring_weights, n_hidden_purerace, n_hidden_racing,
                                            n_hidden_attacking, n_hidden_priming, n_hidden_anchoring);
            // The filter has no effect without a filter strategy.
            return score_pr(strategy, nullptr, parsed, MoveFilter{5, 0.08f}, n_threads);
        },
        py::arg("decisions"), py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
        py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 200,
        py::arg("n_hidden_racing") = 400, py::arg("n_hidden_attacking") = 400, py::arg("n_hidden_priming") = 400,
        py::arg("n_hidden_anchoring") = 400, py::arg("n_threads") = 0,
        "Score 1-ply strategy against benchmark PR data (parallel)");
}
