#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <random>

#include "../../engine/bearoff_successors.h"
#include "bearoff.h"
#include "bearoff_reference.h"
#include "generated_bearoff.h"
#include "bearoff_strategy.h"
#include "cancellation.h"
#include "cube.h"
#include "moves.h"

using namespace orvane;

namespace {

using testing_fixtures::generated_bearoff_db;

// Missing trailing counts are 0.
uint32_t index_of(std::initializer_list<int> counts) {
    std::vector<int> c(counts);
    c.resize(6, 0);
    return BearoffDB::position_index(c.data());
}

// Player's home counts on points 1..6, opponent's on its points 1..6
// (board entries 24 down to 19).
Board race_board(std::initializer_list<int> mine, std::initializer_list<int> theirs) {
    Board b{};
    int i = 0;
    for (int v : mine) b[1 + i++] = v;
    i = 0;
    for (int v : theirs) b[24 - i++] = -v;
    return b;
}

std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("orvane_bearoff_" + std::to_string(::getpid()) + "_" + name))
        .string();
}

std::vector<char> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void expect_same_tables(const BearoffDB& a, const BearoffDB& b) {
    EXPECT_EQ(a.is_loaded(), b.is_loaded());
    EXPECT_EQ(0, std::memcmp(a.dist.data(), b.dist.data(), sizeof(a.dist)));
    EXPECT_EQ(0, std::memcmp(a.mean_rolls.data(), b.mean_rolls.data(), sizeof(a.mean_rolls)));
    EXPECT_EQ(a.gammon_index, b.gammon_index);
    EXPECT_EQ(a.gammon_dists, b.gammon_dists);
}

}  // namespace

TEST(BearoffIndex, RoundTripOverEveryPosition) {
    int previous_total = 0;
    for (uint32_t i = 0; i < BearoffDB::N_POSITIONS; ++i) {
        int c[6];
        BearoffDB::index_to_position(i, c);
        int total = 0;
        for (int v : c) {
            ASSERT_GE(v, 0) << i;
            total += v;
        }
        ASSERT_LE(total, 15) << i;
        ASSERT_GE(total, previous_total) << i;  // ranked by total first
        previous_total = total;
        ASSERT_EQ(BearoffDB::position_index(c), i);
    }
}

TEST(BearoffIndex, Anchors) {
    struct Case { std::initializer_list<int> counts; uint32_t index; };
    const Case cases[] = {
        {{0, 0, 0, 0, 0, 0}, 0},      {{1, 0, 0, 0, 0, 0}, 1},      {{0, 0, 0, 0, 0, 1}, 6},
        {{2, 0, 0, 0, 0, 0}, 7},      {{1, 1, 0, 0, 0, 0}, 8},      {{0, 0, 0, 0, 0, 2}, 27},
        {{15, 0, 0, 0, 0, 0}, 38760}, {{0, 0, 0, 0, 0, 15}, 54263},
    };
    for (const Case& c : cases) EXPECT_EQ(index_of(c.counts), c.index);

    Board b{};
    b[24] = -2;
    b[19] = -1;
    EXPECT_EQ(BearoffDB::board_to_opponent_index(b), index_of({2, 0, 0, 0, 0, 1}));
}

TEST(BearoffIndex, RefusesWhatIsNoPosition) {
    for (uint32_t bad : {BearoffDB::N_POSITIONS, BearoffDB::N_POSITIONS + 1, UINT32_MAX}) {
        int c[6];
        EXPECT_THROW(BearoffDB::index_to_position(bad, c), std::invalid_argument) << bad;
    }
    EXPECT_EQ(index_of({-1, 0, 0, 0, 0, 0}), BearoffDB::N_POSITIONS);
    EXPECT_EQ(index_of({16, 0, 0, 0, 0, 0}), BearoffDB::N_POSITIONS);
    EXPECT_EQ(index_of({5, 5, 5, 5, 5, 5}), BearoffDB::N_POSITIONS);
    // Counts whose sum would overflow an int (and wrap to a small total).
    constexpr int big = std::numeric_limits<int>::max();
    EXPECT_EQ(index_of({big, 1}), BearoffDB::N_POSITIONS);
    EXPECT_EQ(index_of({big, big, 2}), BearoffDB::N_POSITIONS);
    EXPECT_EQ(index_of({big, big, big, big, 2}), BearoffDB::N_POSITIONS);
    // An opponent count whose negation does not fit an int.
    for (int point : {19, 24}) {
        Board b{};
        b[point] = std::numeric_limits<int>::min();
        EXPECT_EQ(BearoffDB::board_to_opponent_index(b), BearoffDB::N_POSITIONS) << point;
    }
}

TEST(BearoffFile, SaveOfUnfilledDatabaseCreatesNoFile) {
    auto db = std::make_unique<BearoffDB>();
    const std::string path = temp_path("never_filled.bin");
    std::remove(path.c_str());
    EXPECT_FALSE(db->save(path));
    EXPECT_FALSE(std::filesystem::exists(path));
}

// The checks below share one generated database: generation is the slow part
// and every test runs in a process of its own.
namespace {

void check_known_rows(const BearoffDB& db) {
    ASSERT_TRUE(db.is_loaded());

    BearoffDB::Row empty{};
    empty[0] = 65535;
    EXPECT_EQ(db.dist[0], empty);
    EXPECT_EQ(db.mean_rolls[0], 0.0f);

    BearoffDB::Row one_roll{};
    one_roll[1] = 65535;
    const uint32_t one_on_ace = index_of({1, 0, 0, 0, 0, 0});
    EXPECT_EQ(db.dist[one_on_ace], one_roll);
    EXPECT_EQ(db.mean_rolls[one_on_ace], 1.0f);

    // A lone checker on the 6-point misses with 1-1, 1-2, 1-3, 1-4 and 2-3.
    const uint32_t one_on_six = index_of({0, 0, 0, 0, 0, 1});
    EXPECT_EQ(db.dist[one_on_six][1], 49151);
    EXPECT_EQ(db.dist[one_on_six][2], 65535 - 49151);

    // Only 3-3, 4-4, 5-5 and 6-6 clear two checkers off the 6-point at once.
    const uint32_t two_on_six = index_of({0, 0, 0, 0, 0, 2});
    EXPECT_EQ(db.dist[two_on_six][1], 7282);
    EXPECT_EQ(db.dist[two_on_six][0], 0);

    for (uint32_t i = 0; i < BearoffDB::N_POSITIONS; ++i) {
        const auto& row = db.dist[i];
        ASSERT_EQ(std::accumulate(row.begin(), row.end(), 0), 65535) << i;
    }
    // More checkers never bear off faster.
    EXPECT_LT(db.mean_rolls[index_of({0, 0, 0, 0, 0, 14})], db.mean_rolls[index_of({0, 0, 0, 0, 0, 15})]);
}

void check_gammon_rows(const BearoffDB& db) {
    int32_t expected_row = 0;
    for (uint32_t i = 0; i < BearoffDB::N_POSITIONS; ++i) {
        const int32_t row = db.gammon_index[i];
        if (db.checkers_on_board(i) == 15) {
            ASSERT_EQ(row, expected_row++) << i;
            const uint16_t* g = db.get_gammon_distribution(i);
            ASSERT_NE(g, nullptr);
            ASSERT_EQ(g[0], 65535);
            for (int n = 1; n < 32; ++n) ASSERT_LE(g[n], g[n - 1]) << i;  // survival curve
        } else {
            ASSERT_EQ(row, -1) << i;
            ASSERT_EQ(db.get_gammon_distribution(i), nullptr);
        }
    }
    EXPECT_EQ(expected_row, 15504);
    EXPECT_EQ(db.gammon_dists.size(), 15504u);

    // Any roll bears a checker off fifteen on the ace point.
    BearoffDB::Row off_at_once{};
    off_at_once[0] = 65535;
    const uint16_t* g = db.get_gammon_distribution(index_of({15, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(std::equal(off_at_once.begin(), off_at_once.end(), g));
}

// Equally fast successors are told apart by the sorted order of the legal
// results, the first one winning; picking another of them changes these rows.
// The digest covers every table and was checked against a separate, plain
// computation of the generation rules.
void check_exact_tables(const BearoffDB& db) {
    const auto& r = db.dist[index_of({1, 13, 1})];
    EXPECT_EQ(std::vector<int>(r.begin() + 4, r.begin() + 8), (std::vector<int>{24, 1386, 11434, 27348}));
    const uint16_t* g = db.get_gammon_distribution(index_of({10, 0, 0, 0, 3, 2}));
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(std::vector<int>(g, g + 4), (std::vector<int>{65535, 5461, 0, 0}));

    uint64_t h = 0xcbf29ce484222325ULL;
    auto mix = [&h](uint64_t v) { h = (h ^ v) * 0x100000001b3ULL; };
    for (const auto& row : db.dist)
        for (uint16_t v : row) mix(v);
    for (float m : db.mean_rolls) mix(std::bit_cast<uint32_t>(m));
    for (const auto& row : db.gammon_dists)
        for (uint16_t v : row) mix(v);
    EXPECT_EQ(h, 0x7c69cea428f68106ULL);
}

void check_is_bearoff(const BearoffDB& db) {
    const auto unloaded = std::make_unique<BearoffDB>();
    const Board simple = race_board({2, 1}, {3});

    struct Case { const char* name; Board board; bool expected; };
    std::vector<Case> cases = {{"simple", simple, true}, {"player off", race_board({}, {3}), true}};
    Board b = simple;
    b[25] = 1;
    cases.push_back({"player bar", b, false});
    b = simple;
    b[0] = 1;
    cases.push_back({"opponent bar", b, false});
    b = simple;
    b[7] = 1;
    cases.push_back({"player on 7", b, false});
    b = simple;
    b[18] = -1;
    cases.push_back({"opponent on 18", b, false});
    cases.push_back({"16 home checkers", race_board({16}, {3}), false});
    cases.push_back({"30 home checkers", race_board({5, 5, 5, 5, 5, 5}, {3}), false});
    cases.push_back({"opponent 16", race_board({1}, {10, 6}), false});
    constexpr int big = std::numeric_limits<int32_t>::max();
    cases.push_back({"home counts summing past int", race_board({big, big, 2}, {3}), false});
    cases.push_back({"opponent counts summing past int", race_board({1}, {big, 1}), false});
    for (const Case& c : cases) {
        EXPECT_EQ(db.is_bearoff(c.board), c.expected) << c.name;
        EXPECT_FALSE(unloaded->is_bearoff(c.board)) << c.name;
    }
}

void check_probability_anchors(const BearoffDB& db) {
    // Both sides certain to finish in one roll: whoever rolls first wins.
    const Board aces = race_board({1}, {1});
    EXPECT_EQ(db.lookup_probs(aces, false)[0], 1.0f);
    EXPECT_EQ(db.lookup_probs(aces, true)[0], 0.0f);
    EXPECT_FLOAT_EQ(db.lookup_epc(aces, 0), 8.166667f);
    EXPECT_FLOAT_EQ(db.lookup_epc(aces, 1), 8.166667f);

    // Fewer than 15 checkers cannot be gammoned; backgammons are never given.
    const Probs p = db.lookup_probs(race_board({3, 2}, {0, 0, 0, 0, 0, 14}), false);
    EXPECT_EQ(p[1], 0.0f);
    EXPECT_EQ(p[3], 0.0f);
    EXPECT_EQ(p[2], 0.0f);
    EXPECT_EQ(p[4], 0.0f);

    // A lone ace-point checker against fifteen on the 6-point: a certain gammon
    // on roll; after the move, unless the opponent's first roll bears one off.
    const Board crushing = race_board({1}, {0, 0, 0, 0, 0, 15});
    EXPECT_EQ(db.lookup_probs(crushing, false)[1], 1.0f);
    const uint16_t* g = db.get_gammon_distribution(index_of({0, 0, 0, 0, 0, 15}));
    EXPECT_EQ(db.lookup_probs(crushing, true)[1], static_cast<float>(g[1]) * (1.0f / 65535.0f));
}

void check_views_agree(const BearoffDB& db) {
    // The position with the player on roll equals the flipped position just
    // after the opponent's move: the two views are the same game.
    const Board boards[] = {race_board({2, 2, 3, 3, 3, 2}, {0, 0, 4, 4, 4, 3}),
                            race_board({0, 0, 0, 0, 0, 15}, {1, 1, 1, 1, 1, 10}),
                            race_board({1, 0, 2}, {0, 3, 3, 3, 3, 3})};
    for (const Board& b : boards) {
        const Probs on_roll = db.lookup_probs(b, false);
        const Probs other = db.lookup_probs(flip(b), true);
        EXPECT_NEAR(on_roll[0] + other[0], 1.0f, 1e-5f);
        EXPECT_EQ(on_roll[1], other[3]);
        EXPECT_EQ(on_roll[3], other[1]);
    }
}

void check_oversized_home_boards(const BearoffDB& db) {
    for (const Board& b : {race_board({16}, {3}), race_board({5, 5, 5, 5, 5, 5}, {3})}) {
        for (const Board& either_side : {b, flip(b)}) EXPECT_THROW(db.lookup_probs(either_side, true), std::invalid_argument);
        EXPECT_THROW(db.lookup_epc(b, 0), std::invalid_argument);
        EXPECT_THROW(db.get_mean_rolls(flip(b), 1), std::invalid_argument);
        EXPECT_NO_THROW(db.get_mean_rolls(b, 1));
    }
}

void check_save_load_identical(const BearoffDB& db) {
    const std::string path = temp_path("roundtrip.bin");
    ASSERT_TRUE(db.save(path));
    const std::vector<char> bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 4899292u);
    uint32_t header[7];
    std::memcpy(header, bytes.data(), sizeof(header));
    const uint32_t expected[7] = {0x42454152, 1, 6, 15, 32, 54264, 15504};
    EXPECT_TRUE(std::equal(header, header + 7, expected));
    EXPECT_EQ(std::string(bytes.data(), 4), "RAEB");

    auto copy = std::make_unique<BearoffDB>();
    ASSERT_TRUE(copy->load(path));
    expect_same_tables(*copy, db);
    std::remove(path.c_str());
}

void check_bad_files_refused(const BearoffDB& db) {
    const std::string good_path = temp_path("good.bin");
    ASSERT_TRUE(db.save(good_path));
    const std::vector<char> good = read_file(good_path);
    std::remove(good_path.c_str());

    auto set_word = [](std::vector<char> bytes, size_t offset, uint32_t value) {
        std::memcpy(bytes.data() + offset, &value, 4);
        return bytes;
    };
    auto truncated = [&](size_t size) { return std::vector<char>(good.begin(), good.begin() + size); };
    constexpr size_t GAMMON_INDEX_AT = 3689980;
    // A complete file in every other respect: one more row, and the count says so.
    std::vector<char> extra_row = set_word(good, 24, 15505);
    extra_row.insert(extra_row.end(), 64, '\0');
    struct Case { const char* name; std::vector<char> bytes; };
    const Case cases[] = {
        {"empty", {}},
        {"half header", truncated(14)},
        {"header only", truncated(28)},
        {"inside dist", truncated(1000000)},
        {"inside gammon rows", truncated(good.size() - 1)},
        {"magic", set_word(good, 0, 0x42454153)},
        {"version", set_word(good, 4, 2)},
        {"points", set_word(good, 8, 7)},
        {"positions", set_word(good, 20, 54263)},
        {"more gammon rows than the file holds", set_word(good, 24, 15505)},
        {"another gammon row count", extra_row},
        {"huge gammon row count", set_word(good, 24, 0xFFFFFFFF)},
        {"gammon index past the rows", set_word(good, GAMMON_INDEX_AT + 4 * 40000, 15504)},
        {"gammon index below -1", set_word(good, GAMMON_INDEX_AT, static_cast<uint32_t>(-2))},
    };

    const std::string path = temp_path("bad.bin");
    auto loaded = std::make_unique<BearoffDB>();
    write_file(path, good);
    ASSERT_TRUE(loaded->load(path));
    auto fresh = std::make_unique<BearoffDB>();
    const auto pristine = std::make_unique<BearoffDB>();
    // Refused files change no table, so caches keyed by the contents stay valid.
    const uint64_t loaded_contents = loaded->content_generation();
    const uint64_t fresh_contents = fresh->content_generation();
    for (const Case& c : cases) {
        write_file(path, c.bytes);
        EXPECT_FALSE(loaded->load(path)) << c.name;
        EXPECT_FALSE(fresh->load(path)) << c.name;
        expect_same_tables(*loaded, db);
        expect_same_tables(*fresh, *pristine);
        EXPECT_EQ(loaded->content_generation(), loaded_contents) << c.name;
        EXPECT_EQ(fresh->content_generation(), fresh_contents) << c.name;
    }
    std::remove(path.c_str());
    EXPECT_FALSE(fresh->load(temp_path("does_not_exist.bin")));

    // Trailing bytes after the last gammon row are ignored.
    std::vector<char> longer = good;
    longer.insert(longer.end(), 100, '\x7f');
    write_file(path, longer);
    EXPECT_TRUE(fresh->load(path));
    expect_same_tables(*fresh, db);
    EXPECT_NE(fresh->content_generation(), fresh_contents);
    // A copy has its own contents from then on.
    const auto copy = std::make_unique<BearoffDB>(*fresh);
    EXPECT_NE(copy->content_generation(), fresh->content_generation());
    std::remove(path.c_str());
}

}  // namespace

TEST(BearoffGenerated, Tables) {
    const BearoffDB& db = generated_bearoff_db();
    check_known_rows(db);
    check_gammon_rows(db);
    check_exact_tables(db);
}

TEST(BearoffGenerated, Lookups) {
    const BearoffDB& db = generated_bearoff_db();
    check_is_bearoff(db);
    check_probability_anchors(db);
    check_views_agree(db);
    check_oversized_home_boards(db);
}

TEST(BearoffGenerated, File) {
    const BearoffDB& db = generated_bearoff_db();
    check_save_load_identical(db);
    check_bad_files_refused(db);
}

TEST(BearoffGenerated, SameTablesAsTheGeneralMoveGenerator) {
    const BearoffDB& db = generated_bearoff_db();
    auto old = std::make_unique<BearoffDB>();
    reference::generate(*old);
    expect_same_tables(db, *old);

    // Gammon rows computed on their own (after a load) pick the same successors.
    auto again = std::make_unique<BearoffDB>(db);
    again->gammon_index.fill(0);
    again->gammon_dists.clear();
    again->generate_gammon_distributions();
    expect_same_tables(*again, db);
}

TEST(BearoffSuccessor, SameChoiceAsTheGeneralMoveGeneratorUnderTies) {
    // Three distinct means make ties between most successors, so both the set
    // of legal results and the tie order are exercised on every position.
    auto db = std::make_unique<BearoffDB>();
    std::mt19937 rng(5);
    for (float& m : db->mean_rolls) m = static_cast<float>(rng() % 3);
    Boards results;
    int c[BearoffDB::N_POINTS];
    for (uint32_t i = 1; i < BearoffDB::N_POSITIONS; ++i) {
        BearoffDB::index_to_position(i, c);
        const Board board = reference::board_of(i);
        for (const reference::Roll& roll : reference::ROLLS) {
            possible_boards(board, roll.die1, roll.die2, results);
            ASSERT_EQ(bearoff_best_successor(db->mean_rolls.data(), c, roll.die1, roll.die2),
                      reference::best_successor(*db, results))
                << i << " " << roll.die1 << roll.die2;
        }
    }
}

// --- BearoffStrategy --------------------------------------------------------

namespace {

// Prefers the candidate with the most pips, so it disagrees with any racer.
class PipFallback : public Strategy {
public:
    double evaluate(const Board& board, bool) const override {
        ++calls;
        return pip_counts(board).first;
    }
    int root_pin_for(const Board&) const override { return 7; }
    void best_move_index_cubeful_multi(const Boards&, const Board&, const CubeInfo*, int n, float,
                                       int* out) const override {
        ++calls;
        for (int s = 0; s < n; ++s) out[s] = 99;
    }
    mutable int calls = 0;
};

// A hand-made database: the opponent needs exactly 2 rolls; one player
// position finishes in 1 roll (a sure win after the move), the others in 3.
struct SmallDb {
    std::unique_ptr<BearoffDB> db = std::make_unique<BearoffDB>();
    SmallDb() {
        auto certain_in = [&](std::initializer_list<int> counts, int rolls) {
            BearoffDB::Row row{};
            row[rolls] = 65535;
            db->dist[index_of(counts)] = row;
        };
        certain_in({0, 0, 1}, 2);     // opponent
        certain_in({1}, 1);           // fast
        certain_in({0, 0, 0, 1}, 1);  // fast, an equal alternative
        certain_in({0, 1}, 3);        // slow
        db->gammon_index.fill(-1);
        db->loaded = true;
    }
};

const Board FAST = race_board({1}, {0, 0, 1});
const Board FAST_TOO = race_board({0, 0, 0, 1}, {0, 0, 1});
const Board SLOW = race_board({0, 1}, {0, 0, 1});

Board contact_board() {
    Board b = race_board({1}, {0, 0, 1});
    b[13] = 1;
    b[10] = -1;
    return b;
}

}  // namespace

TEST(BearoffStrategy, BearoffListsComeFromTheDatabase) {
    SmallDb small;
    auto fallback = std::make_shared<PipFallback>();
    const BearoffStrategy s(fallback, small.db.get());
    const Boards list = {SLOW, FAST, FAST_TOO};

    EXPECT_EQ(s.evaluate(FAST, true), 1.0);
    EXPECT_EQ(s.evaluate(SLOW, true), -1.0);
    EXPECT_EQ(s.evaluate_probs(FAST, SLOW), (Probs{1, 0, 0, 0, 0}));
    EXPECT_EQ(s.best_move_index(list, true), 1);  // equal candidates: the first
    EXPECT_EQ(s.best_move_index(list, SLOW), 1);
    EXPECT_EQ(s.best_move_index_cubeful(list, SLOW, CubeInfo{}, -1.0f), 1);
    CubeInfo cubes[2] = {CubeInfo{}, CubeInfo{}};
    cubes[1].cube_value = 2;
    cubes[1].owner = CubeOwner::PLAYER;
    int out[2] = {-5, -5};
    s.best_move_index_cubeful_multi(list, SLOW, cubes, 2, -1.0f, out);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(fallback->calls, 0);

    // Its answers are not the fallback's: results cached under one are not the other's.
    EXPECT_NE(s.eval_identity(), fallback->eval_identity());
    EXPECT_EQ(s.root_pin_for(FAST), 7);
}

TEST(BearoffStrategy, MixedListsAndUncoveredBoardsGoToTheFallback) {
    SmallDb small;
    auto fallback = std::make_shared<PipFallback>();
    const BearoffStrategy s(fallback, small.db.get());

    // One contact candidate sends the whole list to the fallback.
    const Boards mixed = {SLOW, FAST, contact_board()};
    EXPECT_EQ(s.best_move_index(mixed, true), 2);
    int out[2] = {-5, -5};
    s.best_move_index_cubeful_multi(mixed, SLOW, std::array<CubeInfo, 2>{}.data(), 2, -1.0f, out);
    EXPECT_EQ(out[0], 99);
    EXPECT_EQ(out[1], 99);

    // Boards with more home checkers than a side has never reach the tables.
    for (const Board& b : {race_board({16}, {0, 0, 1}), race_board({5, 5, 5, 5, 5, 5}, {0, 0, 1}),
                           flip(race_board({16}, {0, 0, 1}))}) {
        const int before = fallback->calls;
        EXPECT_EQ(s.evaluate(b, true), pip_counts(b).first);
        EXPECT_EQ(fallback->calls, before + 1);
    }

    // An unloaded database answers nothing; an outer wrapper without answers
    // leaves the question to the inner one.
    const auto unloaded = std::make_unique<BearoffDB>();
    const BearoffStrategy blind(fallback, unloaded.get());
    EXPECT_EQ(blind.evaluate(FAST, true), 1.0);  // one pip
    const BearoffStrategy nested(std::make_shared<BearoffStrategy>(fallback, small.db.get()), unloaded.get());
    EXPECT_EQ(nested.evaluate(SLOW, true), -1.0);
}

TEST(BearoffStrategy, EmptyCandidateListsWriteZeroToEverySlot) {
    SmallDb small;
    auto fallback = std::make_shared<PipFallback>();
    const BearoffStrategy s(fallback, small.db.get());
    CubeInfo cubes[3] = {};
    int out[3] = {-5, -5, -5};
    s.best_move_index_cubeful_multi({}, SLOW, cubes, 3, -1.0f, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(out[2], 0);
    out[0] = -5;
    s.best_move_index_cubeful_multi({}, SLOW, cubes, 0, -1.0f, out);
    EXPECT_EQ(out[0], -5);
    EXPECT_EQ(s.best_move_index_cubeful({}, SLOW, cubes[0], -1.0f), 0);
    EXPECT_EQ(fallback->calls, 0);
}

TEST(BearoffGenerate, AStoppedGenerationLeavesTheTablesAsTheyWere) {
    const BearoffDB& done = generated_bearoff_db();
    for (bool loaded : {true, false}) {
        auto db = loaded ? std::make_unique<BearoffDB>(done) : std::make_unique<BearoffDB>();
        CancelToken call;
        const CancelScope scope(&call);
        int polls = 0;
        const CancelWatch watch(call, [&] { return ++polls >= 500; }, std::chrono::milliseconds(0));
        EXPECT_THROW(db->generate(), CallInterrupted);
        EXPECT_EQ(db->is_loaded(), loaded);
        const auto empty = std::make_unique<BearoffDB>();
        const BearoffDB& expected = loaded ? done : *empty;
        EXPECT_TRUE(db->dist == expected.dist && db->mean_rolls == expected.mean_rolls &&
                    db->gammon_index == expected.gammon_index && db->gammon_dists == expected.gammon_dists);
    }
}
