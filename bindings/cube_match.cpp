/*
 * Registers the Python cube and match-equity functions and the records they use. Most wrappers run
 * check_away_counts on the score before calling the engine. The cube-state wrappers pack their
 * separate arguments into a CubeInfo through make_cube. register_cube_and_match is the single
 * entry point: it calls the local registration groups and those declared in the other binding
 * files in a fixed order, which is also the order in which the names reach the module.
 */
#include <pybind11/stl.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "arg_checks.h"
#include "batch_analysis.h"
#include "board_arg.h"
#include "checked_enum.h"
#include "cube.h"
#include "cube_analysis.h"
#include "cubeful_functions.h"
#include "match_equity.h"
#include "registration.h"
#include "rollout_functions.h"

using namespace orvane;

namespace {

// The Python cube functions take the cube state as separate arguments; the
// life index is passed on its own, beavers are off and there is no limit.
CubeInfo make_cube(int cube_value, CubeOwner owner, int away1, int away2, bool is_crawford, bool jacoby) {
    CubeInfo s;
    s.cube_value = cube_value;
    s.owner = owner;
    s.away1 = away1;
    s.away2 = away2;
    s.is_crawford = is_crawford;
    // -1 is the same negative marker that make_cube_state uses when the index is to be computed;
    // cl2cf and cube_decision_1ply get their index as a separate argument instead.
    s.cube_x = -1.0f;
    s.jacoby = jacoby;
    s.beaver = false;
    s.max_cube_value = 0;
    return s;
}

// A match-equity conversion of `value` at a score, refusing scores outside
// the table first.
template <class Value, float (*Convert)(Value, int, int, int, bool)>
float checked_conversion(Value value, int away1, int away2, int cube_value, bool is_crawford) {
    // Convert is a function pointer fixed at compile time, so each registration below gets its own
    // plain function taking (value, away1, away2, cube_value, is_crawford), in the order its
    // py::arg list names them.
    check_away_counts(away1, away2);
    return Convert(value, away1, away2, cube_value, is_crawford);
}

void register_cube_records(py::module_& m) {
    // Python sees CubeOwner with the names CENTERED, PLAYER and OPPONENT; all three are also
    // passed to accept_named_values_only, so a new owner has to be added in both places.
    py::enum_<CubeOwner> owner(m, "CubeOwner");
    owner.value("CENTERED", CubeOwner::CENTERED)
        .value("PLAYER", CubeOwner::PLAYER)
        .value("OPPONENT", CubeOwner::OPPONENT);
    accept_named_values_only(owner, {CubeOwner::CENTERED, CubeOwner::PLAYER, CubeOwner::OPPONENT});

    // Only cube_value and owner are exposed; a CubeInfo built from Python keeps the C++ defaults
    // for the score, Crawford, Jacoby and the other fields.
    py::class_<CubeInfo>(m, "CubeInfo")
        .def(py::init<>())
        .def(py::init([](int cube_value, CubeOwner owner) {
                 CubeInfo s;
                 s.cube_value = cube_value;
                 s.owner = owner;
                 return s;
             }),
             py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED)
        .def_readwrite("cube_value", &CubeInfo::cube_value)
        .def_readwrite("owner", &CubeInfo::owner);

    // No Python constructor and only read-only fields: in this file a CubeDecision is produced by
    // cube_decision_1ply and read back.
    py::class_<CubeDecision>(m, "CubeDecision")
        .def_readonly("equity_nd", &CubeDecision::equity_nd)
        .def_readonly("equity_dt", &CubeDecision::equity_dt)
        .def_readonly("equity_dp", &CubeDecision::equity_dp)
        .def_readonly("should_double", &CubeDecision::should_double)
        .def_readonly("should_take", &CubeDecision::should_take)
        .def_readonly("optimal_equity", &CubeDecision::optimal_equity);
}

void register_match_equity_functions(py::module_& m) {
    m.def("cubeless_equity", &single_cubeless_equity, py::arg("probs"),
          "Compute cubeless equity from 5 probabilities");
    // The table lookup answers for any score: a side 0-away has won, and
    // counts above the table read as its last row.
    m.def("get_met", &get_met, py::arg("away1"), py::arg("away2"), py::arg("is_crawford") = false,
          "MET lookup: MWC for player needing away1 points vs opponent needing away2.");
    m.def(
        "can_double_match",
        [](int away1, int away2, int cube_value, CubeOwner owner, bool is_crawford) {
            // The score is checked before the legality test, so a score the table refuses raises
            // an error instead of returning a bool.
            check_away_counts(away1, away2);
            return can_double_match(away1, away2, cube_value, owner, is_crawford);
        },
        py::arg("away1"), py::arg("away2"), py::arg("cube_value"), py::arg("owner"), py::arg("is_crawford"),
        "Can the player on roll legally double in match play?");
    // The three conversions share checked_conversion, so each refuses a bad score before
    // converting; cube_value and is_crawford default to 1 and false.
    m.def("cubeless_mwc", &checked_conversion<const Probs&, &cubeless_mwc>, py::arg("probs"), py::arg("away1"),
          py::arg("away2"), py::arg("cube_value") = 1, py::arg("is_crawford") = false,
          "Cubeless MWC from NN probs and match state.");
    m.def("eq2mwc", &checked_conversion<float, &eq2mwc>, py::arg("equity"), py::arg("away1"), py::arg("away2"),
          py::arg("cube_value") = 1, py::arg("is_crawford") = false, "Convert cubeless equity to MWC.");
    m.def("mwc2eq", &checked_conversion<float, &mwc2eq>, py::arg("mwc"), py::arg("away1"), py::arg("away2"),
          py::arg("cube_value") = 1, py::arg("is_crawford") = false, "Convert MWC to cubeless equity.");
    m.def(
        "cl2cf_money",
        [](const Probs& probs, CubeOwner owner, float cube_x, bool jacoby_active) {
            // Money play only: there is no score, so nothing is checked here.
            return cl2cf_money(probs, owner, cube_x, jacoby_active);
        },
        py::arg("probs"), py::arg("owner"), py::arg("cube_x"), py::arg("jacoby_active") = false,
        "Cubeless-to-cubeful conversion (Janowski, money game). Returns cubeful equity normalized to cube=1.");
    m.def(
        "cl2cf",
        [](const Probs& probs, int cube_value, CubeOwner owner, float cube_x, int away1, int away2,
           bool is_crawford, bool jacoby) {
            check_away_counts(away1, away2);
            return cl2cf(probs, make_cube(cube_value, owner, away1, away2, is_crawford, jacoby), cube_x);
        },
        py::arg("probs"), py::arg("cube_value"), py::arg("owner"), py::arg("cube_x"), py::arg("away1") = 0,
        py::arg("away2") = 0, py::arg("is_crawford") = false, py::arg("jacoby") = true,
        "Cubeless-to-cubeful conversion (money or match). Returns cubeful equity.");
    m.def(
        "match_live_cash_points",
        [](int away1, int away2, int cube_value, bool is_crawford, float rG0, float rBG0, float rG1, float rBG1) {
            check_away_counts(away1, away2);
            // get_match_points writes both cash points through its last two references; they start
            // at 0 and are returned as a (player, opponent) tuple.
            float cp0 = 0.0f, cp1 = 0.0f;
            get_match_points(away1, away2, cube_value, is_crawford, rG0, rBG0, rG1, rBG1, cp0, cp1);
            return std::make_pair(cp0, cp1);
        },
        py::arg("away1"), py::arg("away2"), py::arg("cube_value"), py::arg("is_crawford") = false,
        py::arg("rG0") = 0.0f, py::arg("rBG0") = 0.0f, py::arg("rG1") = 0.0f, py::arg("rBG1") = 0.0f,
        "Live-cube cash points for match play (recursive GetPoints). Returns (player_cp, opp_cp) in each "
        "player's P(win) space.");
}

void register_cube_functions(py::module_& m) {
    m.def(
        "cube_efficiency",
        [](const std::vector<float>& probs, bool is_race, int player_pips, int opponent_pips) {
            Probs p{};
            // Copies at most as many values as Probs holds: a shorter list leaves the remaining
            // entries at zero and a longer one is cut. For [0.6, 0.2, 0.02] the last two entries
            // stay 0.0.
            std::copy_n(probs.begin(), std::min<size_t>(probs.size(), p.size()), p.begin());
            return cube_efficiency(p, is_race, player_pips, opponent_pips);
        },
        py::arg("probs"), py::arg("is_race"), py::arg("player_pips"), py::arg("opponent_pips"),
        "Cube life index (Janowski x). Current impl: 0.68 for contact, clamp(0.55 + 0.00125*avg_pips, 0.6, 0.7) "
        "for race; probs reserved for a future ML-based formula.");
    m.def(
        "pip_counts", [](const std::vector<int32_t>& board) { return pip_counts(to_board(board)); },
        py::arg("board"), "Return (player_pips, opponent_pips) for a 26-element board.");
    m.def(
        "cube_decision_1ply",
        [](const Probs& probs, int cube_value, CubeOwner owner, float cube_x, int away1, int away2,
           bool is_crawford, bool jacoby) {
            // The score is checked first; cube_x defaults to 0.68 here instead of being computed
            // from the position.
            check_away_counts(away1, away2);
            return cube_decision_1ply(probs, make_cube(cube_value, owner, away1, away2, is_crawford, jacoby),
                                      cube_x);
        },
        py::arg("probs"), py::arg("cube_value") = 1, py::arg("owner") = CubeOwner::CENTERED,
        py::arg("cube_x") = 0.68f, py::arg("away1") = 0, py::arg("away2") = 0, py::arg("is_crawford") = false,
        py::arg("jacoby") = true,
        "Compute 1-ply cube decision from cubeless pre-roll probs (Janowski).\n"
        "Returns CubeDecision with equity_nd, equity_dt, equity_dp, should_double, should_take, optimal_equity.");
}

}  // namespace

// Each group is registered exactly once, in this order. The cube records come first, so the
// CubeOwner enum already exists when later functions give an owner argument a CubeOwner default,
// which pybind converts at definition time.
void register_cube_and_match(py::module_& m) {
    register_cube_records(m);
    register_match_equity_functions(m);
    register_cubeful_nply(m);
    register_evaluate_cube_decision_pair(m);
    register_cube_decision_nply_pair(m);
    register_cube_functions(m);
    register_evaluate_cube_decision(m);
    register_cube_decision_nply(m);
    register_cube_decision_rollout(m);
    // cube_decision_rollout, then the batch analyses, are registered here.
    register_batch_analyses(m);
}
