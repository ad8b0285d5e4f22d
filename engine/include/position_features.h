#pragma once
// Hand-made measurements of a position, read from the side the board is seen
// from (the player). The opponent's value of a feature is the same function
// applied to flip(board). Networks were trained on these exact values.

#include <array>
#include <cstdint>
#include <utility>

#include "board.h"

namespace orvane {

// One side's checkers in that side's own numbering: entry k (0..23) is its
// count on its point k + 1 (never negative), entry 24 its bar.
using SideView = std::array<int32_t, 25>;

SideView player_view(const Board& board);
SideView opponent_view(const Board& board);

// Builds both 4096-entry escape tables exactly once per process; safe to call
// from any thread, any number of times. The library also calls it while it is
// loaded, so the encoders read the tables without a check of their own.
void init_escape_tables();

// Rolls (out of 36) with which an enemy checker standing on the view owner's
// point 24 - n moves past the owner's made points at distances 1 to 12.
int escapes(const SideView& view, int n);
// The same, counting only rolls that land beyond the first made point.
int escapes1(const SideView& view, int n);

// The highest point holding an opponent checker, 0 when there is none. Every
// feature measured "from the opponent's rearmost checker" uses this point.
int opponent_highest_point(const Board& board);

std::pair<float, float> prob_no_enter_from_bar(const Board& board);
std::pair<int, int> forward_anchor_points(const Board& board);
int hitting_shots(const Board& board);
int double_hitting_shots(const Board& board);
int back_escapes(const Board& board);
int max_point(const Board& board);
int max_anchor_point(const Board& board);
int break_contact(const Board& board);
int free_pip(const Board& board);
int timing(const Board& board);
float backbone(const Board& board);
float backg(const Board& board);
float backg1(const Board& board);
int enter_loss(const Board& board);
float containment(const Board& board);
float acontainment(const Board& board);
int mobility(const Board& board);
int moment2(const Board& board);
int back_rescue_escapes(const Board& board);
int compute_piploss(const Board& board);

}  // namespace orvane
