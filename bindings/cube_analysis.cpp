/*
 * Turns a pre-roll board into a 1-ply cube decision for Python callers. Each Python entry point
 * converts and checks the checkers and the score, builds a neural-network strategy from weight
 * files, and packs its cube arguments into a CubeInfo. It then hands off to
 * evaluate_cube_decision_on, which wraps the strategy with a bear-off database when one is loaded,
 * runs one_ply_cube_analysis and turns the result into a dict. The analysis evaluates the flipped
 * board and converts those probabilities back to the roller's view. From them it derives the
 * cubeless equity, the cube life index and the decision.
 */
#include "cube_analysis.h"

#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "bearoff_strategy.h"
#include "board_arg.h"
#include "gameplan_pair_strategy.h"
#include "gameplan_strategy.h"
#include "late_class_arg.h"

namespace orvane {

// Copies each argument into the matching field and checks nothing; the Python entry points run
// check_away_counts on the score before they get here.
CubeInfo make_cube_state(int cube_value, CubeOwner owner, int away1, int away2, bool is_crawford,
                         float cube_x_override, bool jacoby, bool beaver, int max_cube_value) {
    CubeInfo c;
    c.cube_value = cube_value;
    c.owner = owner;
    c.away1 = away1;
    c.away2 = away2;
    c.is_crawford = is_crawford;
    c.cube_x = cube_x_override;
    c.jacoby = jacoby;
    c.beaver = beaver;
    c.max_cube_value = max_cube_value;
    return c;
}

OnePlyCubeAnalysis one_ply_cube_analysis(const Board& board, const Strategy& strategy, const CubeInfo& cube) {
    OnePlyCubeAnalysis a;
    // Contact or race is decided once, from the unflipped board, and the same answer feeds both
    // the evaluation and the life index.
    a.race = is_race(board);
    const Probs q = strategy.evaluate_probs(flip(board), a.race);
    // Converts the opponent's probabilities to the roller's: the win chance becomes its
    // complement, and the pair at indices 1–2 trades places with the pair at 3–4. For q = {0.40,
    // 0.10, 0.01, 0.20, 0.02} this gives {0.60, 0.20, 0.02, 0.10, 0.01}.
    a.probs = {1.0f - q[0], q[3], q[4], q[1], q[2]};
    a.cubeless_equity = single_cubeless_equity(a.probs);
    // A NaN override also asks for the computed index.
    if (cube.cube_x >= 0.0f) {
        a.cube_x = cube.cube_x;
    } else {
        const auto [player_pips, opponent_pips] = pip_counts(board);
        a.cube_x = cube_efficiency(a.probs, a.race, player_pips, opponent_pips);
    }
    // The decision uses the roller's probabilities and whichever index was chosen, and that index
    // is stored in the result so Python can see which one was used.
    a.decision = cube_decision_1ply(a.probs, cube, a.cube_x);
    return a;
}

// Every number is widened from float to a Python float; is_race comes from the analysis itself,
// not from the decision record.
pybind11::dict cube_analysis_dict(const OnePlyCubeAnalysis& a) {
    pybind11::list probs;
    for (float v : a.probs) probs.append(double(v));
    pybind11::dict d;
    d["probs"] = probs;
    d["cubeless_equity"] = double(a.cubeless_equity);
    d["cube_x"] = double(a.cube_x);
    d["equity_nd"] = double(a.decision.equity_nd);
    d["equity_dt"] = double(a.decision.equity_dt);
    d["equity_dp"] = double(a.decision.equity_dp);
    d["should_double"] = a.decision.should_double;
    d["should_take"] = a.decision.should_take;
    d["optimal_equity"] = double(a.decision.optimal_equity);
    d["is_beaver"] = a.decision.is_beaver;
    d["is_race"] = a.race;
    return d;
}

// When the database is absent or not loaded, the same strategy object is returned unwrapped. The
// wrapper receives only the raw database pointer, so the caller must keep `db` alive while the
// returned strategy is in use; evaluate_cube_decision_on holds its argument for the whole call.
std::shared_ptr<Strategy> with_bearoff(std::shared_ptr<Strategy> strategy, const std::shared_ptr<BearoffDB>& db) {
    if (!db || !db->is_loaded()) return strategy;
    return std::make_shared<BearoffStrategy>(std::move(strategy), db.get());
}

pybind11::dict evaluate_cube_decision_on(const Board& board, const std::shared_ptr<Strategy>& strategy,
                                         const CubeInfo& cube, const std::shared_ptr<BearoffDB>& bearoff_db) {
    // The wrapper is built per call, so each call uses exactly the database it was handed.
    const std::shared_ptr<Strategy> evaluator = with_bearoff(strategy, bearoff_db);
    return cube_analysis_dict(one_ply_cube_analysis(board, *evaluator, cube));
}

}  // namespace orvane

using namespace orvane;

void register_evaluate_cube_decision_pair(py::module_& m) {
    m.def(
        "evaluate_cube_decision_pair",
        [](const std::vector<int32_t>& checkers, int cube_value, CubeOwner owner,
           const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes, int away1, int away2,
           bool is_crawford, float cube_x_override, bool jacoby, bool beaver, int max_cube_value,
           const BearoffDbArg& bearoff_db) {
            // The board is converted and checked, then the score, all before any weights are
            // loaded, so a bad argument fails without building the strategy.
            const Board board = to_position(checkers, {"checkers"});
            check_away_counts(away1, away2);
            // A fresh pair strategy is built from the weight files on every call; nothing is kept
            // between calls.
            const auto strategy = std::make_shared<GamePlanPairStrategy>(weight_paths, hidden_sizes);
            return evaluate_cube_decision_on(board, strategy,
                                             make_cube_state(cube_value, owner, away1, away2, is_crawford,
                                                             cube_x_override, jacoby, beaver, max_cube_value),
                                             bearoff_db);
        },
        py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
        py::arg("weight_paths") = std::vector<std::string>{}, py::arg("hidden_sizes") = std::vector<int>{},
        py::arg("away1") = 0, py::arg("away2") = 0, py::arg("is_crawford") = false,
        py::arg("cube_x_override") = -1.0f, py::arg("jacoby") = true, py::arg("beaver") = true,
        py::arg("max_cube_value") = 0, py::arg("bearoff_db") = py::none(),
        "Evaluate pre-roll probs and cube decision using 17-NN pair strategy.");
}

void register_evaluate_cube_decision(py::module_& m) {
    m.def(
        "evaluate_cube_decision",
        [](const std::vector<int32_t>& checkers, int cube_value, CubeOwner owner, const std::string& purerace_weights,
           const std::string& racing_weights, const std::string& attacking_weights,
           const std::string& priming_weights, const std::string& anchoring_weights, int n_hidden_purerace,
           int n_hidden_racing, int n_hidden_attacking, int n_hidden_priming, int n_hidden_anchoring, int away1,
           int away2, bool is_crawford, float cube_x_override, bool jacoby, bool beaver, int max_cube_value,
           const BearoffDbArg& bearoff_db) {
            const Board board = to_position(checkers, {"checkers"});
            check_away_counts(away1, away2);
            // As in the pair version, the five-network strategy is built per call and only after
            // the board and the score pass; the hidden sizes default to 200 for the pure-race net
            // and 400 for the others.
            const auto strategy = std::make_shared<GamePlanStrategy>(
                purerace_weights, racing_weights, attacking_weights, priming_weights, anchoring_weights,
                n_hidden_purerace, n_hidden_racing, n_hidden_attacking, n_hidden_priming, n_hidden_anchoring);
            return evaluate_cube_decision_on(board, strategy,
                                             make_cube_state(cube_value, owner, away1, away2, is_crawford,
                                                             cube_x_override, jacoby, beaver, max_cube_value),
                                             bearoff_db);
        },
        py::arg("checkers"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
        py::arg("purerace_weights") = "", py::arg("racing_weights") = "", py::arg("attacking_weights") = "",
        py::arg("priming_weights") = "", py::arg("anchoring_weights") = "", py::arg("n_hidden_purerace") = 200,
        py::arg("n_hidden_racing") = 400, py::arg("n_hidden_attacking") = 400, py::arg("n_hidden_priming") = 400,
        py::arg("n_hidden_anchoring") = 400, py::arg("away1") = 0, py::arg("away2") = 0,
        py::arg("is_crawford") = false, py::arg("cube_x_override") = -1.0f, py::arg("jacoby") = true,
        py::arg("beaver") = true, py::arg("max_cube_value") = 0, py::arg("bearoff_db") = py::none(),
        "Evaluate pre-roll probs and cube decision for a position.\n"
        "Returns dict with probs, cubeless_equity, cube_x, equity_nd/dt/dp, should_double, should_take, "
        "optimal_equity, is_beaver.");
}
