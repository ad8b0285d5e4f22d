/*
 * Sorts a board, seen by the side on roll, into one of five game plans, and names plans and plan
 * pairs. classify_game_plan first checks for a pure race. It then gathers the pip counts and
 * back-checker counts once into PlanInputs. Finally it hands the board to one of three rule
 * chains, chosen by whether the opponent has checkers back and whether the player leads the race.
 * Each chain returns at its first matching rule, so the order of the tests settles ties between
 * plans.
 */
#include "game_plan.h"

#include <cstdint>

namespace orvane {

namespace {

// The pure-race name comes first, then the own_opponent pairs with the player's plan varying
// slowest; game_plan_pair_name indexes this table directly.
constexpr std::array<const char*, GAME_PLAN_PAIR_COUNT> PAIR_NAMES = {
    "purerace",  "race_race", "race_att", "race_prim", "race_anch", "att_race",
    "att_att",   "att_prim",  "att_anch", "prim_race", "prim_att",  "prim_prim",
    "prim_anch", "anch_race", "anch_att", "anch_prim", "anch_anch",
};

bool player_holds(const Board& b, int point) { return b[point] >= 2; }
bool opponent_holds(const Board& b, int point) { return b[point] <= -2; }

bool opponent_blot_in(const Board& b, int from, int to) {
    for (int i = from; i <= to; ++i)
        if (b[i] == -1) return true;
    return false;
}

int player_points_held(const Board& b, int from, int to) {
    int n = 0;
    for (int i = from; i <= to; ++i) n += player_holds(b, i);
    return n;
}

// True as soon as three consecutive points in from..to are held; any unheld point resets the run
// to zero.
bool player_run_of_three(const Board& b, int from, int to) {
    int run = 0;
    for (int i = from; i <= to; ++i) {
        run = player_holds(b, i) ? run + 1 : 0;
        if (run >= 3) return true;
    }
    return false;
}

struct PlanInputs {
    int own_pips, other_pips;
    double x;          // relative pip difference, positive when the player is behind
    bool close_race;
    int64_t opponent_back;  // opponent checkers on its bar and on points 1..6
    int64_t player_back;    // player checkers on points 19..24 and its bar
    bool hit_target;    // an opponent blot on points 1..12 or a checker on its bar
};

PlanInputs plan_inputs(const Board& b) {
    PlanInputs in{};
    const auto [p, o] = pip_counts(b);
    in.own_pips = p;
    in.other_pips = o;
    const double total = double(p) + double(o);
    // Example: 130 pips against 110 gives 2*20/240 = 0.167, which is not a close race; 100 against
    // 120 gives -0.18, which counts as close.
    in.x = total > 0 ? 2.0 * (double(p) - double(o)) / total : 0.0;
    // With no pips on either side the ratio is undefined, so the race is taken as close.
    in.close_race = total <= 0 || in.x <= 0.1;
    in.opponent_back = b[OPPONENT_BAR] + opponent_checkers(b, 1, 6);
    in.player_back += player_checkers(b, 19, 24);
    in.player_back += b[PLAYER_BAR];
    in.hit_target = opponent_blot_in(b, 1, 12) || b[OPPONENT_BAR] > 0;
    return in;
}

// Contact remains but no opponent checker is back in the player's home board.
GamePlan plan_without_opponent_back(const Board& b, const PlanInputs& in) {
    if (in.own_pips < in.other_pips) return RACING;
    if (in.player_back >= 2) return ANCHORING;
    if (b[OPPONENT_BAR] <= 0 && !opponent_on_any(b, 1, 13) && player_borne_off(b) < opponent_borne_off(b))
        return ATTACKING;
    return RACING;
}

GamePlan plan_when_ahead(const Board& b, const PlanInputs& in) {
    if (player_checkers(b, 7, 12) < 4 && !player_on_any(b, 13, 24) && b[PLAYER_BAR] <= 0) return RACING;
    if (player_checkers(b, 1, 12) < 8) return RACING;
    int opponent_points = 0;
    for (int i = 1; i <= 6; ++i) opponent_points += opponent_holds(b, i);
    if (opponent_points >= 2) return RACING;
    if (b[OPPONENT_BAR] > 0) return ATTACKING;
    // The lowest opponent blot on points 1..6 decides alone: attacking when the player has a
    // checker on a higher point up to 6, racing otherwise.
    for (int k = 1; k <= 6; ++k) {
        if (b[k] == -1) return player_on_any(b, k + 1, 6) ? ATTACKING : RACING;
    }
    if (in.player_back >= 2) return ATTACKING;
    // k is 5 when the opponent has a checker there, else the highest of points 4..1 it occupies;
    // point 6 is never chosen. Example: opponent only on 3 and the player holding 6, 7 and 8 gives
    // PRIMING.
    int k = 0;
    if (b[5] < 0) {
        k = 5;
    } else {
        for (int i = 4; i >= 1 && k == 0; --i)
            if (b[i] < 0) k = i;
    }
    if (k == 0) return RACING;
    return player_run_of_three(b, k + 1, 11) ? PRIMING : RACING;
}

GamePlan plan_when_not_ahead(const Board& b, const PlanInputs& in) {
    if (!player_on_any(b, 13, 24) && b[PLAYER_BAR] <= 0 && opponent_borne_off(b) < player_borne_off(b)) return RACING;

    const int held_home = player_points_held(b, 1, 6);
    const bool holds_low = player_holds(b, 1) || player_holds(b, 2) || player_holds(b, 3);
    const bool covers_456 = b[4] > 0 && b[5] > 0 && b[6] > 0;
    // Holding a low point with a weak, gapped home board means attacking, unless the player trails
    // by more than the close-race margin.
    if (holds_low && held_home < 4 && !covers_456) {
        if (double(in.own_pips) + double(in.other_pips) < 1) return ATTACKING;
        if (in.x > 0.1) return in.player_back >= 2 ? ANCHORING : RACING;
        return ATTACKING;
    }

    const bool attack = in.hit_target && in.close_race;
    // An opponent point on 4, 5 or 6 rules out priming. Two or more back checkers anchor;
    // otherwise a hit target in a close race attacks, else the plan is racing.
    if (opponent_holds(b, 4) || opponent_holds(b, 5) || opponent_holds(b, 6)) {
        if (in.player_back >= 2) return ANCHORING;
        return attack ? ATTACKING : RACING;
    }

    int spread = 0, middle = 0;
    for (int i = 4; i <= 12; ++i) spread += b[i] > 0;
    for (int i = 5; i <= 8; ++i) middle += b[i] > 0;
    if (spread < 4 && middle < 3) {
        if (attack) return ATTACKING;
        if (in.player_back >= 2) return ANCHORING;
    }
    return PRIMING;
}

}  // namespace

GamePlan classify_game_plan(const Board& board) {
    if (is_race(board)) return PURERACE;
    const PlanInputs in = plan_inputs(board);
    // The opponent's back checkers are tested before the pip lead, so a board with none never
    // reaches the ahead or not-ahead chains.
    if (in.opponent_back <= 0) return plan_without_opponent_back(board, in);
    if (in.own_pips < in.other_pips) return plan_when_ahead(board, in);
    return plan_when_not_ahead(board, in);
}

const char* game_plan_name(GamePlan plan) {
    switch (plan) {
        case PURERACE: return "purerace";
        case RACING: return "racing";
        case ATTACKING: return "attacking";
        case PRIMING: return "priming";
        case ANCHORING: return "anchoring";
    }
    return "unknown";
}

const char* game_plan_pair_name(int i) { return i >= 0 && i < GAME_PLAN_PAIR_COUNT ? PAIR_NAMES[i] : "unknown"; }

const std::array<const char*, GAME_PLAN_PAIR_COUNT>& game_plan_pair_names() { return PAIR_NAMES; }

}  // namespace orvane
