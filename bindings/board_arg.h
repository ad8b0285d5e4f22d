#pragma once
#include <cstdint>
#include <vector>

#include "board.h"

namespace orvane {

// Checks the length only: positions with impossible contents pass unchanged.
Board to_board(const std::vector<int32_t>& values);

}  // namespace orvane
