#pragma once
#include <cstdint>
#include <vector>

#include "arg_checks.h"
#include "board.h"

namespace orvane {

// Checks the length only: the feature and encoding functions take synthetic
// boards too, so positions with impossible contents pass unchanged.
Board to_board(const std::vector<int32_t>& values);

// A position a game can reach, as the analysis functions need: no checker on
// the other side's bar entry (a negative count at entry 25 or at entry 0) and
// at most 15 checkers a side. std::invalid_argument naming `where` and the
// fault otherwise.
void check_position(const Board& board, ArgName where);

// to_board, then check_position.
Board to_position(const std::vector<int32_t>& values, ArgName where);

}  // namespace orvane
