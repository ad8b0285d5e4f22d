/*
 * Exposes the Strategy base class and the five-network GamePlanStrategy to Python, plus module
 * functions that each build a GamePlanStrategy from five weight files and hidden sizes. Those
 * functions then score benchmarks, play against PubEval or play against itself. Both
 * evaluate_board methods run through evaluate_post_move, which turns the two board lists into
 * positions and returns a dict of probabilities and equity. The five-network functions construct a
 * fresh strategy from the paths on every call and keep nothing between calls, and the TD trainer
 * is bound straight from training_bindings with its own defaults.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "benchmark_functions.h"
#include "benchmark_records.h"
#include "board_arg.h"
#include "game_functions.h"
#include "gameplan_strategy.h"
#include "probs_dict.h"
#include "registration.h"
#include "training_functions.h"

namespace {

using orvane::GamePlanStrategy;
using orvane::Strategy;

// Takes the base reference so one body serves every bound subclass. evaluate_probs receives both
// the post-move board and the board before the move, each converted by to_position with the
// argument's name as its label.
py::dict evaluate_post_move(const Strategy& s, const std::vector<int32_t>& board,
                            const std::vector<int32_t>& pre_move_board) {
    const orvane::Board b = orvane::to_position(board, {"board"});
    const orvane::Board pre = orvane::to_position(pre_move_board, {"pre_move_board"});
    return orvane::probs_equity_dict(s.evaluate_probs(b, pre));
}

}  // namespace

void register_gameplan_networks(py::module_& m) {
    // Registered with a shared_ptr holder and before GamePlanStrategy, because pybind11 needs a
    // base class bound before any class that names it, and a subclass's holder must be compatible
    // with the base's.
    py::class_<Strategy, std::shared_ptr<Strategy>>(m, "Strategy")
        .def("evaluate_board", &evaluate_post_move, py::arg("board"), py::arg("pre_move_board"),
             "Evaluate post-move board, returns probs and equity (polymorphic).");

    // Naming Strategy as the base makes these objects acceptable wherever a Strategy is taken.
    // Hidden sizes default to 80 for the pure-race network and 120 for the other four, and the
    // module functions below repeat those defaults. The evaluate_board redefined here forwards to
    // the same evaluate_post_move, so only its docstring differs from the base method.
    py::class_<GamePlanStrategy, Strategy, std::shared_ptr<GamePlanStrategy>>(m, "GamePlanStrategy")
        .def(py::init<const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, int, int, int, int, int>(),
             py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
             py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 80,
             py::arg("n_hidden_racing") = 120, py::arg("n_hidden_attacking") = 120,
             py::arg("n_hidden_priming") = 120, py::arg("n_hidden_anchoring") = 120)
        .def(
            "evaluate_board",
            [](const GamePlanStrategy& s, const std::vector<int32_t>& board,
               const std::vector<int32_t>& pre_move_board) { return evaluate_post_move(s, board, pre_move_board); },
            py::arg("board"), py::arg("pre_move_board"), "Evaluate board at 1-ply (raw NN), returns probs and equity");

    // Accepts only a ScenarioSet, and scenarios_of yields the list it holds. The strategy built
    // here lives on the stack until scoring returns.
    m.def(
        "score_benchmarks_5nn",
        [](const std::shared_ptr<ScenarioSet>& scenarios, const std::string& purerace_weights,
           const std::string& racing_weights, const std::string& attacking_weights,
           const std::string& priming_weights, const std::string& anchoring_weights, int n_hidden_purerace,
           int n_hidden_racing, int n_hidden_attacking, int n_hidden_priming, int n_hidden_anchoring,
           int n_threads) {
            const auto& list = orvane::scenarios_of(scenarios);
            const GamePlanStrategy strategy(purerace_weights, racing_weights, attacking_weights, priming_weights,
                                            anchoring_weights, n_hidden_purerace, n_hidden_racing,
                                            n_hidden_attacking, n_hidden_priming, n_hidden_anchoring);
            // n_threads passes through unchanged, so the meaning of its default of 0 is decided
            // inside score_scenarios.
            return orvane::score_scenarios(strategy, list, n_threads);
        },
        py::arg("scenarios"), py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
        py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 80,
        py::arg("n_hidden_racing") = 120, py::arg("n_hidden_attacking") = 120, py::arg("n_hidden_priming") = 120,
        py::arg("n_hidden_anchoring") = 120, py::arg("n_threads") = 0, "Score benchmarks using 5-NN GamePlanStrategy");

    // pe_weights defaults to the TESAURO source. Passing None reaches weight_source, which raises
    // before any PubEval is built.
    m.def(
        "play_games_5nn_vs_pubeval",
        [](const std::string& purerace_weights, const std::string& racing_weights,
           const std::string& attacking_weights, const std::string& priming_weights,
           const std::string& anchoring_weights, int n_hidden_purerace, int n_hidden_racing, int n_hidden_attacking,
           int n_hidden_priming, int n_hidden_anchoring, int n_games, uint32_t seed,
           const orvane::PubEval::WeightSource* pe_weights, int n_threads) {
            const GamePlanStrategy p1(purerace_weights, racing_weights, attacking_weights, priming_weights,
                                      anchoring_weights, n_hidden_purerace, n_hidden_racing, n_hidden_attacking,
                                      n_hidden_priming, n_hidden_anchoring);
            return orvane::play_vs_pubeval(p1, pe_weights, n_games, seed, n_threads);
        },
        py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
        py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 80,
        py::arg("n_hidden_racing") = 120, py::arg("n_hidden_attacking") = 120, py::arg("n_hidden_priming") = 120,
        py::arg("n_hidden_anchoring") = 120, py::arg("n_games") = 1000, py::arg("seed") = 42u,
        py::arg("pe_weights") = orvane::PubEval::TESAURO, py::arg("n_threads") = 0,
        "Play games: 5-NN GamePlan (p1) vs PubEval (p2)");

    m.def(
        "play_games_5nn_vs_self",
        [](const std::string& purerace_weights, const std::string& racing_weights,
           const std::string& attacking_weights, const std::string& priming_weights,
           const std::string& anchoring_weights, int n_hidden_purerace, int n_hidden_racing, int n_hidden_attacking,
           int n_hidden_priming, int n_hidden_anchoring, int n_games, uint32_t seed, int n_threads) {
            const GamePlanStrategy player(purerace_weights, racing_weights, attacking_weights, priming_weights,
                                          anchoring_weights, n_hidden_purerace, n_hidden_racing, n_hidden_attacking,
                                          n_hidden_priming, n_hidden_anchoring);
            // The same object fills both seats, so both sides evaluate with one set of networks,
            // and GameStats still splits wins, gammons and backgammons by seat.
            return orvane::play_series(player, player, n_games, seed, n_threads);
        },
        py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
        py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 80,
        py::arg("n_hidden_racing") = 120, py::arg("n_hidden_attacking") = 120, py::arg("n_hidden_priming") = 120,
        py::arg("n_hidden_anchoring") = 120, py::arg("n_games") = 1000, py::arg("seed") = 42u,
        py::arg("n_threads") = 0, "Play games: 5-NN GamePlan vs itself (self-play outcome distribution)");

    // Bound directly to the training function, so these annotations must follow its parameter
    // order exactly; pybind11 checks only that their count matches at compile time. The docstring
    // comes from trainer_doc, and the five resume paths and five benchmark arguments default to
    // empty strings and None.
    m.def("td_train_gameplan", &orvane::training_bindings::td_train_gameplan,
          orvane::training_bindings::trainer_doc("Run 5-network game plan TD(0) self-play training").c_str(),
          py::arg("n_games") = 5000, py::arg("alpha") = 0.1f,
          py::arg("n_hidden_purerace") = 80, py::arg("n_hidden_racing") = 120, py::arg("n_hidden_attacking") = 120,
          py::arg("n_hidden_priming") = 120, py::arg("n_hidden_anchoring") = 120, py::arg("eps") = 0.1f,
          py::arg("seed") = 42u, py::arg("benchmark_interval") = 1000, py::arg("model_name") = "td_gameplan",
          py::arg("models_dir") = "models", py::arg("resume_purerace") = "", py::arg("resume_racing") = "",
          py::arg("resume_attacking") = "", py::arg("resume_priming") = "", py::arg("resume_anchoring") = "",
          py::arg("purerace_benchmark") = py::none(), py::arg("attacking_benchmark") = py::none(),
          py::arg("priming_benchmark") = py::none(), py::arg("anchoring_benchmark") = py::none(),
          py::arg("race_benchmark") = py::none());
}
