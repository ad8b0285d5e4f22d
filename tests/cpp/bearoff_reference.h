/*
 * Rebuilds a BearoffDB by dynamic programming. Positions are visited by increasing pip count, so
 * every successor, having fewer pips, already has its distribution and mean. For each roll it
 * takes the successor with the lowest mean_rolls and shifts that distribution one roll later,
 * weighted by how often the roll occurs. A second pass does the same for positions holding all
 * MAX_CHECKERS checkers, and runs only once the main table is complete.
 */
#pragma once
// The bearoff generator as it was before the one-sided move chooser: every
// successor found by the general move generator on full boards. Kept so that
// a test and the benchmark can check the fast generator byte for byte.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "bearoff.h"
#include "moves.h"

namespace orvane::reference {

struct Roll {
    int die1, die2, weight;
};

// Doubles weigh 1 and mixed rolls 2, for a total of 36.
inline constexpr Roll ROLLS[21] = {
    {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}, {5, 5, 1}, {6, 6, 1}, {1, 2, 2},
    {1, 3, 2}, {1, 4, 2}, {1, 5, 2}, {1, 6, 2}, {2, 3, 2}, {2, 4, 2}, {2, 5, 2},
    {2, 6, 2}, {3, 4, 2}, {3, 5, 2}, {3, 6, 2}, {4, 5, 2}, {4, 6, 2}, {5, 6, 2},
};

// Keeps positions with at least min_checkers checkers; the stable sort keeps index order among
// equal pip counts, so the visiting order is deterministic.
inline std::vector<uint32_t> indexes_by_pips(int min_checkers) {
    std::vector<std::pair<int, uint32_t>> keyed;
    int c[BearoffDB::N_POINTS];
    for (uint32_t i = 0; i < BearoffDB::N_POSITIONS; ++i) {
        BearoffDB::index_to_position(i, c);
        int pips = 0, total = 0;
        for (int k = 0; k < BearoffDB::N_POINTS; ++k) {
            pips += c[k] * (k + 1);
            total += c[k];
        }
        if (total >= min_checkers) keyed.emplace_back(pips, i);
    }
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint32_t> order;
    for (const auto& k : keyed) order.push_back(k.second);
    return order;
}

// Counts go on board entries 1 to N_POINTS; all other entries stay zero.
inline Board board_of(uint32_t index) {
    int c[BearoffDB::N_POINTS];
    BearoffDB::index_to_position(index, c);
    Board board{};
    for (int i = 0; i < BearoffDB::N_POINTS; ++i) board[i + 1] = c[i];
    return board;
}

// Ties keep the first successor found; with no successors the result is index 0.
inline uint32_t best_successor(const BearoffDB& db, const Boards& results) {
    double best = 1e9;
    uint32_t best_index = 0;
    for (const Board& b : results) {
        const uint32_t idx = BearoffDB::board_to_player_index(b);
        if (db.mean_rolls[idx] < best) {
            best = db.mean_rolls[idx];
            best_index = idx;
        }
    }
    return best_index;
}

inline void generate_gammon_distributions(BearoffDB& db) {
    int32_t rows = 0;
    for (uint32_t i = 0; i < BearoffDB::N_POSITIONS; ++i)
        db.gammon_index[i] = db.checkers_on_board(i) == BearoffDB::MAX_CHECKERS ? rows++ : -1;
    db.gammon_dists.assign(static_cast<size_t>(rows), BearoffDB::Row{});
    // 36 removes the roll weights and 65535 the 16-bit scale; values within half a step of 1
    // saturate.
    constexpr double SCALE = 36.0 * 65535.0;
    constexpr double CERTAIN = 1.0 - 0.5 / 65535.0;
    Boards results;
    for (uint32_t i : indexes_by_pips(BearoffDB::MAX_CHECKERS)) {
        const Board board = board_of(i);
        double acc[BearoffDB::N_ROLLS] = {};
        for (const Roll& roll : ROLLS) {
            possible_boards(board, roll.die1, roll.die2, results);
            const uint16_t* g = db.get_gammon_distribution(best_successor(db, results));
            // A successor without a gammon row adds nothing for that roll.
            if (g == nullptr) continue;
            for (int n = 0; n + 1 < BearoffDB::N_ROLLS; ++n) acc[n + 1] += roll.weight * static_cast<double>(g[n]);
        }
        BearoffDB::Row& row = db.gammon_dists[static_cast<size_t>(db.gammon_index[i])];
        row[0] = 65535;
        for (int n = 1; n < BearoffDB::N_ROLLS; ++n) {
            const double v = acc[n] / SCALE;
            if (v >= CERTAIN)
                row[n] = 65535;
            else if (v > -0.5 / 65535.0)
                row[n] = static_cast<uint16_t>(std::trunc(v * 65535.0 + 0.5));
            else
                row[n] = 0;
        }
    }
}

inline void generate(BearoffDB& db) {
    BearoffDB::init_binom();
    db.loaded = false;
    db.dist[0] = BearoffDB::Row{};
    db.dist[0][0] = 65535;
    db.mean_rolls[0] = 0.0f;
    constexpr int N = BearoffDB::N_ROLLS;
    Boards results;
    for (uint32_t i : indexes_by_pips(0)) {
        // Index 0, the empty position, was set above: finished in zero rolls with certainty.
        if (i == 0) continue;
        const Board board = board_of(i);
        double acc[N] = {};
        double total_weight = 0.0;
        for (const Roll& roll : ROLLS) {
            possible_boards(board, roll.die1, roll.die2, results);
            const BearoffDB::Row& s = db.dist[best_successor(db, results)];
            for (int n = 0; n + 1 < N; ++n) acc[n + 1] += roll.weight * static_cast<double>(s[n]);
            total_weight += roll.weight;
        }
        double v[N];
        v[0] = 0.0;
        for (int n = 1; n < N; ++n) v[n] = acc[n] / 65535.0 / total_weight;
        int64_t q[N];
        int64_t sum = 0;
        int m = 0;
        for (int n = 0; n < N; ++n) {
            q[n] = static_cast<int64_t>(std::trunc(v[n] * 65535.0 + 0.5));
            sum += q[n];
            if (v[n] > v[m]) m = n;
        }
        // Puts the rounding residue on the largest bucket so the row sums to exactly 65535; a
        // rounded sum of 65534 adds 1 to that bucket.
        q[m] += 65535 - sum;
        double mean = 0.0;
        for (int n = 0; n < N; ++n) {
            db.dist[i][n] = static_cast<uint16_t>(std::clamp<int64_t>(q[n], 0, 65535));
            // The mean comes from the stored, quantized row, and it is what best_successor
            // compares later.
            mean += static_cast<double>(n) * db.dist[i][n] / 65535.0;
        }
        db.mean_rolls[i] = static_cast<float>(mean);
    }
    generate_gammon_distributions(db);
    db.loaded = true;
}

}  // namespace orvane::reference
