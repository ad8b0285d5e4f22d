#pragma once
// One-sided bearoff database: for every arrangement of up to 15 checkers on a
// side's six home points, the distribution of the number of rolls needed to
// bear off, its mean and, for 15-checker arrangements, the chance of having
// borne off nothing after n rolls. Two-sided race probabilities with gammons
// are combined from both sides' rows at lookup time.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "board.h"
#include "strategy.h"

namespace orvane {

// Names one state of a database's contents: renewed by every change made
// through generate and load, and taken anew by a copy, so that results cached
// under one value never answer for other contents. Values are unique in the
// process.
class ContentStamp {
public:
    ContentStamp() : value_(next()) {}
    ContentStamp(const ContentStamp&) : value_(next()) {}
    ContentStamp& operator=(const ContentStamp&) {
        renew();
        return *this;
    }
    uint64_t value() const { return value_.load(std::memory_order_acquire); }
    void renew() { value_.store(next(), std::memory_order_release); }

private:
    static uint64_t next();
    std::atomic<uint64_t> value_;
};

class BearoffDB {
public:
    static constexpr uint32_t MAGIC = 0x42454152;  // "RAEB" on disk
    static constexpr uint32_t VERSION = 1;
    static constexpr int N_POINTS = 6;
    static constexpr int MAX_CHECKERS = 15;
    static constexpr int N_ROLLS = 32;
    static constexpr uint32_t N_POSITIONS = 54264;          // C(21, 6)
    static constexpr uint32_t N_GAMMON_POSITIONS = 15504;   // C(20, 5)
    static constexpr uint32_t FIRST_FULL_POSITION = 38760;  // C(20, 6)

    using Row = std::array<uint16_t, N_ROLLS>;

    // Tables, in file order. All zero until generate() or a successful load().
    std::array<Row, N_POSITIONS> dist{};
    std::array<float, N_POSITIONS> mean_rolls{};
    std::array<int32_t, N_POSITIONS> gammon_index{};
    std::vector<Row> gammon_dists;
    bool loaded = false;

    // C(n, k) for n <= 21, k <= 6; 0 where k > n.
    static int32_t binom_table_[22][7];
    static bool binom_initialized_;
    static void init_binom();

    // Index of six counts (points 1..6). Counts that do not form a position
    // (a negative count, more than 15 checkers) give N_POSITIONS, which
    // indexes no row.
    static uint32_t position_index(const int* c);
    // The same for counts known to form a position holding `total` checkers,
    // without the checks; the table must be built (init_binom).
    static uint32_t index_of_counts(const int* c, int total);
    // Throws std::invalid_argument for index >= N_POSITIONS.
    static void index_to_position(uint32_t index, int* c);
    static uint32_t board_to_player_index(const Board& board);
    static uint32_t board_to_opponent_index(const Board& board);

    int checkers_on_board(uint32_t index) const;
    bool is_bearoff(const Board& board) const;
    bool is_loaded() const { return loaded; }
    // Changes whenever generate or load changes the tables.
    uint64_t content_generation() const { return content_.value(); }

    // The lookups trust loaded/is_bearoff to the caller, but throw
    // std::invalid_argument rather than read past the tables when a side has
    // more than 15 checkers on its home points.
    Probs lookup_probs(const Board& board, bool post_move) const;
    float lookup_epc(const Board& board, int player) const;
    float get_mean_rolls(const Board& board, int player) const;
    const uint16_t* get_gammon_distribution(uint32_t index) const;

    void generate();
    void generate_gammon_distributions();
    bool save(const std::string& path) const;
    bool load(const std::string& path);

private:
    static uint32_t checked_row(uint32_t index);
    ContentStamp content_;
};

}  // namespace orvane
