/*
 * Treats a board as signed checker counts over indices 0 to 25, positive for the player and
 * negative for the opponent, with points 1 to 24 between two bar entries. flip turns the board
 * round so the other side reads it as its own. The other functions classify a position (finished
 * and by how much, race, crashed, playable) or count checkers and pips. Arithmetic on raw entries
 * goes through 64-bit sums and saturation. The pip count tries a vector path first and falls back
 * to a scalar loop.
 */
#include "board.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#ifdef __AVX2__
#include <immintrin.h>
#endif

namespace orvane {

namespace {

// Boards from Python may hold any 32-bit values: sums are taken in 64 bits and
// results saturate, so no input overflows.
int saturate(int64_t v) {
    // For example, a 64-bit sum of 3000000000 comes back as 2147483647.
    return int(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// Wrapping negation keeps flip an involution even for the most negative value.
int32_t negate(int32_t v) { return int32_t(0u - uint32_t(v)); }

}  // namespace

// Point i moves to 25 - i with its sign reversed. The two bar entries trade places unnegated,
// since each holds only its own side's checkers. So flip(flip(b)) gives b back.
Board flip(const Board& board) {
    Board out;
    out[0] = board[25];
    out[25] = board[0];
    for (int i = 1; i <= 24; ++i) out[i] = negate(board[25 - i]);
    return out;
}

GameResult check_game_over(const Board& board) {
    const auto [player, opponent] = checker_totals(board);
    // The player has no checkers left, so the player has won. The result is 1 while the opponent
    // holds 14 or fewer checkers. With more it is a gammon (2), or a backgammon (3) if one of them
    // is on the bar or on points 1 to 6.
    if (player == 0 && opponent > 0) {
        if (opponent <= 14) return 1;
        return (board[OPPONENT_BAR] > 0 || opponent_on_any(board, 1, 6)) ? 3 : 2;
    }
    // Mirror case for an opponent win, with negative results and points 19 to 24 as the backgammon
    // zone.
    if (opponent == 0 && player > 0) {
        if (player <= 14) return -1;
        return (board[PLAYER_BAR] > 0 || player_on_any(board, 19, 24)) ? -3 : -2;
    }
    return 0;
}

// Contact is over when both bars are empty and the lowest opponent point is at or above the
// highest player point. For example, a highest player point of 12 with the lowest opponent point
// on 13 is a race, and on 10 it is not. With no player checkers highest_player stays 0, and any
// board passes.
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
    // Back checkers are those on the bar plus those on points 19 to 24.
    const int64_t player_back = board[PLAYER_BAR] + player_checkers(board, 19, 24);
    // Crashed: some checkers are still back, none are on the middle points 7 to 18, and the side
    // has no checker on its six point (6 for the player, 19 for the opponent).
    const bool player_crashed =
        player_back > 0 && !player_on_any(board, 7, 18) && board[6] <= 0;
    if (player_crashed) return true;

    const int64_t opponent_back = board[OPPONENT_BAR] + opponent_checkers(board, 1, 6);
    return opponent_back > 0 && !opponent_on_any(board, 7, 18) && board[19] >= 0;
}

int player_checkers_on_board(const Board& board) { return saturate(checker_totals(board).player); }

// A board holding more than CHECKERS_PER_SIDE player checkers gives a negative count here rather
// than an error.
int player_borne_off(const Board& board) { return saturate(CHECKERS_PER_SIDE - checker_totals(board).player); }

int opponent_borne_off(const Board& board) { return saturate(CHECKERS_PER_SIDE - checker_totals(board).opponent); }

bool is_playable(const Board& board) {
    if (board[OPPONENT_BAR] < 0 || board[PLAYER_BAR] < 0) return false;
    const auto [player, opponent] = checker_totals(board);
    return player >= 1 && player <= CHECKERS_PER_SIDE && opponent >= 1 && opponent <= CHECKERS_PER_SIDE;
}

namespace {

#ifdef __AVX2__
// Pip counts of a board whose entries all lie within +-4095 (every real
// board), where 32-bit sums cannot overflow: points eight at a time.
bool moderate_pip_counts(const Board& board, std::pair<int, int>& out) {
    const __m256i limit = _mm256_set1_epi32(4095);
    const __m256i zero = _mm256_setzero_si256();
    __m256i mine = zero, theirs = zero, outside = zero;
    // Three unaligned loads cover points 1-8, 9-16 and 17-24, and lane j of a load holds point
    // base + j.
    for (int base = 1; base <= 17; base += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(board.data() + base));
        const __m256i point = _mm256_add_epi32(_mm256_set1_epi32(base), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        // Flags any lane above 4095 or below -4095. Within that bound the largest sum is 4095 ×
        // (300 + 25) = 1330875, far inside 32 bits.
        outside = _mm256_or_si256(outside, _mm256_or_si256(_mm256_cmpgt_epi32(v, limit),
                                                           _mm256_cmpgt_epi32(_mm256_sub_epi32(zero, limit), v)));
        mine = _mm256_add_epi32(mine, _mm256_mullo_epi32(_mm256_max_epi32(v, zero), point));
        theirs = _mm256_add_epi32(theirs, _mm256_mullo_epi32(_mm256_max_epi32(_mm256_sub_epi32(zero, v), zero),
                                                             _mm256_sub_epi32(_mm256_set1_epi32(25), point)));
    }
    const int32_t bar = board[PLAYER_BAR], other_bar = board[OPPONENT_BAR];
    if (!_mm256_testz_si256(outside, outside) || bar < -4095 || bar > 4095 || other_bar < -4095 || other_bar > 4095)
        return false;
    // Horizontal add: the high 128 bits are folded onto the low, then two byte shifts fold the
    // four lanes to one.
    auto sum = [](__m256i v) {
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
        s = _mm_add_epi32(s, _mm_srli_si128(s, 8));
        s = _mm_add_epi32(s, _mm_srli_si128(s, 4));
        return _mm_cvtsi128_si32(s);
    };
    out = {25 * bar + sum(mine), 25 * other_bar + sum(theirs)};
    return true;
}
#endif

}  // namespace

std::pair<int, int> pip_counts(const Board& board) {
#ifdef __AVX2__
    std::pair<int, int> counts;
    if (moderate_pip_counts(board, counts)) return counts;
#endif
    // The player's checkers count i pips on point i and the opponent's count 25 - i, with 25 for a
    // bar checker. For example, two player checkers on 6 and one opponent checker on 20 give 12
    // and 5.
    int64_t player = 25 * int64_t(board[PLAYER_BAR]);
    int64_t opponent = 25 * int64_t(board[OPPONENT_BAR]);
    for (int i = 1; i <= 24; ++i) {
        player += board[i] > 0 ? i * int64_t(board[i]) : 0;
        opponent += board[i] < 0 ? (25 - i) * -int64_t(board[i]) : 0;
    }
    return {saturate(player), saturate(opponent)};
}

}  // namespace orvane
