#pragma once
// What the side a board is seen from is trying to do, and the names and
// indices of the networks chosen by both sides' plans.

#include <array>

#include "board.h"

namespace orvane {

enum GamePlan : int {
    PURERACE = 0,
    RACING = 1,
    ATTACKING = 2,
    PRIMING = 3,
    ANCHORING = 4,
};

inline constexpr int GAME_PLAN_PAIR_COUNT = 17;

// The plan of the board's player; classify flip(board) for the opponent's.
GamePlan classify_game_plan(const Board& board);

// "purerace" .. "anchoring" for 0..4, "unknown" otherwise.
const char* game_plan_name(GamePlan plan);

// 4a + b - 5: 0..15 for two plans from racing to anchoring; callers add 1 to
// get the pair network's slot (slot 0 serves every purerace position).
constexpr int game_plan_pair_index(GamePlan a, GamePlan b) { return 4 * int(a) + int(b) - 5; }

// The pair name of slot i (0..16), "unknown" for any other value.
const char* game_plan_pair_name(int i);
const std::array<const char*, GAME_PLAN_PAIR_COUNT>& game_plan_pair_names();

}  // namespace orvane
