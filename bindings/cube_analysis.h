#pragma once
// The 1-ply cube analysis of a position before the roll, shared by the 1-ply
// cube decision functions and the batch position analysis.

#include <pybind11/pybind11.h>

#include <memory>

#include "bearoff.h"
#include "board.h"
#include "cube.h"
#include "registration.h"
#include "strategy.h"

namespace orvane {

struct OnePlyCubeAnalysis {
    Probs probs{};              // the side on roll's
    float cubeless_equity = 0;  // single precision, left to right
    float cube_x = 0;           // the cube life index used
    bool race = false;
    CubeDecision decision;
};

// The cube state of the Python cube functions' arguments; `cube_x` keeps the
// override as passed (negative: compute the index).
CubeInfo make_cube_state(int cube_value, CubeOwner owner, int away1, int away2, bool is_crawford,
                         float cube_x_override, bool jacoby, bool beaver, int max_cube_value);

// `board` is seen by the side on roll; the strategy judges it as the
// opponent's post-move position.
OnePlyCubeAnalysis one_ply_cube_analysis(const Board& board, const Strategy& strategy, const CubeInfo& cube);

// Keys "probs", "cubeless_equity", "cube_x", "equity_nd", "equity_dt",
// "equity_dp", "should_double", "should_take", "optimal_equity", "is_beaver",
// "is_race", in that order.
pybind11::dict cube_analysis_dict(const OnePlyCubeAnalysis& a);

// `strategy` answering bear-off positions from `db` when one is given and
// loaded; otherwise `strategy` itself.
std::shared_ptr<Strategy> with_bearoff(std::shared_ptr<Strategy> strategy, const std::shared_ptr<BearoffDB>& db);

// The rest of the three 1-ply cube decision functions once the board is
// checked and the evaluator built.
pybind11::dict evaluate_cube_decision_on(const Board& board, const std::shared_ptr<Strategy>& strategy,
                                         const CubeInfo& cube, const std::shared_ptr<BearoffDB>& bearoff_db);

}  // namespace orvane

// evaluate_cube_decision_pair and evaluate_cube_decision, each registered at its
// own place among the cube functions.
void register_evaluate_cube_decision_pair(py::module_& m);
void register_evaluate_cube_decision(py::module_& m);
