#pragma once
// The 26-entry position and the elementary questions asked of it.
//
// Entries 1..24 are points (positive: the player's checkers, negative: the
// opponent's), entry 25 is the player's bar, entry 0 the opponent's bar as a
// positive count. The player moves from 24 towards 1.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

namespace orvane {

using Board = std::array<int32_t, 26>;
using Boards = std::vector<Board>;

inline constexpr int OPPONENT_BAR = 0;
inline constexpr int PLAYER_BAR = 25;
inline constexpr int CHECKERS_PER_SIDE = 15;

// -3..3 from the player's view: 0 not over, 1/2/3 single, gammon, backgammon
// won, negative values lost.
using GameResult = int;

Board flip(const Board& board);
GameResult check_game_over(const Board& board);
bool is_race(const Board& board);
bool is_crashed(const Board& board);
int player_checkers_on_board(const Board& board);
int player_borne_off(const Board& board);
int opponent_borne_off(const Board& board);
std::pair<int, int> pip_counts(const Board& board);
// Both bars non-negative and each side holding 1 to 15 checkers: a game
// played from such a position can end.
bool is_playable(const Board& board);

// Region checks shared by the rules. Totals run in 64 bits so that any board,
// however corrupt, gives a defined answer; the loops have no early exit and
// vectorise.
inline int64_t player_checkers(const Board& b, int from, int to) {
    int64_t n = 0;
    for (int i = from; i <= to; ++i) n += b[i] > 0 ? b[i] : 0;
    return n;
}

inline int64_t opponent_checkers(const Board& b, int from, int to) {
    int64_t n = 0;
    for (int i = from; i <= to; ++i) n += b[i] < 0 ? -int64_t{b[i]} : 0;
    return n;
}

// Checkers each side still has on the board, points and bar.
struct CheckerTotals {
    int64_t player, opponent;
};

inline CheckerTotals checker_totals(const Board& b) {
    return {player_checkers(b, 1, 24) + b[PLAYER_BAR], opponent_checkers(b, 1, 24) + b[OPPONENT_BAR]};
}

inline bool player_on_any(const Board& b, int from, int to) {
    bool any = false;
    for (int i = from; i <= to; ++i) any |= b[i] > 0;
    return any;
}

inline bool opponent_on_any(const Board& b, int from, int to) {
    bool any = false;
    for (int i = from; i <= to; ++i) any |= b[i] < 0;
    return any;
}

}  // namespace orvane
