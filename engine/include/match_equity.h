#pragma once
// Match winning chances (MWC) of the side on roll, read from the match equity
// tables, and the conversions between equities and MWCs.
//
// A score is given as the points each side still needs: away1 for the player
// (the side on roll), away2 for the opponent. Money play (both 0) is the
// callers' business. Counts above 25 are read as 25.

#include <array>
#include <cstdint>
#include "probs.h"

namespace orvane {

enum class CubeOwner : int32_t;  // defined in cube.h

inline constexpr int MET_SIZE = 25;

// [i][j]: MWC of a side needing i + 1 points against one needing j + 1,
// before the Crawford rule applies or in the Crawford game itself.
extern const float MET_PRE[MET_SIZE][MET_SIZE];
// [j]: MWC of the trailer needing j + 1 points after the Crawford game,
// against a leader needing 1.
extern const float MET_POST_CRAWFORD[MET_SIZE];

float get_met(int away1, int away2, bool post_crawford);

// MWC after the current game, worth `points`, is won by the player
// (player_wins) or by the opponent.
float get_met_after(int away1, int away2, int points, bool player_wins, bool is_crawford);
// The same for game values that may exceed 32 bits (cube levels times 6).
float get_met_after_wide(int64_t away1, int64_t away2, int64_t points, bool player_wins, bool is_crawford);

// MWC if the game is played out at the current cube.
float cubeless_mwc(const Probs& probs, int away1, int away2, int cube_value, bool is_crawford);

// Equity in units of the current cube <-> MWC.
float eq2mwc(float equity, int away1, int away2, int cube_value, bool is_crawford);
float mwc2eq(float mwc, int away1, int away2, int cube_value, bool is_crawford);

// Whether the player may double; the cube limit is the caller's test.
bool can_double_match(int away1, int away2, int cube_value, CubeOwner owner, bool is_crawford);

// MWC when the opponent passes a double of the current cube.
float dp_mwc(int away1, int away2, int cube_value, bool is_crawford);

}  // namespace orvane
