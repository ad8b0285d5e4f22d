/*
 * Classifies back games, in which a side holds two or more points in the other's home board while
 * behind in the race. Each private test reads the board from the player's side, and the public
 * functions also run it on flip(board) so that either side can qualify.
 * backgame_category_from_plans takes both game plans already classified, and backgame_category
 * classifies them first. massive_category answers only when neither containment nor snake does.
 */
#include "backgame.h"

#include <cstdint>

namespace orvane {

namespace {

// Counts the player's made points (two or more checkers) on points from..to, both ends included.
int player_made_points(const Board& b, int from, int to) {
    int n = 0;
    for (int i = from; i <= to; ++i) n += b[i] >= 2;
    return n;
}

// The player's pip count is larger than the opponent's.
bool player_behind(const Board& b) {
    const auto [p, o] = pip_counts(b);
    return p > o;
}

// Anchors are given by depth 1..6 in the home board they stand in.
int category_from_anchors(const bool (&anchor_at_depth)[7]) {
    // Iterating from depth 1 upward, deepest ends as the smallest depth with an anchor. Anchors at
    // depths 3 and 5 give count 2, deep 1, deepest 3: BACKGAME_DOUBLE. At 2 and 5, deepest is 2:
    // BACKGAME_MIDDLE. At 1 and 2, deep is 2: BACKGAME_DEEP.
    int count = 0, deep = 0, deepest = 0;
    for (int depth = 1; depth <= 6; ++depth) {
        if (!anchor_at_depth[depth]) continue;
        ++count;
        if (depth <= 3) ++deep;
        if (deepest == 0) deepest = depth;
    }
    if (count < 2) return BACKGAME_NONE;
    if (deep >= 2) return BACKGAME_DEEP;
    if (count == 2 && deepest >= 3) return BACKGAME_DOUBLE;
    return BACKGAME_MIDDLE;
}

// The opponent as escaper, the player as container.
bool containment_test(const Board& b) {
    if (opponent_borne_off(b) < 3) return false;
    // The player's farthest-back checker: 25 when on the bar, else the highest occupied point.
    // With no checker at all the test fails.
    int rearmost = 0;
    if (b[PLAYER_BAR] > 0) {
        rearmost = 25;
    } else {
        for (int i = 24; i >= 1 && rearmost == 0; --i)
            if (b[i] > 0) rearmost = i;
    }
    if (rearmost == 0) return false;
    // Opponent checkers behind it, capped at point 18, are stragglers. Rearmost at 20 counts the
    // opponent's bar and points 1..18; at 10 it counts the bar and 1..9. One to three pass.
    const int last = rearmost - 1 < 18 ? rearmost - 1 : 18;
    const int64_t stragglers = int64_t{b[OPPONENT_BAR]} + opponent_checkers(b, 1, last);
    return stragglers >= 1 && stragglers <= 3;
}

// The player as holder.
bool snake_test(const Board& b) {
    int run = 0, longest = 0;
    // Longest run of consecutive player-made points on 13..24.
    for (int i = 13; i <= 24; ++i) {
        run = b[i] >= 2 ? run + 1 : 0;
        if (run > longest) longest = run;
    }
    if (longest < 4) return false;
    if (!(b[OPPONENT_BAR] > 0 || opponent_checkers(b, 1, 6) > 0)) return false;
    return opponent_checkers(b, 19, 24) >= 10;
}

// The player as holder.
bool massive_test(const Board& b) {
    const int anchors = player_made_points(b, 19, 24);
    const int64_t back = player_checkers(b, 19, 24) + b[PLAYER_BAR];
    // Three anchors, or two backed by seven checkers on 19..24 and the bar.
    const bool qualifies = anchors >= 3 || (anchors == 2 && back >= 7);
    return qualifies && player_behind(b);
}

// The player as holder, the opponent as the other side.
int phase_with_player_holding(const Board& b) {
    const int64_t bar = b[OPPONENT_BAR];
    const int64_t back = opponent_checkers(b, 1, 6);
    const int64_t home = opponent_checkers(b, 19, 24);
    const int off = opponent_borne_off(b);
    // Any opponent checker on its bar or points 1..6 means containment, late once three are borne
    // off.
    if (bar + back >= 1) return off >= 3 ? PHASE_LATE_CONTAINMENT : PHASE_EARLY_CONTAINMENT;
    return (home >= 10 || off >= 1) ? PHASE_BEAR_IN : PHASE_WAITING;
}

bool holds_back_game(const Board& b) { return player_made_points(b, 19, 24) >= 2 && player_behind(b); }

}  // namespace

int backgame_category_from_plans(const Board& board, GamePlan own, GamePlan opponent) {
    bool anchor_at_depth[7] = {};
    if (own == ANCHORING && opponent == RACING) {
        // The holder must trail in pips: the player here, the opponent (p < o) in the next branch.
        if (!player_behind(board)) return BACKGAME_NONE;
        // Depth d is point 25 - d when the player holds (depth 1 is point 24), and point d when
        // the opponent holds.
        for (int depth = 1; depth <= 6; ++depth) anchor_at_depth[depth] = board[25 - depth] >= 2;
    } else if (own == RACING && opponent == ANCHORING) {
        const auto [p, o] = pip_counts(board);
        if (!(p < o)) return BACKGAME_NONE;
        for (int depth = 1; depth <= 6; ++depth) anchor_at_depth[depth] = board[depth] <= -2;
    } else {
        return BACKGAME_NONE;
    }
    return category_from_anchors(anchor_at_depth);
}

int backgame_category(const Board& board) {
    const GamePlan own = classify_game_plan(board);
    if (own == PURERACE) return BACKGAME_NONE;
    GamePlan opponent = classify_game_plan(flip(board));
    // Treating an opponent's pure race as racing lets an anchoring player still match the holder
    // pair.
    if (opponent == PURERACE) opponent = RACING;
    return backgame_category_from_plans(board, own, opponent);
}

bool containment_category(const Board& board) { return containment_test(board) || containment_test(flip(board)); }

bool snake_category(const Board& board) { return snake_test(board) || snake_test(flip(board)); }

bool massive_category(const Board& board) {
    if (containment_category(board) || snake_category(board)) return false;
    return massive_test(board) || massive_test(flip(board));
}

int backgame_phase(const Board& board) {
    // The player's side is tried first, so if both sides hold, the player's phase is returned.
    if (holds_back_game(board)) return phase_with_player_holding(board);
    const Board flipped = flip(board);
    if (holds_back_game(flipped)) return phase_with_player_holding(flipped);
    return PHASE_NONE;
}

}  // namespace orvane
