#pragma once
// Janowski's cubeless-to-cubeful conversion and the 1-ply cube decision, for
// money play (equities per unit of the current cube) and match play (MWCs of
// the side on roll, turned into equities with mwc2eq).

#include <cstdint>
#include <utility>

#include "board.h"
#include "match_equity.h"

namespace orvane {

enum class CubeOwner : int32_t { CENTERED = 0, PLAYER = 1, OPPONENT = 2 };

struct CubeInfo {
    int32_t cube_value = 1;  // below 1 marks an impossible state inside the cubeful searches
    CubeOwner owner = CubeOwner::CENTERED;
    int32_t away1 = 0;  // points the player still needs; both 0: money play
    int32_t away2 = 0;  // points the opponent still needs
    bool is_crawford = false;
    float cube_x = -1.0f;  // cube-life override; negative: computed by cube_efficiency
    bool jacoby = false;
    bool beaver = false;
    int32_t max_cube_value = 0;  // at or below 0: no limit; reached: the cube is dead
};

// Equities in units of the current cube, from the player's view.
struct CubeDecision {
    float equity_nd = 0.0f;
    float equity_dt = 0.0f;
    float equity_dp = 0.0f;
    bool should_double = false;
    bool should_take = false;
    float optimal_equity = 0.0f;
    bool is_beaver = false;
};

// 2 x win - 1 + win gammon - lose gammon + win backgammon - lose backgammon,
// in single precision, left to right.
float single_cubeless_equity(const Probs& probs);

bool cube_limit_reached(const CubeInfo& cube);

// Refuses, with std::invalid_argument, a cube value that no decision can be
// asked about: below 1 ("cube_value must be at least 1"), or too large for
// its double/take state to hold the doubled value ("cube_value too large to
// double").
void require_doublable_cube_value(int32_t cube_value);

// Average value of a won game (W) and of a lost game (L), both at least 1.
void compute_WL(const Probs& probs, float& W, float& L);

// Live-cube money equity at winning chance p.
float money_live(float W, float L, float p, CubeOwner owner, bool jacoby);

float cl2cf_money(const Probs& probs, CubeOwner owner, float cube_x, bool jacoby_active);
float cl2cf_money(const Probs& probs, CubeOwner owner, float cube_x);

// Live-cube cash points of both sides in match play, each as that side's own
// winning chance. rG/rBG: shares of a side's wins that are gammons only and
// backgammons (0 the player, 1 the opponent). Throws std::invalid_argument for
// a cube value below 1 or away counts whose cube levels need more than 16
// slots.
void get_match_points(int away1, int away2, int cube_value, bool is_crawford, float rG0, float rBG0,
                      float rG1, float rBG1, float& cp0, float& cp1);

// Cubeful MWC of the player.
float cl2cf_match(const Probs& probs, const CubeInfo& cube, float cube_x);

// Cubeful equity, money or match.
float cl2cf(const Probs& probs, const CubeInfo& cube, float cube_x);

// Janowski's cube-life index x.
float cube_efficiency(const Probs& probs, bool is_race, int pips1, int pips2);

CubeDecision cube_decision_1ply(const Probs& probs, const CubeInfo& cube, float cube_x);
// x from cube.cube_x when it is 0 or more, else from cube_efficiency with the
// board's pip counts.
CubeDecision cube_decision_1ply(const Probs& probs, const CubeInfo& cube, const Board& board,
                                bool is_race);

}  // namespace orvane
