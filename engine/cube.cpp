/*
 * Converts cubeless outcome probabilities into cube-aware values and one-ply double/take
 * decisions, for money and for match play. The probabilities are p[0] wins, p[1] gammon-or-better
 * wins, p[2] backgammon wins, and p[3] and p[4] the same for losses. For money, compute_WL and
 * money_live give Janowski's live-cube equity, which is blended with the dead-cube value by the
 * cube life x. For a match, get_match_points builds both sides' cash points from the highest
 * useful cube down, and cl2cf_match interpolates between them in match-winning chances.
 * money_decision and match_decision then compare no double, double/take and double/pass.
 */
#include "cube.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace orvane {

namespace {

// Each side keeps one cash point per cube level, from the highest useful one
// down to the current cube.
constexpr int MAX_CUBE_LEVELS = 16;

// Below this win chance, the per-win gammon averages are not divided by p[0].
constexpr float WIN_EPS = 1e-7f;
// Above this win chance, the per-loss averages are not divided by 1 - p[0].
constexpr float WIN_CERTAIN = 0.9999999f;  // 0.99999988 in single precision
constexpr float TINY = 1e-10f;

float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// Live-cube MWC with the player owning the cube.
float owned_live(float p, float C, float W1, float win_mwc, float lose_mwc) {
    // Linear from lose_mwc at p = 0 to W1 at the cash point C, then on to win_mwc at p = 1. A C of
    // zero or one takes the end value instead of dividing by zero.
    if (p <= C) return C <= TINY ? lose_mwc : lose_mwc + (W1 - lose_mwc) * p / C;
    return C >= 1.0f ? win_mwc : W1 + (win_mwc - W1) * (p - C) / (1.0f - C);
}

// Live-cube MWC with the opponent owning the cube; T = 1 - cp1.
float opponent_live(float p, float T, float cp1, float L1, float win_mwc, float lose_mwc) {
    // Linear from lose_mwc to L1 at the take point T, then to win_mwc; the degenerate ends are
    // handled as in owned_live.
    if (p <= T) return cp1 >= 1.0f ? lose_mwc : lose_mwc + (L1 - lose_mwc) * p / T;
    return cp1 <= TINY ? win_mwc : L1 + (win_mwc - L1) * (p - T) / cp1;
}

}  // namespace

float single_cubeless_equity(const Probs& p) {
    // Wins minus losses, with gammons and backgammons counted extra. For example, p = {0.6, 0.2,
    // 0, 0.1, 0} gives 0.2 + 0.2 - 0.1 = 0.3.
    return 2.0f * p[0] - 1.0f + p[1] - p[3] + p[2] - p[4];
}

bool cube_limit_reached(const CubeInfo& cube) {
    // A max_cube_value of zero or below means the cube has no limit.
    return cube.max_cube_value > 0 && cube.cube_value >= cube.max_cube_value;
}

void require_doublable_cube_value(int32_t cube_value) {
    if (cube_value < 1) throw std::invalid_argument("cube_value must be at least 1");
    if (cube_value > std::numeric_limits<int32_t>::max() / 2)
        throw std::invalid_argument("cube_value too large to double");
}

// W and L are the average points won per win and lost per loss. For example, p0 = 0.6, p1 = 0.15,
// p2 = 0.03 gives W = 1 + 0.18 / 0.6 = 1.3. Each value stays 1 when its denominator is too small.
void compute_WL(const Probs& p, float& W, float& L) {
    W = p[0] > WIN_EPS ? 1.0f + (p[1] + p[2]) / p[0] : 1.0f;
    L = p[0] < WIN_CERTAIN ? 1.0f + (p[3] + p[4]) / (1.0f - p[0]) : 1.0f;
}

float money_live(float W, float L, float p, CubeOwner owner, bool jacoby) {
    // TP is the take point and CP the cash point of the live cube; with W = L = 1 they are 0.2 and
    // 0.8.
    const float TP = (L - 0.5f) / (W + L + 0.5f);
    const float CP = (L + 1.0f) / (W + L + 0.5f);
    switch (owner) {
        case CubeOwner::PLAYER:
            if (p < CP) return -L + (L + 1.0f) * p / CP;
            return 1.0f + (W - 1.0f) * (p - CP) / (1.0f - CP);
        case CubeOwner::OPPONENT:
            if (p < TP) return -L + (L - 1.0f) * p / TP;
            return -1.0f + (W + 1.0f) * (p - TP) / (1.0f - TP);
        case CubeOwner::CENTERED:
            if (p < TP) return jacoby ? -1.0f : -L + (L - 1.0f) * p / TP;
            // Between TP and CP the centred line climbs from -1 to 1. With W = L = 1 the slope is
            // (4/3)(2.5) = 10/3, and over the width 0.6 it rises by 2. Under Jacoby the pieces
            // outside that band are flat at -1 and 1.
            if (p < CP) return -1.0f + (4.0f / 3.0f) * (W + L + 0.5f) * (p - TP);
            return jacoby ? 1.0f : 1.0f + (W - 1.0f) * (p - CP) / (1.0f - CP);
    }
    return 0.0f;
}

float cl2cf_money(const Probs& probs, CubeOwner owner, float cube_x, bool jacoby_active) {
    float W, L;
    compute_WL(probs, W, L);
    // Gammons do not count while the cube is centred under the Jacoby rule.
    const float dead = jacoby_active ? 2.0f * probs[0] - 1.0f : single_cubeless_equity(probs);
    const float live = money_live(W, L, probs[0], owner, jacoby_active);
    // x = 1 gives the fully live cube and x = 0 the cubeless value.
    return cube_x * live + (1.0f - cube_x) * dead;
}

float cl2cf_money(const Probs& probs, CubeOwner owner, float cube_x) {
    return cl2cf_money(probs, owner, cube_x, false);
}

void get_match_points(int away1, int away2, int cube_value, bool is_crawford, float rG0, float rBG0,
                      float rG1, float rBG1, float& cp0, float& cp1) {
    if (cube_value < 1) throw std::invalid_argument("get_match_points: cube_value must be at least 1");
    const int64_t c = cube_value;
    const int64_t M1 = int64_t{away1} - 1;
    const int64_t M2 = int64_t{away2} - 1;
    const int64_t M = std::min(M1, M2);
    // top ends as the lowest level whose doubled cube exceeds M. For example, c = 1 with away
    // counts 5 and 7 gives M = 4 and top = 2 (cubes 4, 2, 1). The guard keeps top at 15 or below,
    // so cash never overflows.
    if (M >= (c << MAX_CUBE_LEVELS))
        throw std::invalid_argument("get_match_points: away counts too large for 16 cube levels");
    int top = 0;
    if (M >= 2 * c)
        while ((c << (top + 1)) <= M) ++top;

    const int64_t away[2] = {away1, away2};
    const int64_t margin[2] = {M1, M2};
    const float gammon[2] = {rG0, rG1};
    const float backgammon[2] = {rBG0, rBG1};
    float cash[2][MAX_CUBE_LEVELS];

    // The walk goes from the top down because each live level reads the other side's cash point
    // one level higher. Only level top is dead, so that read is always filled by an earlier pass.
    for (int level = top; level >= 0; --level) {
        const int64_t C = c << level;
        for (int i = 0; i < 2; ++i) {
            const int o = 1 - i;
            // MWCs from side i's own view after it wins or loses `points`.
            const auto wins = [&](int64_t points) {
                return get_met_after_wide(away[i], away[o], points, true, is_crawford);
            };
            const auto loses = [&](int64_t points) {
                return get_met_after_wide(away[i], away[o], points, false, is_crawford);
            };
            const float gi = gammon[i], bi = backgammon[i], si = 1.0f - gi - bi;
            const float go = gammon[o], bo = backgammon[o], so = 1.0f - go - bo;
            const float DP = wins(C);
            if (2 * C > M) {
                // Dead level: a side that needs at most 2C against a side that
                // needs more is doubled to 2C.
                const int64_t d = (2 * C > margin[i] && 2 * C <= margin[o]) ? 2 * C : C;
                // DTW and DTL are side i's match chances after a take at cube d, when won or lost,
                // weighted by single, gammon and backgammon shares. The cash point is where that
                // take is worth the same as a pass, DP.
                const float DTW = si * wins(2 * d) + gi * wins(4 * d) + bi * wins(6 * d);
                const float DTL = so * loses(2 * d) + go * loses(4 * d) + bo * loses(6 * d);
                cash[i][level] = std::fabs(DTL - DTW) < TINY ? 0.5f : clamp01((DTL - DP) / (DTL - DTW));
            } else {
                const float RDP = loses(2 * C);
                const float DTW = si * wins(2 * C) + gi * wins(4 * C) + bi * wins(6 * C);
                const float other = cash[o][level + 1];
                // A live level scales side i's point by the other side's cash point at the next
                // cube. The result is clamped to [0, 1], and near-equal ends give 0.5.
                cash[i][level] =
                    std::fabs(RDP - DTW) < TINY ? 0.5f : clamp01(1.0f - other * (DP - DTW) / (RDP - DTW));
            }
        }
    }
    cp0 = cash[0][0];
    cp1 = cash[1][0];
}

float cl2cf_match(const Probs& p, const CubeInfo& s, float x) {
    const int a1 = s.away1, a2 = s.away2, cube = s.cube_value;
    const bool crawford = s.is_crawford;
    const float D = cubeless_mwc(p, a1, a2, cube, crawford);

    enum class Formula { Dead, Owned, Opponent, Centred, Zero };
    Formula formula = Formula::Dead;
    // The cube counts as dead at its limit, in the Crawford game, and when the side that could use
    // it needs no more than the cube value.
    if (cube_limit_reached(s)) {
        formula = Formula::Dead;
    } else if (a1 == 0 && a2 == 0) {
        switch (s.owner) {
            case CubeOwner::PLAYER: formula = Formula::Owned; break;
            case CubeOwner::OPPONENT: formula = Formula::Opponent; break;
            case CubeOwner::CENTERED: formula = Formula::Centred; break;
            default: formula = Formula::Zero; break;  // not a cube owner
        }
    } else if (crawford) {
        formula = Formula::Dead;
    } else if (s.owner == CubeOwner::PLAYER) {
        if (a1 > cube) formula = Formula::Owned;
    } else if (s.owner == CubeOwner::CENTERED) {
        if (a1 > cube || a2 > cube) formula = Formula::Centred;
    } else if (s.owner == CubeOwner::OPPONENT) {
        if (a2 > cube) formula = Formula::Opponent;
    }
    if (formula == Formula::Dead) return D;
    if (formula == Formula::Zero) return 0.0f;

    // gW and bW are the shares of wins that are exactly gammons and that are backgammons. For
    // example, p0 = 0.5, p1 = 0.1, p2 = 0.02 gives gW = 0.16, bW = 0.04 and sW = 0.8.
    float gW = 0.0f, bW = 0.0f;
    if (p[0] > WIN_EPS) {
        gW = (p[1] - p[2]) / p[0];
        bW = p[2] / p[0];
    }
    const float sW = 1.0f - gW - bW;
    float gL = 0.0f, bL = 0.0f, sL = 1.0f;
    if (p[0] < WIN_CERTAIN) {
        gL = (p[3] - p[4]) / (1.0f - p[0]);
        bL = p[4] / (1.0f - p[0]);
        // gL + bL equals p[3] / (1 - p[0]), so the single share is the rest.
        sL = 1.0f - p[3] / (1.0f - p[0]);
    }

    const int64_t c = cube;
    // Match chances after winning or losing one, two or three times the cube; win_mwc and lose_mwc
    // average them over the win and loss types.
    const float W1 = get_met_after_wide(a1, a2, c, true, crawford);
    const float W2 = get_met_after_wide(a1, a2, 2 * c, true, crawford);
    const float W3 = get_met_after_wide(a1, a2, 3 * c, true, crawford);
    const float L1 = get_met_after_wide(a1, a2, c, false, crawford);
    const float L2 = get_met_after_wide(a1, a2, 2 * c, false, crawford);
    const float L3 = get_met_after_wide(a1, a2, 3 * c, false, crawford);
    const float win_mwc = sW * W1 + gW * W2 + bW * W3;
    const float lose_mwc = sL * L1 + gL * L2 + bL * L3;

    float cp0, cp1;
    get_match_points(a1, a2, cube, crawford, gW, bW, gL, bL, cp0, cp1);
    // T is the player's take point, the opponent's cash point seen from the other side; C is the
    // player's cash point.
    const float T = 1.0f - cp1;
    const float C = cp0;
    const float q = p[0];

    float live = 0.0f;
    switch (formula) {
        case Formula::Owned: live = owned_live(q, C, W1, win_mwc, lose_mwc); break;
        case Formula::Opponent: live = opponent_live(q, T, cp1, L1, win_mwc, lose_mwc); break;
        case Formula::Centred:
            if (q <= T) live = opponent_live(q, T, cp1, L1, win_mwc, lose_mwc);
            else if (q < C) live = C - T <= TINY ? L1 : L1 + (W1 - L1) * (q - T) / (C - T);
            else live = owned_live(q, C, W1, win_mwc, lose_mwc);
            break;
        default: break;
    }
    return x * live + (1.0f - x) * D;
}

float cl2cf(const Probs& probs, const CubeInfo& s, float cube_x) {
    const bool money = s.away1 == 0 && s.away2 == 0;
    // With the cube at its limit only the cubeless value remains. Match results leave match
    // chances through mwc2eq.
    if (cube_limit_reached(s)) {
        if (money) return single_cubeless_equity(probs);
        const float mwc = cubeless_mwc(probs, s.away1, s.away2, s.cube_value, s.is_crawford);
        return mwc2eq(mwc, s.away1, s.away2, s.cube_value, s.is_crawford);
    }
    if (money) return cl2cf_money(probs, s.owner, cube_x, s.jacoby && s.owner == CubeOwner::CENTERED);
    return mwc2eq(cl2cf_match(probs, s, cube_x), s.away1, s.away2, s.cube_value, s.is_crawford);
}

float cube_efficiency(const Probs& /*probs*/, bool is_race, int pips1, int pips2) {
    // Outside a race the efficiency is 0.68. In a race it is 0.6 up to a total of 80 pips, then
    // rises by 0.000625 per pip: 150 pips give 0.64375, and the cap of 0.7 is reached at 240. The
    // probabilities are not read.
    if (!is_race) return 0.68f;
    const float S = static_cast<float>(int64_t{pips1} + pips2);
    if (S < 80.00002f) return 0.6f;
    return std::min(std::fma(0.000625f, S, 0.55f), 0.7f);
}

namespace {

CubeDecision money_decision(const Probs& probs, const CubeInfo& s, float x) {
    CubeDecision d;
    d.equity_dp = 1.0f;
    d.is_beaver = false;
    if (cube_limit_reached(s)) {
        d.equity_nd = d.equity_dt = d.optimal_equity = single_cubeless_equity(probs);
        d.should_double = false;
        d.should_take = true;
        return d;
    }
    const float nd = cl2cf_money(probs, s.owner, x, s.jacoby && s.owner == CubeOwner::CENTERED);
    // After a take the opponent owns a cube twice the size, so the single-cube value is doubled. A
    // beaver on a negative value doubles it again.
    float dt = 2.0f * cl2cf_money(probs, CubeOwner::OPPONENT, x, false);
    if (s.beaver && dt < 0.0f) {
        dt *= 2.0f;
        d.is_beaver = true;
    }
    d.equity_nd = nd;
    d.equity_dt = dt;
    // Only a centred cube or one the player owns can be turned.
    if (s.owner != CubeOwner::CENTERED && s.owner != CubeOwner::PLAYER) {
        d.should_double = false;
        d.should_take = true;
        d.optimal_equity = nd;
        return d;
    }
    // The opponent would pass rather than take at more than 1, so the double is worth at most 1.
    const float dt_capped = std::min(dt, 1.0f);
    d.should_double = dt_capped > nd;
    d.should_take = dt <= 1.0f;
    d.optimal_equity = std::max(nd, dt_capped);
    return d;
}

CubeDecision match_decision(const Probs& probs, const CubeInfo& s, float x) {
    const int a1 = s.away1, a2 = s.away2, cube = s.cube_value;
    const bool crawford = s.is_crawford;
    CubeDecision d;
    d.is_beaver = false;
    if (cube_limit_reached(s)) {
        d.equity_nd = d.equity_dt = d.optimal_equity =
            mwc2eq(cubeless_mwc(probs, a1, a2, cube, crawford), a1, a2, cube, crawford);
        d.equity_dp = mwc2eq(dp_mwc(a1, a2, cube, crawford), a1, a2, cube, crawford);
        d.should_double = false;
        d.should_take = true;
        return d;
    }
    if (cube > std::numeric_limits<int32_t>::max() / 2)
        throw std::invalid_argument("cube_decision_1ply: cube_value too large to double");

    CubeInfo doubled;
    doubled.cube_value = 2 * cube;
    doubled.owner = CubeOwner::OPPONENT;
    doubled.away1 = a1;
    doubled.away2 = a2;
    doubled.is_crawford = crawford;

    // The doubled state differs from s only in its cube value and its opponent owner.
    const float dp_m = dp_mwc(a1, a2, cube, crawford);
    const float nd_m = cl2cf_match(probs, s, x);
    const float dt_m = cl2cf_match(probs, doubled, x);
    d.equity_nd = mwc2eq(nd_m, a1, a2, cube, crawford);
    d.equity_dt = mwc2eq(dt_m, a1, a2, cube, crawford);
    d.equity_dp = mwc2eq(dp_m, a1, a2, cube, crawford);

    if (!can_double_match(a1, a2, cube, s.owner, crawford)) {
        d.should_double = false;
        d.should_take = true;
        d.optimal_equity = d.equity_nd;
        return d;
    }
    // Values are the player's match chances, so the opponent takes whenever taking leaves the
    // player no more than a pass would.
    d.should_take = dt_m <= dp_m;
    // After the Crawford game the trailer loses nothing by doubling at once.
    d.should_double = a2 == 1 || std::min(dt_m, dp_m) > nd_m;
    d.optimal_equity = d.should_double ? std::min(d.equity_dt, d.equity_dp) : d.equity_nd;
    return d;
}

}  // namespace

CubeDecision cube_decision_1ply(const Probs& probs, const CubeInfo& cube, float cube_x) {
    if (cube.away1 == 0 && cube.away2 == 0) return money_decision(probs, cube, cube_x);
    return match_decision(probs, cube, cube_x);
}

CubeDecision cube_decision_1ply(const Probs& probs, const CubeInfo& cube, const Board& board, bool is_race) {
    float x = cube.cube_x;
    // The negated test catches both negative and NaN cube lives and sends them to the pip-based
    // estimate.
    if (!(x >= 0.0f)) {
        const auto [pips1, pips2] = pip_counts(board);
        x = cube_efficiency(probs, is_race, pips1, pips2);
    }
    return cube_decision_1ply(probs, cube, x);
}

}  // namespace orvane
