#include "board.h"

#include <algorithm>
#include <limits>

namespace orvane {

namespace {

// Boards from Python may hold any 32-bit values: sums are taken in 64 bits and
// results saturate, so no input overflows.
int saturate(int64_t v) {
    return int(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Sums over the 24 points, written branch-free so the compiler can vectorise.
int64_t player_on_points(const Board& b) { return player_checkers(b, 1, 24); }
int64_t opponent_on_points(const Board& b) { return opponent_checkers(b, 1, 24); }

// Wrapping negation keeps flip an involution even for the most negative value.
int32_t negate(int32_t v) { return int32_t(0u - uint32_t(v)); }

}  // namespace

Board flip(const Board& board) {
    Board out;
    out[0] = board[25];
    out[25] = board[0];
    for (int i = 1; i <= 24; ++i) out[i] = negate(board[25 - i]);
    return out;
}

GameResult check_game_over(const Board& board) {
    const int64_t player = player_on_points(board) + board[PLAYER_BAR];
    const int64_t opponent = opponent_on_points(board) + board[OPPONENT_BAR];
    if (player == 0 && opponent > 0) {
        if (opponent <= 14) return 1;
        return (board[OPPONENT_BAR] > 0 || opponent_on_any(board, 1, 6)) ? 3 : 2;
    }
    if (opponent == 0 && player > 0) {
        if (player <= 14) return -1;
        return (board[PLAYER_BAR] > 0 || player_on_any(board, 19, 24)) ? -3 : -2;
    }
    return 0;
}

bool is_race(const Board& board) {
    if (board[OPPONENT_BAR] > 0 || board[PLAYER_BAR] > 0) return false;
    int highest_player = 0;
    for (int i = 24; i >= 1; --i) {
        if (board[i] > 0) {
            highest_player = i;
            break;
        }
    }
    for (int i = 1; i <= 24; ++i) {
        if (board[i] < 0) return i >= highest_player;
    }
    return true;
}

bool is_crashed(const Board& board) {
    const int64_t player_back = board[PLAYER_BAR] + player_checkers(board, 19, 24);
    const bool player_crashed =
        player_back > 0 && !player_on_any(board, 7, 18) && board[6] <= 0;
    if (player_crashed) return true;

    const int64_t opponent_back = board[OPPONENT_BAR] + opponent_checkers(board, 1, 6);
    return opponent_back > 0 && !opponent_on_any(board, 7, 18) && board[19] >= 0;
}

int player_checkers_on_board(const Board& board) {
    return saturate(player_on_points(board) + board[PLAYER_BAR]);
}

int player_borne_off(const Board& board) {
    return saturate(CHECKERS_PER_SIDE - (player_on_points(board) + board[PLAYER_BAR]));
}

int opponent_borne_off(const Board& board) {
    return saturate(CHECKERS_PER_SIDE - opponent_on_points(board) - board[OPPONENT_BAR]);
}

bool is_playable(const Board& board) {
    if (board[OPPONENT_BAR] < 0 || board[PLAYER_BAR] < 0) return false;
    const int64_t player = player_on_points(board) + board[PLAYER_BAR];
    const int64_t opponent = opponent_on_points(board) + board[OPPONENT_BAR];
    return player >= 1 && player <= CHECKERS_PER_SIDE && opponent >= 1 && opponent <= CHECKERS_PER_SIDE;
}

std::pair<int, int> pip_counts(const Board& board) {
    int64_t player = 25 * int64_t(board[PLAYER_BAR]);
    int64_t opponent = 25 * int64_t(board[OPPONENT_BAR]);
    for (int i = 1; i <= 24; ++i) {
        player += board[i] > 0 ? i * int64_t(board[i]) : 0;
        opponent += board[i] < 0 ? (25 - i) * -int64_t(board[i]) : 0;
    }
    return {saturate(player), saturate(opponent)};
}

}  // namespace orvane
