#pragma once
// Legal move generation. A play is represented only by its result: the board
// after the move, still seen by the side that moved. Dice must be 1..6; they
// are not checked here (callers that take dice from outside check them).

#include "board.h"

namespace orvane {

// Appends every board reachable by moving one of the player's checkers by
// `die` pips: the bar entry alone when a checker is on the bar, otherwise one
// board per movable source point in ascending order of that point.
void possible_boards_one_die(const Board& board, int die, Boards& out);

// Every distinct legal result of the roll, in ascending lexicographic order of
// the 26 signed entries. Never empty: with no legal play the unchanged board
// is the single result.
void possible_boards(const Board& board, int die1, int die2, Boards& out);
Boards possible_boards(const Board& board, int die1, int die2);

// The same set as possible_boards, in the order of generation: the plays of
// die1 then die2 first, then those of die2 then die1 not already present.
void possible_boards_unsorted(const Board& board, int die1, int die2, Boards& out);

}  // namespace orvane
