#pragma once
// The N-ply cube decisions and cubeful equities of a position before the roll,
// each registered at its own place in its area.

#include "registration.h"

// cubeful_equity_nply (GamePlanStrategy), reset_cubeful_counters,
// get_cubeful_counters, cubeful_probs_nply (GamePlanStrategy) and
// cubeful_equity_nply (any Strategy), in that order.
void register_cubeful_nply(py::module_& m);
void register_cube_decision_nply_pair(py::module_& m);
void register_cube_decision_nply(py::module_& m);

// cubeful_equity_nply, cubeful_probs_nply and cubeful_probs_and_equity_nply
// taking any strategy by shared pointer, in that order.
void register_cubeful_nply_unified(py::module_& m);
void register_cube_decision_nply_unified(py::module_& m);
