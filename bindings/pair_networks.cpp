/*
 * Exposes the 17-network pair strategy to Python, along with module functions that build one from
 * weight paths and hidden sizes and then score benchmark scenarios, play games against PubEval or
 * against itself, or run TD training. None of these functions takes a strategy object: each builds
 * its own GamePlanPairStrategy from the paths on every call, and nothing is cached between calls.
 * The class is held by shared_ptr and registered with Strategy as its base, so Python can pass it
 * wherever a Strategy is accepted. The multi-ply and rollout factories for the pair strategy are
 * added last by their own registration helpers.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "benchmark_functions.h"
#include "benchmark_records.h"
#include "board_arg.h"
#include "game_functions.h"
#include "gameplan_pair_strategy.h"
#include "probs_dict.h"
#include "registration.h"
#include "rollout_functions.h"
#include "search_functions.h"
#include "training_functions.h"

using orvane::GamePlanPairStrategy;
using orvane::Strategy;

void register_pair_networks(py::module_& m) {
    // Strategy must already be registered when this runs, because pybind11 looks up the base's
    // type information while it declares the derived class.
    py::class_<GamePlanPairStrategy, Strategy, std::shared_ptr<GamePlanPairStrategy>>(m, "GamePlanPairStrategy")
        .def(py::init<const std::vector<std::string>&, const std::vector<int>&>(), py::arg("weight_paths"),
             py::arg("hidden_sizes"),
             "Create 17-NN strategy: weight_paths[0]=purerace, [1-16]=contact pairs; hidden_sizes[0-16] "
             "corresponding hidden layer sizes")
        .def(
            "evaluate_board",
            [](const GamePlanPairStrategy& s, const std::vector<int32_t>& board,
               const std::vector<int32_t>& pre_move_board) {
                // Both boards are converted before anything is evaluated, so a malformed list
                // fails before any network is touched.
                const orvane::Board b = orvane::to_position(board, {"board"});
                const orvane::Board pre = orvane::to_position(pre_move_board, {"pre_move_board"});
                // evaluate_probs gets the pre-move board as well as the new one, and
                // probs_equity_dict turns the five probabilities into the probs list plus the
                // cubeless equity.
                return orvane::probs_equity_dict(s.evaluate_probs(b, pre));
            },
            py::arg("board"), py::arg("pre_move_board"), "Evaluate board at 1-ply (raw NN), returns probs and equity");

    m.def(
        "score_benchmarks_pair",
        [](const std::shared_ptr<ScenarioSet>& scenarios, const std::vector<std::string>& weight_paths,
           const std::vector<int>& hidden_sizes, int n_threads) {
            const auto& list = orvane::scenarios_of(scenarios);
            // The scenario set is unwrapped once and then scored with a strategy that lives only
            // for this call.
            const GamePlanPairStrategy strategy(weight_paths, hidden_sizes);
            return orvane::score_scenarios(strategy, list, n_threads);
        },
        py::arg("scenarios"), py::arg("weight_paths"), py::arg("hidden_sizes"), py::arg("n_threads") = 0,
        "Score benchmarks using 17-NN GamePlanPairStrategy");

    m.def(
        "score_benchmarks_per_scenario_pair",
        [](const std::shared_ptr<ScenarioSet>& scenarios, const std::vector<std::string>& weight_paths,
           const std::vector<int>& hidden_sizes, int n_threads) {
            const auto& list = orvane::scenarios_of(scenarios);
            const GamePlanPairStrategy strategy(weight_paths, hidden_sizes);
            // Same setup as score_benchmarks_pair, but score_scenarios_each returns one error per
            // scenario instead of a single score.
            return orvane::score_scenarios_each(strategy, list, n_threads);
        },
        py::arg("scenarios"), py::arg("weight_paths"), py::arg("hidden_sizes"), py::arg("n_threads") = 0,
        "Score benchmarks per-scenario using 17-NN Pair strategy, returns list of errors");

    m.def(
        "play_games_pair_vs_pubeval",
        [](const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes, int n_games,
           uint32_t seed, const orvane::PubEval::WeightSource* pe_weights, int n_threads) {
            // pe_weights is forwarded as a pointer to play_vs_pubeval without being resolved here.
            const GamePlanPairStrategy p1(weight_paths, hidden_sizes);
            return orvane::play_vs_pubeval(p1, pe_weights, n_games, seed, n_threads);
        },
        py::arg("weight_paths"), py::arg("hidden_sizes"), py::arg("n_games") = 1000, py::arg("seed") = 42u,
        py::arg("pe_weights") = orvane::PubEval::TESAURO, py::arg("n_threads") = 0,
        "Play games: 17-NN Pair (p1) vs PubEval (p2)");

    m.def(
        "play_games_pair_vs_self",
        [](const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes, int n_games,
           uint32_t seed, int n_threads) {
            const GamePlanPairStrategy player(weight_paths, hidden_sizes);
            // The same const object plays both sides, so both seats use one set of weights.
            return orvane::play_series(player, player, n_games, seed, n_threads);
        },
        py::arg("weight_paths"), py::arg("hidden_sizes"), py::arg("n_games") = 1000, py::arg("seed") = 42u,
        py::arg("n_threads") = 0, "Play games: 17-NN Pair vs itself (self-play outcome distribution)");
    // The trainer is bound directly with no lambda, and hidden_sizes is the only argument with no
    // default.
    m.def("td_train_gameplan_pair", &orvane::training_bindings::td_train_gameplan_pair,
          orvane::training_bindings::trainer_doc("Run 17-network game plan pair TD(0) self-play training").c_str(),
          py::arg("n_games") = 5000,
          py::arg("alpha") = 0.1f, py::arg("hidden_sizes"), py::arg("eps") = 0.1f, py::arg("seed") = 42u,
          py::arg("benchmark_interval") = 1000, py::arg("model_name") = "td_s7", py::arg("models_dir") = "models",
          py::arg("resume_paths") = py::list(), py::arg("benchmarks") = py::list(),
          py::arg("canonical_map") = py::list());
    // These calls come after the class registration above, because anything they declare that
    // involves GamePlanPairStrategy needs the class to be known first.
    register_create_multipy_pair(m);
    register_create_rollout_pair(m);
}
