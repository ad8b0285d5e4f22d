/*
 * Turns 26-entry integer lists into boards and checks that a board is a position a game can reach.
 * Faults raise invalid_argument, prefixed with the argument's label.
 */
#include "board_arg.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace orvane {

namespace {

[[noreturn]] void refuse(ArgName where, const std::string& fault) {
    throw std::invalid_argument(arg_label(where) + ": " + fault);
}

// For a count of 16 on the player's side this reads "16 player checkers (a side has at most 15)".
std::string checkers_fault(int64_t count, const char* side) {
    return std::to_string(count) + " " + side + " checkers (a side has at most " +
           std::to_string(CHECKERS_PER_SIDE) + ")";
}

}  // namespace

Board to_board(const std::vector<int32_t>& values) {
    if (values.size() != 26) throw std::runtime_error("Board must have exactly 26 elements");
    Board board;
    // The size was checked just above, so the copy fills all 26 entries exactly.
    std::copy(values.begin(), values.end(), board.begin());
    return board;
}

void check_position(const Board& board, ArgName where) {
    // Bars first: a negative bar would lower the totals below.
    if (board[PLAYER_BAR] < 0)
        refuse(where, "an opponent's checker on the player's bar (entry 25 is " +
                          std::to_string(board[PLAYER_BAR]) + ")");
    if (board[OPPONENT_BAR] < 0)
        refuse(where, "a player's checker on the opponent's bar (entry 0 is " +
                          std::to_string(board[OPPONENT_BAR]) + ")");
    // Only an excess is refused: fewer than CHECKERS_PER_SIDE passes, as in positions where
    // checkers have been borne off.
    const CheckerTotals totals = checker_totals(board);
    if (totals.player > CHECKERS_PER_SIDE) refuse(where, checkers_fault(totals.player, "player"));
    if (totals.opponent > CHECKERS_PER_SIDE) refuse(where, checkers_fault(totals.opponent, "opponent"));
}

Board to_position(const std::vector<int32_t>& values, ArgName where) {
    const Board board = to_board(values);
    check_position(board, where);
    return board;
}

}  // namespace orvane
