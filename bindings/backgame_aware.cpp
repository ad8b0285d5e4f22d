/*
 * Registers with Python the backgame-aware pair strategy class, a unified 1-ply cube decision and
 * a scorer for benchmark scenarios, and exposes one entry point that runs these together with
 * other registrations whose code lies in the included headers. The class methods take boards as
 * integer lists and convert them before calling the strategy. to_position is given an argument
 * label for its checks; to_board is not.
 */
#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "backgame_pair_strategy.h"
#include "benchmark_functions.h"
#include "benchmark_records.h"
#include "board_arg.h"
#include "cube_analysis.h"
#include "cubeful_functions.h"
#include "probs_dict.h"
#include "registration.h"
#include "rollout_functions.h"
#include "search_functions.h"
#include "strategy_by_type.h"

using namespace orvane;

namespace {

void register_backgame_aware_class(py::module_& m) {
    // The class is bound with Strategy as its base and a shared_ptr holder, so a Python instance
    // is accepted wherever these bindings take a Strategy or a shared_ptr to this class.
    py::class_<BackgameAwarePairStrategy, Strategy, std::shared_ptr<BackgameAwarePairStrategy>>(
        m, "BackgameAwarePairStrategy")
        .def(py::init<const std::vector<std::string>&, const std::vector<int>&, bool>(), py::arg("weight_paths"),
             py::arg("hidden_sizes"), py::arg("phase_containment") = false,
             "Create 19-NN strategy: [0]=purerace, [1-16]=contact pairs, [17]=player backgame, [18]=opponent "
             "backgame. 20 NNs = the Stage 11 category trio; 21 NNs = the Stage 10 hybrid, or with "
             "phase_containment=True the Stage 11 phased layout (trio + early-containment NN at 20 + containment "
             "NN at 21; 23 NNs add the snake NN at 22)")
        .def(
            "evaluate_board",
            [](const BackgameAwarePairStrategy& s, const std::vector<int32_t>& board,
               const std::vector<int32_t>& pre_move_board) {
                // Both boards are converted with their parameter names as labels, so a bad list is
                // reported under the argument that carried it.
                const Board b = to_position(board, {"board"});
                const Board pre = to_position(pre_move_board, {"pre_move_board"});
                // The pre-move board goes to evaluate_probs along with the board, and the
                // probabilities are returned as a dict together with their equity.
                return probs_equity_dict(s.evaluate_probs(b, pre));
            },
            py::arg("board"), py::arg("pre_move_board"), "Evaluate board at 1-ply (raw NN), returns probs and equity")
        .def("set_root_pinned", &BackgameAwarePairStrategy::set_root_pinned, py::arg("nn_indices"),
             "Root routing: NN indices that pin a whole search tree rooted in their region (default [22], the "
             "snake net, on the 23-NN layout); [] disables it")
        .def("root_pinned", &BackgameAwarePairStrategy::root_pinned)
        .def(
            "root_pin_for",
            [](const BackgameAwarePairStrategy& s, const std::vector<int32_t>& root) {
                // Unlike evaluate_board, this converts with to_board and gives no argument label.
                return s.root_pin_for(to_board(root));
            },
            py::arg("root"), "The NN index a search tree rooted at `root` is pinned to, or -1")
        .def(
            "select_nn_idx",
            [](const BackgameAwarePairStrategy& s, const std::vector<int32_t>& board) {
                // Converts with to_board, as root_pin_for does.
                return s.select_nn_idx(to_board(board));
            },
            py::arg("board"),
            "Return the NN index the strategy uses for a board position (17/18 = backgame; 1000/1001 = blended "
            "backgame on hybrid models).");
}

// Each call builds its own strategy from the type name, weight paths and hidden sizes; nothing is
// kept between calls.
void register_evaluate_cube_decision_unified(py::module_& m) {
    m.def(
        "evaluate_cube_decision_unified",
        [](const std::vector<int32_t>& checkers, int cube_value, CubeOwner owner, const std::string& strategy_type,
           const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes, int away1, int away2,
           bool is_crawford, float cube_x_override, bool jacoby, bool beaver, int max_cube_value,
           const std::shared_ptr<BearoffDB>& bearoff_db) {
            const Board board = to_position(checkers, {"checkers"});
            // The scores are checked before the strategy is built, so a bad away count fails
            // without building a strategy.
            check_away_counts(away1, away2);
            const auto strategy = make_strategy_by_type(strategy_type, weight_paths, hidden_sizes);
            // bearoff_db defaults to None, which reaches here as an empty shared_ptr;
            // cube_x_override keeps its default of -1.0f unless the caller sets it.
            return evaluate_cube_decision_on(board, strategy,
                                             make_cube_state(cube_value, owner, away1, away2, is_crawford,
                                                             cube_x_override, jacoby, beaver, max_cube_value),
                                             bearoff_db);
        },
        py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
        py::arg("strategy_type"), py::arg("weight_paths"), py::arg("hidden_sizes"), py::arg("away1") = 0,
        py::arg("away2") = 0, py::arg("is_crawford") = false, py::arg("cube_x_override") = -1.0f,
        py::arg("jacoby") = true, py::arg("beaver") = true, py::arg("max_cube_value") = 0,
        py::arg("bearoff_db") = py::none(), "Unified 1-ply cube decision for any strategy type.");
}

void register_score_benchmarks_stage9(py::module_& m) {
    m.def(
        "score_benchmarks_stage9",
        [](const std::shared_ptr<ScenarioSet>& scenarios, const std::vector<std::string>& weight_paths,
           const std::vector<int>& hidden_sizes, int n_threads) {
            const auto& list = scenarios_of(scenarios);
            // The strategy is built with phase_containment false, whatever the weight files hold.
            const BackgameAwarePairStrategy strategy(weight_paths, hidden_sizes, false);
            // n_threads defaults to 0 and is passed through unchanged to score_scenarios.
            return score_scenarios(strategy, list, n_threads);
        },
        py::arg("scenarios"), py::arg("weight_paths"), py::arg("hidden_sizes"), py::arg("n_threads") = 0,
        "Score benchmarks using 19-NN BackgameAwarePairStrategy");
}

}  // namespace

void register_backgame_aware(py::module_& m) {
    // The class is registered before the functions that follow.
    register_backgame_aware_class(m);
    register_score_benchmarks_stage9(m);
    register_create_multipy_stage9(m);
    register_create_rollout_stage9(m);
    register_strategy_by_type(m);
    register_create_multipy(m);
    register_create_rollout(m);
    register_cubeful_nply_unified(m);
    register_evaluate_cube_decision_unified(m);
    register_cube_decision_nply_unified(m);
}
