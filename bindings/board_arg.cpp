#include "board_arg.h"

#include <algorithm>
#include <stdexcept>

namespace orvane {

Board to_board(const std::vector<int32_t>& values) {
    if (values.size() != 26) throw std::runtime_error("Board must have exactly 26 elements");
    Board board;
    std::copy(values.begin(), values.end(), board.begin());
    return board;
}

}  // namespace orvane
