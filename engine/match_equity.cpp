/*
 * Converts cubeless outcome probabilities and equities into match winning chances and back,
 * reading tables indexed by the points each side still needs. Every public function goes through
 * met_at, which treats a side at zero or less as having won, clamps longer counts to the table
 * edge and switches to the post-Crawford table once either side is one away.
 */
#include "match_equity.h"

#include <algorithm>

#include "cube.h"

namespace orvane {

// Entry k is the chance of the side k+1 away against a side one away after the Crawford game;
// entry 0 is both one away, hence 0.5.
const float MET_POST_CRAWFORD[MET_SIZE] = {
    0.50000f, 0.48803f, 0.32264f, 0.31002f, 0.19012f, 0.18072f, 0.11559f, 0.10906f, 0.06953f,
    0.06516f, 0.04207f, 0.03906f, 0.02537f, 0.02343f, 0.01530f, 0.01405f, 0.00924f,
    0.00842f, 0.00556f, 0.00505f, 0.00336f, 0.00303f, 0.00203f, 0.00182f, 0.00123f};

namespace {

// Away counts are widened to 64 bits so that a count minus a large game value
// cannot overflow; every result still indexes the tables in range.
float met_at(int64_t away1, int64_t away2, bool post_crawford) {
    // Checked before the opponent, so both counts at or below zero still give 1.
    if (away1 <= 0) return 1.0f;
    if (away2 <= 0) return 0.0f;
    const int64_t a = std::min<int64_t>(away1, MET_SIZE);
    const int64_t b = std::min<int64_t>(away2, MET_SIZE);
    if (post_crawford) {
        // The table is from the side that is not one away, so a player one away gets the
        // complement of the opponent's entry.
        if (away1 == 1) return 1.0f - MET_POST_CRAWFORD[b - 1];
        if (away2 == 1) return MET_POST_CRAWFORD[a - 1];
    }
    return MET_PRE[a - 1][b - 1];
}

}  // namespace

float get_met_after_wide(int64_t away1, int64_t away2, int64_t points, bool player_wins, bool is_crawford) {
    // Judged from the counts before the points are taken, so a win that only now leaves a side one
    // away still reads the pre-Crawford table.
    const bool post_crawford = is_crawford || away1 == 1 || away2 == 1;
    if (player_wins) return met_at(away1 - points, away2, post_crawford);
    return met_at(away1, away2 - points, post_crawford);
}

float get_met(int away1, int away2, bool post_crawford) { return met_at(away1, away2, post_crawford); }

float get_met_after(int away1, int away2, int points, bool player_wins, bool is_crawford) {
    return get_met_after_wide(away1, away2, points, player_wins, is_crawford);
}

float cubeless_mwc(const Probs& p, int away1, int away2, int cube_value, bool is_crawford) {
    const int64_t c = cube_value;
    // W1..W3 are the chances after winning a single, gammon or backgammon at this cube, and L1..L3
    // after losing one.
    const float W1 = get_met_after_wide(away1, away2, c, true, is_crawford);
    const float W2 = get_met_after_wide(away1, away2, 2 * c, true, is_crawford);
    const float W3 = get_met_after_wide(away1, away2, 3 * c, true, is_crawford);
    const float L1 = get_met_after_wide(away1, away2, c, false, is_crawford);
    const float L2 = get_met_after_wide(away1, away2, 2 * c, false, is_crawford);
    const float L3 = get_met_after_wide(away1, away2, 3 * c, false, is_crawford);
    // Each difference is the chance of exactly that result, e.g. p[0] - p[1] is a plain win; 1 -
    // p[0] is losing at all.
    return (p[0] - p[1]) * W1 + (p[1] - p[2]) * W2 + p[2] * W3 + (1.0f - p[0] - p[3]) * L1 +
           (p[3] - p[4]) * L2 + p[4] * L3;
}

float eq2mwc(float equity, int away1, int away2, int cube_value, bool is_crawford) {
    const float W = get_met_after_wide(away1, away2, cube_value, true, is_crawford);
    const float L = get_met_after_wide(away1, away2, cube_value, false, is_crawford);
    // Linear in equity: -1 gives L, +1 gives W, 0 their midpoint.
    return ((W - L) * equity + (W + L)) * 0.5f;
}

float mwc2eq(float mwc, int away1, int away2, int cube_value, bool is_crawford) {
    const float W = get_met_after_wide(away1, away2, cube_value, true, is_crawford);
    const float L = get_met_after_wide(away1, away2, cube_value, false, is_crawford);
    // When W and L coincide the inverse is undefined, so 0 is returned.
    if (W - L < 1e-10f) return 0.0f;
    return (2.0f * mwc - (W + L)) / (W - L);
}

bool can_double_match(int away1, int /*away2*/, int cube_value, CubeOwner owner, bool is_crawford) {
    // Also refused when the current cube already wins the player the match.
    if (is_crawford || away1 <= cube_value || away1 == 1) return false;
    return owner == CubeOwner::CENTERED || owner == CubeOwner::PLAYER;
}

float dp_mwc(int away1, int away2, int cube_value, bool is_crawford) {
    return get_met_after_wide(away1, away2, cube_value, true, is_crawford);
}

}  // namespace orvane
