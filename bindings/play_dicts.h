#pragma once
// The result lists of batch_checker_play: one {"moves": [...]} dictionary per
// position, each move a dictionary with "board", "equity", "cubeless_equity",
// "probs", "equity_diff" and "eval_level", in that order. The key strings and
// the level labels are made once per call and shared by every dictionary.

#include <pybind11/pybind11.h>

#include <vector>

#include "batch_analysis.h"

namespace orvane {

// Needs the interpreter lock; builds nothing but Python objects.
pybind11::list checker_play_dicts(const std::vector<std::vector<CheckerPlayCandidate>>& lists, int n_plies);

}  // namespace orvane
