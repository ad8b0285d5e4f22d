#include "position_features.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <mutex>
#include <utility>

#include "features_detail.h"

#ifdef __AVX2__
#include <immintrin.h>
#endif

namespace orvane {

using detail::PointMasks;
using detail::POINTS;

namespace {

// ---------------------------------------------------------------- escape tables

constexpr int ESCAPE_MASKS = 4096;

// Zero until init_escape_tables() runs, constant afterwards. Entries are at
// most 36; bytes keep both tables in a few cache lines' worth of L1.
std::array<uint8_t, ESCAPE_MASKS> escape_table{};
std::array<uint8_t, ESCAPE_MASKS> escape1_table{};
std::once_flag escape_tables_once;
std::atomic<bool> escape_tables_ready{false};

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
        escape_table[mask] = uint8_t(escape_count(mask, 0));
        escape1_table[mask] = uint8_t(mask == 0 ? 0 : escape_count(mask, std::countr_zero(unsigned(mask))));
    }
}

// Built while the library is loaded, before any thread of the program can
// encode a board; nothing else in the library encodes during static start-up.
const bool escape_tables_built_at_load = (init_escape_tables(), true);

// The owner's made points at distances 1..min(n, 12) in front of an enemy
// checker on the owner's point 24 - n; points before the owner's point 1 are
// never made.
uint32_t escape_mask(uint32_t made_view, int n) {
    if (n <= 0 || n >= 36) return 0;
    const uint32_t window = n >= 12 ? 0xfffu : (uint32_t{1} << n) - 1;
    return (n <= 24 ? made_view >> (24 - n) : made_view << (n - 24)) & window;
}

int escape_rolls(uint32_t made_view, int n) { return escape_table[escape_mask(made_view, n)]; }
int escape_rolls_past_block(uint32_t made_view, int n) { return escape1_table[escape_mask(made_view, n)]; }

// ------------------------------------------------------------- board helpers

constexpr uint32_t bit(int point) { return uint32_t{1} << point; }
constexpr uint32_t points(int from, int to) { return (bit(to + 1) - 1) & ~(bit(from) - 1); }

constexpr uint32_t HOME = points(1, 6);
constexpr uint32_t OPPONENT_HOME = points(19, 24);
constexpr uint32_t PLAYER_SIDE = points(1, 25);  // the points and the player's bar
constexpr int32_t MODERATE = 4095;

int player_count(const Board& b, int point) { return b[point] > 0 ? b[point] : 0; }
// Negating INT32_MIN would overflow; no real count comes near it.
int opponent_count(const Board& b, int point) {
    return b[point] >= 0 ? 0 : (b[point] == INT32_MIN ? INT32_MAX : -b[point]);
}

// Sums of counts and pips run in 64 bits and saturate on the way out: a corrupt
// board with huge counts gets a large value, never an overflow.

int saturate(int64_t v) { return int(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX)); }

// Bits 0..23 of x in reverse order.
uint32_t reverse24(uint32_t x) {
    x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
    x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
    x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
    x = ((x >> 8) & 0x00ff00ffu) | ((x & 0x00ff00ffu) << 8);
    return ((x >> 16) | (x << 16)) >> 8;
}

// ------------------------------------------------------------- back escapes

// For the rearmost checker p (19..24) and each roll that can carry it to 15 or
// lower: the points that must all be open, one of which (`any`) must be open,
// and the roll's weight. The remaining entries have weight 0 and a point that
// is never open.
struct BackEscapeRolls {
    uint32_t all[21], any[21];
    int weight[21];
};

constexpr std::array<BackEscapeRolls, 6> BACK_ESCAPE_ROLLS = [] {
    std::array<BackEscapeRolls, 6> table{};
    for (int p = 19; p <= 24; ++p) {
        BackEscapeRolls& t = table[p - 19];
        int k = 0;
        auto add = [&](uint32_t all, uint32_t any, int weight) {
            t.all[k] = all;
            t.any[k] = any;
            t.weight[k++] = weight;
        };
        for (int d1 = 2; d1 <= 6; ++d1)
            for (int d2 = 1; d2 < d1; ++d2)
                if (p - d1 - d2 <= 15) add(bit(p - d1 - d2), bit(p - d1) | bit(p - d2), 2);
        for (int d = 1; d <= 6; ++d) {
            if (p - 4 * d > 15) continue;
            // Only the points the checker still has to cross; all on the board.
            uint32_t all = bit(p - d) | bit(p - 2 * d);
            if (p - 2 * d > 15) all |= p - 3 * d <= 15 ? bit(p - 3 * d) : bit(p - 3 * d) | bit(p - 4 * d);
            add(all, bit(p - d), 1);
        }
        while (k < 21) add(bit(31), bit(31), 0);
    }
    return table;
}();

// ------------------------------------------------------------- enter loss

// Indexed by the opponent's made points among 19..24 (bit j for point 19 + j)
// and by a crowded bar.
constexpr std::array<std::array<int, 64>, 2> ENTER_LOSS = [] {
    std::array<std::array<int, 64>, 2> table{};
    for (int crowded = 0; crowded <= 1; ++crowded) {
        for (int made = 0; made < 64; ++made) {
            // Point i counted from the opponent's edge is board point 25 - i.
            auto closed = [&](int i) { return ((made >> (6 - i)) & 1) != 0; };
            int loss = 0;
            for (int i = 1; i <= 6; ++i) {
                if (closed(i)) {
                    loss += 4 * i;
                    for (int m = i + 1; m <= 6; ++m) {
                        if (closed(m))
                            loss += 2 * (i + m);
                        else if (crowded)
                            loss += 2 * i;
                    }
                } else if (crowded) {
                    for (int m = i + 1; m <= 6; ++m)
                        if (closed(m)) loss += 2 * m;
                }
            }
            table[crowded][made] = loss;
        }
    }
    return table;
}();

// --------------------------------------------------------------- pip loss

struct HitPattern {
    bool all_intermediates;  // every intermediate point must be open
    int8_t intermediates[3];
    int8_t dice;
    int8_t pips;  // also the distance covered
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

// Blots (bit q) that pattern K hits: from a hitter on q + pips (the bar for
// q = 25 - pips) when the way is not blocked by the opponent's made points.
template <int K>
uint32_t pattern_hits(uint32_t blots, uint32_t hitters, uint32_t made) {
    constexpr HitPattern p = HIT_PATTERNS[K];
    uint32_t blocked = 0;
    if constexpr (p.dice > 1 && !p.all_intermediates) {
        blocked = (made >> p.intermediates[0]) & (made >> p.intermediates[1]);
    } else if constexpr (p.dice > 1) {
        blocked = made >> p.intermediates[0];
        if constexpr (p.intermediates[1] > 0) blocked |= made >> p.intermediates[1];
        if constexpr (p.intermediates[2] > 0) blocked |= made >> p.intermediates[2];
    }
    return blots & ~blocked & (hitters >> p.pips);
}

template <std::size_t... K>
void all_pattern_hits(uint32_t* hit, uint32_t blots, uint32_t hitters, uint32_t made, std::index_sequence<K...>) {
    ((hit[K] = pattern_hits<int(K)>(blots, hitters, made)), ...);
}

// Pip loss of every roll with the player's bar empty: the highest blot any of
// the roll's patterns hits, weighted by the roll's frequency.
template <std::size_t... R>
int pip_loss_bar_empty(const uint32_t* hit, std::index_sequence<R...>) {
    auto roll_loss = [hit](const RollPatterns& roll) {
        uint32_t any = hit[roll.patterns[0]] | hit[roll.patterns[1]] | hit[roll.patterns[2]];
        if (roll.is_double) any |= hit[roll.patterns[3]];
        return detail::highest_point(any) * (roll.is_double ? 1 : 2);
    };
    return (roll_loss(ROLL_PATTERNS[R]) + ...);
}

// Pip loss of one roll with a single checker on the bar. `hit` holds, per
// pattern, the blots it hits; a blot 25 - pips is hit from the bar.
int pip_loss_from_bar(const Board& b, const RollPatterns& roll, const uint32_t* hit) {
    int loss = 0;
    bool die_used = false;
    for (int j = 0; j < 4 && roll.patterns[j] >= 0; ++j) {
        const HitPattern& p = HIT_PATTERNS[roll.patterns[j]];
        const uint32_t set = hit[roll.patterns[j]];
        const uint32_t from_bar = bit(25 - p.pips);
        if (set & from_bar) loss = std::max(loss, 25 - p.pips);
        if (p.dice != 1) continue;
        const uint32_t from_points = set & ~from_bar;
        if (!from_points || die_used) continue;
        // The other die must bring the checker in from the bar first.
        const int other = roll.patterns[j == 0 ? 1 : 0];
        if (b[25 - HIT_PATTERNS[other].pips] > -2) {
            loss = std::max(loss, detail::highest_point(from_points));
            die_used = true;
        }
    }
    return loss;
}

}  // namespace

// --------------------------------------------------------------- point masks

PointMasks detail::point_masks(const Board& b) {
    PointMasks m;
#ifdef __AVX2__
    // Entries 0..23 in three vectors and 18..25 in a fourth, for the last two.
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data()));
    const __m256i mid = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + 8));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + 16));
    const __m256i top = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.data() + 18));
    auto bits = [&](auto compare) {
        auto lanes = [&](__m256i v) { return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(compare(v)))); };
        return lanes(lo) | lanes(mid) << 8 | lanes(hi) << 16 | (lanes(top) >> 6) << 24;
    };
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i two = _mm256_set1_epi32(2);
    const __m256i minus_one = _mm256_set1_epi32(-1);
    m.player = bits([&](__m256i v) { return _mm256_cmpgt_epi32(v, zero); });
    m.player_made = bits([&](__m256i v) { return _mm256_cmpgt_epi32(v, one); });
    m.player_pair = bits([&](__m256i v) { return _mm256_cmpeq_epi32(v, two); });
    m.opponent = bits([&](__m256i v) { return _mm256_cmpgt_epi32(zero, v); });
    m.opponent_blot = bits([&](__m256i v) { return _mm256_cmpeq_epi32(v, minus_one); });
    m.opponent_made = bits([&](__m256i v) { return _mm256_cmpgt_epi32(minus_one, v); });
    const __m256i low = _mm256_set1_epi32(-MODERATE - 1), high = _mm256_set1_epi32(MODERATE + 1);
    auto moderate = [&](__m256i v) { return _mm256_and_si256(_mm256_cmpgt_epi32(v, low), _mm256_cmpgt_epi32(high, v)); };
    const __m256i all = _mm256_and_si256(_mm256_and_si256(moderate(lo), moderate(mid)),
                                         _mm256_and_si256(moderate(hi), moderate(top)));
    m.moderate = _mm256_movemask_ps(_mm256_castsi256_ps(all)) == 0xff;
#else
    m = {};
    m.moderate = true;
    for (int i = 0; i < 26; ++i) {
        const int32_t v = b[i];
        m.player |= uint32_t(v > 0) << i;
        m.player_made |= uint32_t(v >= 2) << i;
        m.player_pair |= uint32_t(v == 2) << i;
        m.opponent |= uint32_t(v < 0) << i;
        m.opponent_blot |= uint32_t(v == -1) << i;
        m.opponent_made |= uint32_t(v <= -2) << i;
        m.moderate &= v >= -MODERATE && v <= MODERATE;
    }
#endif
    m.player &= PLAYER_SIDE;
    m.player_made &= PLAYER_SIDE;
    m.player_pair &= PLAYER_SIDE;
    m.opponent &= POINTS;
    m.opponent_blot &= POINTS;
    m.opponent_made &= POINTS;
    return m;
}

// ---------------------------------------------------------------- escapes

// The flag spares the public feature functions std::call_once, which writes
// thread-local state on every call.
void init_escape_tables() {
    if (escape_tables_ready.load(std::memory_order_acquire)) return;
    std::call_once(escape_tables_once, [] {
        build_escape_tables();
        escape_tables_ready.store(true, std::memory_order_release);
    });
}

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

uint32_t detail::made_view(const SideView& view) {
    uint32_t made = 0;
    for (int k = 0; k < 24; ++k) made |= uint32_t(view[k] >= 2) << k;
    return made;
}

// The opponent's view entry k is board point 24 - k.
uint32_t detail::opponent_made_view(const PointMasks& m) { return reverse24(m.opponent_made >> 1); }

int detail::escapes_unchecked(uint32_t made_view, int n) { return escape_rolls(made_view, n); }
int detail::escapes1_unchecked(uint32_t made_view, int n) { return escape_rolls_past_block(made_view, n); }

int escapes(const SideView& view, int n) {
    init_escape_tables();
    return detail::escapes_unchecked(detail::made_view(view), n);
}

int escapes1(const SideView& view, int n) {
    init_escape_tables();
    return detail::escapes1_unchecked(detail::made_view(view), n);
}

// ------------------------------------------------------------- simple counts

int opponent_highest_point(const Board& board) { return detail::opponent_highest_point(detail::point_masks(board)); }

std::pair<float, float> detail::prob_no_enter_from_bar(const PointMasks& m) {
    const int opponent_home = std::popcount(m.opponent_made & OPPONENT_HOME);
    const int player_home = std::popcount(m.player_made & HOME);
    constexpr float ONE_36TH = 1.0f / 36.0f;
    return {float(opponent_home * opponent_home) * ONE_36TH, float(player_home * player_home) * ONE_36TH};
}

std::pair<int, int> detail::forward_anchor_points(const PointMasks& m) {
    const uint32_t player = m.player_made & points(13, 24);
    const int lowest = player ? std::countr_zero(player) : 25;
    return {25 - lowest, highest_point(m.opponent_made & points(1, 12))};
}

std::pair<float, float> prob_no_enter_from_bar(const Board& board) {
    return detail::prob_no_enter_from_bar(detail::point_masks(board));
}
std::pair<int, int> forward_anchor_points(const Board& board) {
    return detail::forward_anchor_points(detail::point_masks(board));
}
int max_point(const Board& board) { return detail::max_point(detail::point_masks(board)); }
int max_anchor_point(const Board& board) { return detail::max_anchor_point(detail::point_masks(board)); }

// ------------------------------------------------------------------- shots
//
// Shots are counted roll by roll over all blots at once: bit u of a mask
// shifted right by d tells about point u + d, shifted left about point u - d.

int detail::hitting_shots(const PointMasks& m) {
    const uint32_t blots = m.opponent_blot;
    if (!blots) return 0;
    const uint32_t hitters = m.player & POINTS;  // not from the bar
    const uint32_t open = ~m.opponent_made & POINTS;
    int shots = 0;
    #pragma GCC unroll 8
    for (int d = 1; d <= 6; ++d) {
        const uint32_t open1 = open >> d, open2 = open1 & (open >> 2 * d), open3 = open2 & (open >> 3 * d);
        const uint32_t hit = (hitters >> d) | ((hitters >> 2 * d) & open1) | ((hitters >> 3 * d) & open2) |
                             ((hitters >> 4 * d) & open3);
        shots += (blots & hit) != 0;
    }
    #pragma GCC unroll 8
    for (int a = 1; a <= 5; ++a) {
        #pragma GCC unroll 8
        for (int b = a + 1; b <= 6; ++b) {
            const uint32_t hit =
                (hitters >> a) | (hitters >> b) | ((hitters >> (a + b)) & ((open >> a) | (open >> b)));
            shots += 2 * ((blots & hit) != 0);
        }
    }
    return shots;
}

int detail::double_hitting_shots(const PointMasks& m) {
    const uint32_t blots = m.opponent_blot;
    if (std::popcount(blots) < 2) return 0;  // every way needs two blots
    const uint32_t hitters = m.player;       // the bar included
    const uint32_t on_points = m.player & POINTS;
    const uint32_t open = ~m.opponent_made & POINTS;

    // Blots hit directly by one die.
    uint32_t direct[7];
    for (int d = 1; d <= 6; ++d) direct[d] = blots & (hitters >> d);

    int shots = 0;
    #pragma GCC unroll 8
    for (int d = 1; d <= 6; ++d) {
        const uint32_t open1 = open >> d, open2 = open1 & (open >> 2 * d), open3 = open2 & (open >> 3 * d);
        // Two blots, each hit by its own movement of one, two or three steps,
        // at least one of them a single step.
        const uint32_t two_steps = blots & (hitters >> 2 * d) & open1;
        const uint32_t three_steps = blots & (hitters >> 3 * d) & open2;
        const uint32_t stepped = direct[d] | two_steps | three_steps;
        bool marked = direct[d] && (stepped & (stepped - 1));
        // One checker hits a blot directly and moves on to one, two or three steps below.
        const uint32_t below = open << d;
        const uint32_t on = (blots << d) | (below & (blots << 2 * d)) | (below & (open << 2 * d) & (blots << 3 * d));
        marked |= (direct[d] & on) != 0;
        // A checker passes over one blot to hit another.
        const uint32_t passed = (blots >> d) | (blots >> 2 * d);
        marked |= (blots & (((on_points >> 2 * d) & (blots >> d)) | ((on_points >> 3 * d) & open2 & passed) |
                            ((on_points >> 4 * d) & open3 & passed))) != 0;
        shots += marked;
    }

    const uint32_t single = m.player & ~m.player_made;
    #pragma GCC unroll 8
    for (int x = 1; x <= 5; ++x) {
        #pragma GCC unroll 8
        for (int y = x + 1; y <= 6; ++y) {
            // One checker hits with one die and moves on to a blot the other die away.
            const bool hit_and_move_on = ((direct[x] & (blots << y)) | (direct[y] & (blots << x))) != 0;
            // Two blots, one per die: every pair of distinct blots but those
            // whose two hitters are one and the same single checker (the blot
            // hit with y then lies y - x below the one hit with x).
            const int pairs = std::popcount(direct[x]) * std::popcount(direct[y]) - std::popcount(direct[x] & direct[y]);
            const int shared = std::popcount(direct[x] & (single >> x) & (direct[y] << (y - x)));
            shots += 2 * (hit_and_move_on || pairs > shared);
        }
    }
    return shots;
}

int detail::back_escapes(const PointMasks& m) {
    const int p = highest_point(m.player & OPPONENT_HOME);
    if (p == 0) return 36;
    const uint32_t open = ~m.opponent_made & POINTS;
    const BackEscapeRolls& t = BACK_ESCAPE_ROLLS[p - 19];
    int count = 0;
    for (int k = 0; k < 21; ++k) count += t.weight[k] * (((open & t.all[k]) == t.all[k]) & ((open & t.any[k]) != 0));
    return count;
}

int hitting_shots(const Board& board) { return detail::hitting_shots(detail::point_masks(board)); }
int double_hitting_shots(const Board& board) { return detail::double_hitting_shots(detail::point_masks(board)); }
int back_escapes(const Board& board) { return detail::back_escapes(detail::point_masks(board)); }

// ------------------------------------------------------------ race and timing

namespace {

// The sums below run in Sum: 32 bits for boards whose entries are all
// moderate (every real board), where no sum can overflow, else 64 bits.

template <typename Sum>
int break_contact_sum(const Board& board, int r) {
    if (r == 0) return 0;
    Sum pips = 0;
    for (int i = 1; i <= 24; ++i) pips += i > r ? Sum(i - r) * player_count(board, i) : 0;
    return saturate(pips + Sum(25 - r) * board[PLAYER_BAR]);
}

template <typename Sum>
int free_pip_sum(const Board& board, int r) {
    Sum pips = 0;
    for (int i = 1; i <= 24; ++i) pips += i < r ? Sum(i) * player_count(board, i) : 0;
    return saturate(pips);
}

template <typename Sum>
int timing_sum(const Board& board, int r) {
    const int g = r == 24 ? 24 : std::max(r, 12);
    Sum t = Sum(24) * board[PLAYER_BAR];
    Sum spare = board[PLAYER_BAR];
    for (int i = 7; i <= 24; ++i) {
        const Sum n = board[i];
        // Above the opponent's checkers only the checkers beyond a made point are spare.
        const Sum above = n == 1 ? 1 : (n >= 3 ? n - 2 : 0);
        const Sum s = i > g ? above : std::max<Sum>(n, 0);
        t += s * (i - 1);
        spare += s;
    }
    // Home points want two checkers each: spares fill the gaps from point 6 down.
    for (int i = 6; i >= 2; --i) {
        const Sum n = player_count(board, i);
        const Sum change = (n >= 2 || spare + n >= 2) ? n - 2 : 0;
        t += change * (i - 1);
        spare += change;
    }
    return saturate(std::max<Sum>(t, 0));
}

// Ceiling of a / b for a >= 0, b > 0.
template <typename Sum>
Sum divide_up(Sum a, Sum b) {
    return (a + b - 1) / b;
}

template <typename Sum>
int moment2_sum(const Board& board) {
    Sum count = 0, sum = 0;
    for (int i = 1; i <= 24; ++i) {
        const Sum n = player_count(board, i);
        count += n;
        sum += n * (i - 1);
    }
    const Sum on_bar = std::max(board[PLAYER_BAR], 0);
    count += on_bar;
    sum += on_bar * 24;
    const Sum mean = count == 0 ? 0 : divide_up(sum, count);
    if (mean + 1 > 24) return 0;
    // Checkers above the mean: positions i - 1 > mean, the bar at 24.
    Sum spread = 0, above = 0;
    for (int i = 1; i <= 24; ++i) {
        const Sum n = i - 1 > mean ? player_count(board, i) : 0;
        spread += n * (i - 1 - mean) * (i - 1 - mean);
        above += n;
    }
    spread += on_bar * (24 - mean) * (24 - mean);
    above += on_bar;
    if (above == 0) return 0;
    return int(divide_up(spread, above));
}

}  // namespace

int detail::break_contact(const Board& board, const PointMasks& m, int r) {
    return m.moderate ? break_contact_sum<int32_t>(board, r) : break_contact_sum<int64_t>(board, r);
}

int detail::free_pip(const Board& board, const PointMasks& m, int r) {
    return m.moderate ? free_pip_sum<int32_t>(board, r) : free_pip_sum<int64_t>(board, r);
}

int detail::timing(const Board& board, const PointMasks& m, int r) {
    return m.moderate ? timing_sum<int32_t>(board, r) : timing_sum<int64_t>(board, r);
}

int detail::moment2(const Board& board, const PointMasks& m) {
    return m.moderate ? moment2_sum<int32_t>(board) : moment2_sum<int64_t>(board);
}

int break_contact(const Board& board) {
    const PointMasks m = detail::point_masks(board);
    return detail::break_contact(board, m, detail::opponent_highest_point(m));
}
int free_pip(const Board& board) {
    const PointMasks m = detail::point_masks(board);
    return detail::free_pip(board, m, detail::opponent_highest_point(m));
}
int timing(const Board& board) {
    const PointMasks m = detail::point_masks(board);
    return detail::timing(board, m, detail::opponent_highest_point(m));
}
int moment2(const Board& board) { return detail::moment2(board, detail::point_masks(board)); }

// ------------------------------------------------------------ structure

// Weight of the gap between two consecutive made points.
constexpr std::array<int, 24> BACKBONE_WEIGHT = [] {
    std::array<int, 24> w{};
    for (int gap = 1; gap < 24; ++gap) w[gap] = gap <= 6 ? 11 : (gap <= 11 ? 13 - gap : 0);
    return w;
}();

float detail::backbone(const Board& board, const PointMasks& m) {
    uint32_t made = m.player_made & points(2, 24);
    int64_t sum = 0, total = 0;
    for (int upper = highest_point(made); made &= ~bit(upper);) {
        const int lower = highest_point(made);
        sum += int64_t{BACKBONE_WEIGHT[upper - lower]} * board[upper];
        total += board[upper];
        upper = lower;
    }
    if (total <= 0) return 0.0f;
    return 1.0f - float(sum) / float(11 * total);
}

float detail::backg(const Board& board, const PointMasks& m) {
    if (std::popcount(m.player_made & OPPONENT_HOME) < 2) return 0.0f;
    return float(player_checkers(board, 19, 24) + board[PLAYER_BAR] - 3) * 0.25f;
}

float detail::backg1(const Board& board, const PointMasks& m) {
    if (std::popcount(m.player_made & OPPONENT_HOME) != 1) return 0.0f;
    return float(player_checkers(board, 19, 24) + board[PLAYER_BAR]) * 0.125f;
}

int detail::enter_loss(const Board& board, const PointMasks& m) {
    if (board[PLAYER_BAR] <= 0) return 0;
    return ENTER_LOSS[board[PLAYER_BAR] >= 2][m.opponent_made >> 19 & 63];
}

float backbone(const Board& board) { return detail::backbone(board, detail::point_masks(board)); }
float backg(const Board& board) { return detail::backg(board, detail::point_masks(board)); }
float backg1(const Board& board) { return detail::backg1(board, detail::point_masks(board)); }
int enter_loss(const Board& board) { return detail::enter_loss(board, detail::point_masks(board)); }

// -------------------------------------------------------- escape-based features

float detail::containment(uint32_t own_made_view) {
    int fewest = 36;
    for (int n = 15; n <= 23; ++n) fewest = std::min(fewest, escape_rolls(own_made_view, n));
    return float(36 - fewest) * (1.0f / 36.0f);
}

float detail::acontainment(uint32_t own_made_view, int r) {
    const int reach = r == 0 ? 24 : 25 - r;
    if (reach <= 15) return 0.0f;
    int fewest = 36;
    for (int n = 15; n < reach; ++n) fewest = std::min(fewest, escape_rolls(own_made_view, n));
    return float(36 - fewest) * (1.0f / 36.0f);
}

int detail::mobility(const Board& board, const PointMasks& m, uint32_t other_made_view) {
    int64_t score = 0;
    for (uint32_t held = m.player & points(7, 24); held; held &= held - 1) {
        const int i = std::countr_zero(held);
        score += int64_t{board[i]} * (i - 6) * escape_rolls(other_made_view, i - 1);
    }
    if (board[PLAYER_BAR] > 0)
        score += int64_t{board[PLAYER_BAR]} * 19 * escape_rolls(other_made_view, 24);
    return saturate(score);
}

int detail::back_rescue_escapes(uint32_t own_made_view, int r) {
    return r == 0 ? 36 : escape_rolls_past_block(own_made_view, 24 - r);
}

float containment(const Board& board) {
    init_escape_tables();
    return detail::containment(detail::player_made_view(detail::point_masks(board)));
}

float acontainment(const Board& board) {
    init_escape_tables();
    const PointMasks m = detail::point_masks(board);
    return detail::acontainment(detail::player_made_view(m), detail::opponent_highest_point(m));
}

int mobility(const Board& board) {
    init_escape_tables();
    const PointMasks m = detail::point_masks(board);
    return detail::mobility(board, m, detail::opponent_made_view(m));
}

int back_rescue_escapes(const Board& board) {
    init_escape_tables();
    const PointMasks m = detail::point_masks(board);
    return detail::back_rescue_escapes(detail::player_made_view(m), detail::opponent_highest_point(m));
}

// ------------------------------------------------------------------ pip loss

int detail::compute_piploss(const Board& board, const PointMasks& m) {
    // Blots deep in the player's home count only behind three home points.
    const uint32_t blots = m.opponent_blot & (std::popcount(m.player & HOME) < 3 ? points(3, 24) : POINTS);
    if (!blots) return 0;  // also covers an opponent without checkers on the board
    // A home point of exactly two checkers is kept, not broken to hit.
    const uint32_t hitters = m.player & ~(m.player_pair & HOME);

    uint32_t hit[39];
    all_pattern_hits(hit, blots, hitters, m.opponent_made, std::make_index_sequence<39>());

    // A roll costs the opponent the highest blot it hits: that blot's point
    // is the hitter's point minus the pips moved.
    const int on_bar = board[PLAYER_BAR];
    if (on_bar <= 0) return pip_loss_bar_empty(hit, std::make_index_sequence<21>());
    int total = 0;
    for (const RollPatterns& roll : ROLL_PATTERNS) {
        int loss = 0;
        if (on_bar == 1) {
            loss = pip_loss_from_bar(board, roll, hit);
        } else {
            for (int j = 0; j < 2; ++j) {
                const HitPattern& p = HIT_PATTERNS[roll.patterns[j]];
                if (p.dice == 1 && (hit[roll.patterns[j]] & bit(25 - p.pips))) loss = std::max(loss, 25 - p.pips);
            }
        }
        total += loss * (roll.is_double ? 1 : 2);
    }
    return total;
}

int compute_piploss(const Board& board) { return detail::compute_piploss(board, detail::point_masks(board)); }

}  // namespace orvane
