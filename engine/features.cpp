#include "position_features.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>

#include "features_detail.h"

namespace orvane {

namespace {

// ---------------------------------------------------------------- escape tables

constexpr int ESCAPE_MASKS = 4096;

// Zero until init_escape_tables() runs, constant afterwards.
std::array<int32_t, ESCAPE_MASKS> escape_table{};
std::array<int32_t, ESCAPE_MASKS> escape1_table{};
std::once_flag escape_tables_once;

bool bit_set(int mask, int bit) { return (mask >> bit) & 1; }

// Two-dice moves only: the landing point (distance a + b + 2) must be free and
// at least one of the two intermediate points too. min_sum keeps the pairs
// whose landing point lies beyond the first made point.
int escape_count(int mask, int min_sum) {
    int count = 0;
    for (int a = 0; a <= 5; ++a) {
        for (int b = 0; b <= a; ++b) {
            if (a + b < min_sum) continue;
            if (bit_set(mask, a + b + 1)) continue;
            if (bit_set(mask, a) && bit_set(mask, b)) continue;
            count += (a == b) ? 1 : 2;
        }
    }
    return count;
}

void build_escape_tables() {
    for (int mask = 0; mask < ESCAPE_MASKS; ++mask) {
        escape_table[mask] = escape_count(mask, 0);
        escape1_table[mask] = mask == 0 ? 0 : escape_count(mask, std::countr_zero(unsigned(mask)));
    }
}

// Built while the library is loaded, before any thread of the program can
// encode a board; nothing else in the library encodes during static start-up.
const bool escape_tables_built_at_load = (init_escape_tables(), true);

int escape_mask(const SideView& view, int n) {
    if (n <= 0 || n >= 36) return 0;
    const int bits = std::min(n, 12);
    int mask = 0;
    for (int i = 0; i < bits; ++i) {
        const int index = 24 - n + i;  // at most 23: the bar never counts
        if (index >= 0 && view[index] >= 2) mask |= 1 << i;
    }
    return mask;
}

// ------------------------------------------------------------- board helpers

bool open_point(const Board& b, int point) { return b[point] >= -1; }
bool opponent_made(const Board& b, int point) { return b[point] <= -2; }
bool opponent_blot(const Board& b, int point) { return b[point] == -1; }
int player_count(const Board& b, int point) { return b[point] > 0 ? b[point] : 0; }
// Negating INT32_MIN would overflow; no real count comes near it.
int opponent_count(const Board& b, int point) {
    return b[point] >= 0 ? 0 : (b[point] == INT32_MIN ? INT32_MAX : -b[point]);
}

int player_made_points(const Board& b, int from, int to) {
    int n = 0;
    for (int i = from; i <= to; ++i) n += b[i] >= 2;
    return n;
}

int opponent_made_points(const Board& b, int from, int to) {
    int n = 0;
    for (int i = from; i <= to; ++i) n += b[i] <= -2;
    return n;
}

// Sums of counts and pips run in 64 bits and saturate on the way out: a corrupt
// board with huge counts gets a large value, never an overflow.

int saturate(int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Dice outcomes as a 36-bit set of ordered pairs (die1 - 1) * 6 + (die2 - 1).
uint64_t dice_bit(int d1, int d2) { return uint64_t{1} << ((d1 - 1) * 6 + (d2 - 1)); }
uint64_t both_orders(int d1, int d2) { return dice_bit(d1, d2) | dice_bit(d2, d1); }

// --------------------------------------------------------------- pip loss

struct HitPattern {
    bool all_intermediates;  // every intermediate point must be open
    int8_t intermediates[3];
    int8_t dice;
    int8_t pips;
};

constexpr HitPattern HIT_PATTERNS[39] = {
    {true, {0, 0, 0}, 1, 1},    {true, {0, 0, 0}, 1, 2},    {true, {1, 0, 0}, 2, 2},
    {true, {0, 0, 0}, 1, 3},    {false, {1, 2, 0}, 2, 3},   {true, {1, 2, 0}, 3, 3},
    {true, {0, 0, 0}, 1, 4},    {false, {1, 3, 0}, 2, 4},   {true, {2, 0, 0}, 2, 4},
    {true, {1, 2, 3}, 4, 4},    {true, {0, 0, 0}, 1, 5},    {false, {1, 4, 0}, 2, 5},
    {false, {2, 3, 0}, 2, 5},   {true, {0, 0, 0}, 1, 6},    {false, {1, 5, 0}, 2, 6},
    {false, {2, 4, 0}, 2, 6},   {true, {3, 0, 0}, 2, 6},    {true, {2, 4, 0}, 3, 6},
    {false, {1, 6, 0}, 2, 7},   {false, {2, 5, 0}, 2, 7},   {false, {3, 4, 0}, 2, 7},
    {false, {2, 6, 0}, 2, 8},   {false, {3, 5, 0}, 2, 8},   {true, {4, 0, 0}, 2, 8},
    {true, {2, 4, 6}, 4, 8},    {false, {3, 6, 0}, 2, 9},   {false, {4, 5, 0}, 2, 9},
    {true, {3, 6, 0}, 3, 9},    {false, {4, 6, 0}, 2, 10},  {true, {5, 0, 0}, 2, 10},
    {false, {5, 6, 0}, 2, 11},  {true, {6, 0, 0}, 2, 12},   {true, {4, 8, 0}, 3, 12},
    {true, {3, 6, 9}, 4, 12},   {true, {5, 10, 0}, 3, 15},  {true, {4, 8, 12}, 4, 16},
    {true, {6, 12, 0}, 3, 18},  {true, {5, 10, 15}, 4, 20}, {true, {6, 12, 18}, 4, 24},
};

// Patterns covering each distance 0..24, -1 terminated.
constexpr int8_t PATTERNS_BY_DISTANCE[25][6] = {
    {-1},                    // 0
    {0, -1},                 // 1
    {1, 2, -1},              // 2
    {3, 4, 5, -1},           // 3
    {6, 7, 8, 9, -1},        // 4
    {10, 11, 12, -1},        // 5
    {13, 14, 15, 16, 17, -1},// 6
    {18, 19, 20, -1},        // 7
    {21, 22, 23, 24, -1},    // 8
    {25, 26, 27, -1},        // 9
    {28, 29, -1},            // 10
    {30, -1},                // 11
    {31, 32, 33, -1},        // 12
    {-1},                    // 13
    {-1},                    // 14
    {34, -1},                // 15
    {35, -1},                // 16
    {-1},                    // 17
    {36, -1},                // 18
    {-1},                    // 19
    {37, -1},                // 20
    {-1},                    // 21
    {-1},                    // 22
    {-1},                    // 23
    {38, -1},                // 24
};

struct RollPatterns {
    bool is_double;
    int8_t patterns[4];  // -1 when unused
};

constexpr RollPatterns ROLL_PATTERNS[21] = {
    {true, {0, 2, 5, 9}},      {false, {0, 1, 4, -1}},    {true, {1, 8, 17, 24}},
    {false, {0, 3, 7, -1}},    {false, {1, 3, 12, -1}},   {true, {3, 16, 27, 33}},
    {false, {0, 6, 11, -1}},   {false, {1, 6, 15, -1}},   {false, {3, 6, 20, -1}},
    {true, {6, 23, 32, 35}},   {false, {0, 10, 14, -1}},  {false, {1, 10, 19, -1}},
    {false, {3, 10, 22, -1}},  {false, {6, 10, 26, -1}},  {true, {10, 29, 34, 37}},
    {false, {0, 13, 18, -1}},  {false, {1, 13, 21, -1}},  {false, {3, 13, 25, -1}},
    {false, {6, 13, 28, -1}},  {false, {10, 13, 30, -1}}, {true, {13, 31, 36, 38}},
};

bool pattern_blocked(const Board& b, int blot, const HitPattern& p) {
    if (p.dice == 1) return false;
    if (!p.all_intermediates)
        return opponent_made(b, blot + p.intermediates[0]) && opponent_made(b, blot + p.intermediates[1]);
    for (int8_t step : p.intermediates)
        if (step > 0 && opponent_made(b, blot + step)) return true;
    return false;
}

// Highest hitter point in [lowest, 24], 0 when there is none.
int highest_hitter(uint32_t hitters, int lowest) {
    const uint32_t in_range = hitters & ((uint32_t{1} << 25) - 1) & ~((uint32_t{1} << lowest) - 1);
    return in_range ? 31 - std::countl_zero(in_range) : 0;
}

constexpr uint32_t BAR_HITTER = uint32_t{1} << 25;

int roll_pip_loss(const Board& b, const RollPatterns& roll, const std::array<uint32_t, 39>& hitters) {
    const int on_bar = b[PLAYER_BAR];
    int loss = 0;
    if (on_bar <= 0) {
        for (int8_t index : roll.patterns) {
            if (index < 0) break;
            const HitPattern& p = HIT_PATTERNS[index];
            if (!hitters[index]) continue;
            const int h = highest_hitter(hitters[index], p.dice == 1 ? 2 : 1);
            if (h) loss = std::max(loss, h - p.pips);
        }
    } else if (on_bar == 1) {
        bool die_used = false;
        for (int j = 0; j < 4 && roll.patterns[j] >= 0; ++j) {
            const int index = roll.patterns[j];
            const HitPattern& p = HIT_PATTERNS[index];
            const uint32_t set = hitters[index];
            if (set & BAR_HITTER) loss = std::max(loss, 25 - p.pips);
            if (p.dice != 1) continue;
            // The other die must bring the checker in from the bar first.
            const int other = roll.patterns[j == 0 ? 1 : 0];
            const bool entry_open = b[25 - HIT_PATTERNS[other].pips] > -2;
            for (int h = 24; h >= 2; --h) {
                if (!((set >> h) & 1)) continue;
                if (die_used) break;
                if (!entry_open) continue;
                loss = std::max(loss, h - p.pips);
                die_used = true;
            }
        }
    } else {
        for (int j = 0; j < 2; ++j) {
            const int index = roll.patterns[j];
            const HitPattern& p = HIT_PATTERNS[index];
            if (p.dice == 1 && (hitters[index] & BAR_HITTER)) loss = std::max(loss, 25 - p.pips);
        }
    }
    return loss;
}

}  // namespace

// ---------------------------------------------------------------- escapes

void init_escape_tables() { std::call_once(escape_tables_once, build_escape_tables); }

SideView player_view(const Board& board) {
    SideView v;
    for (int k = 0; k < 24; ++k) v[k] = std::max(board[k + 1], 0);
    v[24] = board[PLAYER_BAR];
    return v;
}

SideView opponent_view(const Board& board) {
    SideView v;
    for (int k = 0; k < 24; ++k) v[k] = opponent_count(board, 24 - k);
    v[24] = board[OPPONENT_BAR];
    return v;
}

int detail::escapes_unchecked(const SideView& view, int n) { return escape_table[escape_mask(view, n)]; }
int detail::escapes1_unchecked(const SideView& view, int n) { return escape1_table[escape_mask(view, n)]; }

int escapes(const SideView& view, int n) {
    init_escape_tables();
    return detail::escapes_unchecked(view, n);
}

int escapes1(const SideView& view, int n) {
    init_escape_tables();
    return detail::escapes1_unchecked(view, n);
}

// ------------------------------------------------------------- simple counts

int opponent_highest_point(const Board& board) {
    for (int i = 24; i >= 1; --i)
        if (board[i] < 0) return i;
    return 0;
}

std::pair<float, float> prob_no_enter_from_bar(const Board& board) {
    const int opponent_home = opponent_made_points(board, 19, 24);
    const int player_home = player_made_points(board, 1, 6);
    constexpr float ONE_36TH = 1.0f / 36.0f;
    return {float(opponent_home * opponent_home) * ONE_36TH, float(player_home * player_home) * ONE_36TH};
}

std::pair<int, int> forward_anchor_points(const Board& board) {
    int player = 0;
    for (int p = 13; p <= 24; ++p) {
        if (board[p] >= 2) {
            player = 25 - p;
            break;
        }
    }
    int opponent = 0;
    for (int q = 12; q >= 1; --q) {
        if (board[q] <= -2) {
            opponent = q;
            break;
        }
    }
    return {player, opponent};
}

int max_point(const Board& board) {
    for (int i = 24; i >= 1; --i)
        if (board[i] > 0) return i;
    return 0;
}

int max_anchor_point(const Board& board) {
    for (int i = 24; i >= 1; --i)
        if (board[i] >= 2) return i;
    return 0;
}

// ------------------------------------------------------------------- shots

int hitting_shots(const Board& board) {
    uint64_t rolls = 0;
    for (int u = 1; u <= 23; ++u) {
        if (!opponent_blot(board, u)) continue;
        for (int j = 1; j <= 24 - u; ++j) {
            if (board[u + j] <= 0) continue;
            if (j <= 6)
                for (int d = 1; d <= 6; ++d) rolls |= both_orders(j, d);
            for (int a = 1; a <= 6; ++a) {
                const int b = j - a;
                if (b <= a || b > 6) continue;
                if (open_point(board, u + a) || open_point(board, u + b)) rolls |= both_orders(a, b);
            }
            for (int d = 1; d <= 6; ++d) {
                for (int k = 2; k <= 4; ++k) {
                    if (k * d != j) continue;
                    bool clear = true;
                    for (int s = 1; s < k; ++s) clear = clear && open_point(board, u + s * d);
                    if (clear) rolls |= dice_bit(d, d);
                }
            }
        }
    }
    return std::popcount(rolls);
}

int double_hitting_shots(const Board& board) {
    // Per opponent blot (ascending), the distances 1..24 to the player's
    // checkers above it, the bar included, as bit w of a mask.
    int blot_points[24];
    uint32_t blot_distances[24];
    int n_blots = 0;
    for (int u = 1; u <= 24; ++u) {
        if (!opponent_blot(board, u)) continue;
        uint32_t distances = 0;
        for (int w = 1; u + w <= 25; ++w)
            if (board[u + w] > 0) distances |= uint32_t{1} << w;
        blot_points[n_blots] = u;
        blot_distances[n_blots++] = distances;
    }

    uint64_t marked = 0;
    auto open = [&](int point) { return open_point(board, point); };
    constexpr uint32_t UP_TO_SIX = 0x7e;  // bits 1..6

    // Two blots, each hit by its own movement.
    for (int i = 0; i < n_blots; ++i) {
        const int A = blot_points[i];
        for (int j = i + 1; j < n_blots; ++j) {
            const int B = blot_points[j];
            // Two dice, one per blot; one hitter can serve both only with a spare checker.
            for (uint32_t as = blot_distances[i] & UP_TO_SIX; as; as &= as - 1) {
                const int a = std::countr_zero(as);
                for (uint32_t bs = blot_distances[j] & UP_TO_SIX; bs; bs &= bs - 1) {
                    const int b = std::countr_zero(bs);
                    if (A + a != B + b || board[A + a] >= 2) marked |= both_orders(a, b);
                }
            }
            // The double g-g with a = i g, b = j g, gcd g <= 6 and i + j <= 4:
            // the shorter distance is g, the longer one, two or three times it.
            for (int g = 1; g <= 6; ++g) {
                if (marked & dice_bit(g, g)) continue;
                constexpr int STEPS[5][2] = {{1, 1}, {1, 2}, {2, 1}, {1, 3}, {3, 1}};
                for (const auto& step : STEPS) {
                    const int a = step[0] * g, b = step[1] * g;
                    if (a > 24 || b > 24) continue;
                    if (!((blot_distances[i] >> a) & 1) || !((blot_distances[j] >> b) & 1)) continue;
                    bool clear = true;
                    for (int t = 1; t < step[0]; ++t) clear = clear && open(A + t * g);
                    for (int t = 1; t < step[1]; ++t) clear = clear && open(B + t * g);
                    if (clear) {
                        marked |= dice_bit(g, g);
                        break;
                    }
                }
            }
        }
    }

    // One checker hits a blot directly and moves on to a second one.
    for (int i = 0; i < n_blots; ++i) {
        const int u = blot_points[i];
        for (uint32_t xs = blot_distances[i] & UP_TO_SIX; xs; xs &= xs - 1) {
            const int x = std::countr_zero(xs);
            for (int y = 1; y <= 6; ++y) {
                if (y == x) continue;
                if (u - y >= 1 && opponent_blot(board, u - y)) marked |= both_orders(x, y);
            }
            for (int t = 1; t <= 3; ++t) {
                const int target = u - t * x;
                if (target < 1) break;
                bool clear = true;
                for (int s = 1; s < t; ++s) clear = clear && open(u - s * x);
                if (clear && opponent_blot(board, target)) {
                    marked |= dice_bit(x, x);
                    break;
                }
            }
        }
    }

    // A double passes over one blot to hit another.
    for (int i = 0; i < n_blots; ++i) {
        const int u = blot_points[i];
        for (int d = 1; d <= 6; ++d) {
            const int p1 = u + d, p2 = u + 2 * d, p3 = u + 3 * d, p4 = u + 4 * d;
            auto player_on = [&](int p) { return p <= 24 && board[p] > 0; };
            auto blot_on = [&](int p) { return p <= 24 && opponent_blot(board, p); };
            auto open_on = [&](int p) { return p <= 24 && open(p); };
            const bool hit = (player_on(p2) && blot_on(p1)) ||
                             (player_on(p3) && open_on(p1) && open_on(p2) && (blot_on(p1) || blot_on(p2))) ||
                             (player_on(p4) && open_on(p1) && open_on(p2) && open_on(p3) &&
                              (blot_on(p1) || blot_on(p2)));
            if (hit) marked |= dice_bit(d, d);
        }
    }
    return std::popcount(marked);
}

int back_escapes(const Board& board) {
    int p = 0;
    for (int i = 24; i >= 19; --i) {
        if (board[i] > 0) {
            p = i;
            break;
        }
    }
    if (p == 0) return 36;
    auto open = [&](int point) { return open_point(board, point); };
    int count = 0;
    for (int d1 = 2; d1 <= 6; ++d1) {
        for (int d2 = 1; d2 < d1; ++d2) {
            const int landing = p - d1 - d2;
            if (landing <= 15 && (open(p - d1) || open(p - d2)) && open(landing)) count += 2;
        }
    }
    for (int d = 1; d <= 6; ++d) {
        if (p - 4 * d > 15 || !open(p - d) || !open(p - 2 * d)) continue;
        // Only the points the checker still has to cross are looked at; they
        // all lie on the board (p - 2d > 15 implies d <= 4).
        if (p - 2 * d <= 15)
            count += 1;
        else if (p - 3 * d <= 15)
            count += open(p - 3 * d);
        else
            count += open(p - 3 * d) && open(p - 4 * d);
    }
    return count;
}

// ------------------------------------------------------------ race and timing

int detail::break_contact(const Board& board, int r) {
    if (r == 0) return 0;
    int64_t pips = 0;
    for (int i = r + 1; i <= 24; ++i) pips += int64_t{i - r} * player_count(board, i);
    return saturate(pips + int64_t{25 - r} * board[PLAYER_BAR]);
}

int detail::free_pip(const Board& board, int r) {
    int64_t pips = 0;
    for (int i = 1; i < r; ++i) pips += int64_t{i} * player_count(board, i);
    return saturate(pips);
}

int detail::timing(const Board& board, int r) {
    const int g = r == 24 ? 24 : std::max(r, 12);
    int64_t t = int64_t{24} * board[PLAYER_BAR];
    int64_t spare = board[PLAYER_BAR];
    // Above the opponent's checkers only the checkers beyond a made point are spare.
    for (int i = 24; i > g; --i) {
        const int64_t n = board[i];
        const int64_t s = n == 1 ? 1 : (n >= 3 ? n - 2 : 0);
        t += s * (i - 1);
        spare += s;
    }
    for (int i = g; i >= 7; --i) {
        const int64_t n = player_count(board, i);
        t += n * (i - 1);
        spare += n;
    }
    for (int i = 6; i >= 2; --i) {
        const int64_t weight = i - 1;
        const int64_t n = player_count(board, i);
        if (n >= 3) {
            t += (n - 2) * weight;
            spare += n - 2;
        } else if (n < 2) {
            const int64_t deficit = 2 - n;
            if (spare >= deficit) {
                t -= deficit * weight;
                spare -= deficit;
            }
        }
    }
    return saturate(std::max<int64_t>(t, 0));
}

int break_contact(const Board& board) { return detail::break_contact(board, opponent_highest_point(board)); }
int free_pip(const Board& board) { return detail::free_pip(board, opponent_highest_point(board)); }
int timing(const Board& board) { return detail::timing(board, opponent_highest_point(board)); }

// ------------------------------------------------------------ structure

float backbone(const Board& board) {
    int upper = 0;
    int64_t sum = 0, total = 0;
    for (int i = 24; i >= 2; --i) {
        if (board[i] < 2) continue;
        if (upper) {
            const int gap = upper - i;
            const int weight = gap <= 6 ? 11 : (gap <= 11 ? 13 - gap : 0);
            sum += int64_t{weight} * board[upper];
            total += board[upper];
        }
        upper = i;
    }
    if (total <= 0) return 0.0f;
    return 1.0f - float(sum) / float(11 * total);
}

float backg(const Board& board) {
    if (player_made_points(board, 19, 24) < 2) return 0.0f;
    return float(player_checkers(board, 19, 24) + board[PLAYER_BAR] - 3) * 0.25f;
}

float backg1(const Board& board) {
    if (player_made_points(board, 19, 24) != 1) return 0.0f;
    return float(player_checkers(board, 19, 24) + board[PLAYER_BAR]) * 0.125f;
}

int enter_loss(const Board& board) {
    if (board[PLAYER_BAR] <= 0) return 0;
    const bool crowded = board[PLAYER_BAR] >= 2;
    bool closed[7] = {};
    for (int i = 1; i <= 6; ++i) closed[i] = opponent_made(board, 25 - i);
    int loss = 0;
    for (int i = 1; i <= 6; ++i) {
        if (closed[i]) {
            loss += 4 * i;
            for (int m = i + 1; m <= 6; ++m) {
                if (closed[m])
                    loss += 2 * (i + m);
                else if (crowded)
                    loss += 2 * i;
            }
        } else if (crowded) {
            for (int m = i + 1; m <= 6; ++m)
                if (closed[m]) loss += 2 * m;
        }
    }
    return loss;
}

// -------------------------------------------------------- escape-based features

float detail::containment(const SideView& own_view) {
    int fewest = 36;
    for (int n = 15; n <= 23; ++n) fewest = std::min(fewest, escapes_unchecked(own_view, n));
    return float(36 - fewest) * (1.0f / 36.0f);
}

float detail::acontainment(const SideView& own_view, int r) {
    const int reach = r == 0 ? 24 : 25 - r;
    if (reach <= 15) return 0.0f;
    int fewest = 36;
    for (int n = 15; n < reach; ++n) fewest = std::min(fewest, escapes_unchecked(own_view, n));
    return float(36 - fewest) * (1.0f / 36.0f);
}

int detail::mobility(const Board& board, const SideView& other_view) {
    int64_t score = 0;
    for (int i = 7; i <= 24; ++i)
        if (board[i] > 0) score += int64_t{board[i]} * (i - 6) * escapes_unchecked(other_view, i - 1);
    if (board[PLAYER_BAR] > 0) score += int64_t{board[PLAYER_BAR]} * 19 * escapes_unchecked(other_view, 24);
    return saturate(score);
}

int detail::back_rescue_escapes(const SideView& own_view, int r) {
    return r == 0 ? 36 : escapes1_unchecked(own_view, 24 - r);
}

float containment(const Board& board) {
    init_escape_tables();
    return detail::containment(player_view(board));
}

float acontainment(const Board& board) {
    init_escape_tables();
    return detail::acontainment(player_view(board), opponent_highest_point(board));
}

int mobility(const Board& board) {
    init_escape_tables();
    return detail::mobility(board, opponent_view(board));
}

int back_rescue_escapes(const Board& board) {
    init_escape_tables();
    return detail::back_rescue_escapes(player_view(board), opponent_highest_point(board));
}

int moment2(const Board& board) {
    // 64-bit sums: a corrupt board must not overflow into a division by zero.
    int64_t count = 0, sum = 0;
    for (int i = 1; i <= 24; ++i) {
        const int64_t n = player_count(board, i);
        count += n;
        sum += n * (i - 1);
    }
    const int64_t on_bar = std::max(board[PLAYER_BAR], 0);
    count += on_bar;
    sum += on_bar * 24;
    const int64_t mean = count == 0 ? 0 : (sum + count - 1) / count;
    if (mean + 1 > 24) return 0;
    int64_t spread = 0, above = 0;
    for (int i = 1; i <= 24; ++i) {
        const int64_t n = player_count(board, i);
        const int64_t pos = i - 1;
        if (n > 0 && pos > mean) {
            spread += n * (pos - mean) * (pos - mean);
            above += n;
        }
    }
    if (on_bar > 0 && 24 > mean) {
        spread += on_bar * (24 - mean) * (24 - mean);
        above += on_bar;
    }
    if (above == 0) return 0;
    return int((spread + above - 1) / above);
}

int compute_piploss(const Board& board) {
    bool opponent_present = board[OPPONENT_BAR] > 0;
    for (int i = 1; i <= 24 && !opponent_present; ++i) opponent_present = board[i] < 0;
    if (!opponent_present) return 0;

    int home_points = 0;
    for (int i = 1; i <= 6; ++i) home_points += board[i] > 0;
    const int lowest_blot = home_points < 3 ? 3 : 1;

    std::array<uint32_t, 39> hitters{};
    for (int q = lowest_blot; q <= 24; ++q) {
        if (!opponent_blot(board, q)) continue;
        for (int h = q + 1; h <= 25; ++h) {
            if (board[h] <= 0) continue;
            if (h <= 6 && board[h] == 2) continue;  // keeps its home point
            for (const int8_t* p = PATTERNS_BY_DISTANCE[h - q]; *p >= 0; ++p)
                if (!pattern_blocked(board, q, HIT_PATTERNS[*p])) hitters[*p] |= uint32_t{1} << h;
        }
    }

    int total = 0;
    for (const RollPatterns& roll : ROLL_PATTERNS) total += roll_pip_loss(board, roll, hitters) * (roll.is_double ? 1 : 2);
    return total;
}

}  // namespace orvane
