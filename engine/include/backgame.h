#pragma once
// Recognisers for the positions routed to specialised networks: back games,
// containment games, snakes and massive back games. Each looks at both sides,
// the player first, then the opponent through flip(board).

#include "board.h"
#include "game_plan.h"

namespace orvane {

inline constexpr int BACKGAME_NONE = -1;
inline constexpr int BACKGAME_DEEP = 0;
inline constexpr int BACKGAME_MIDDLE = 1;
inline constexpr int BACKGAME_DOUBLE = 2;

inline constexpr int PHASE_NONE = -1;
inline constexpr int PHASE_WAITING = 0;
inline constexpr int PHASE_BEAR_IN = 1;
inline constexpr int PHASE_EARLY_CONTAINMENT = 2;
inline constexpr int PHASE_LATE_CONTAINMENT = 3;

int backgame_category_from_plans(const Board& board, GamePlan own, GamePlan opponent);
int backgame_category(const Board& board);
bool containment_category(const Board& board);
bool snake_category(const Board& board);
bool massive_category(const Board& board);
int backgame_phase(const Board& board);

}  // namespace orvane
