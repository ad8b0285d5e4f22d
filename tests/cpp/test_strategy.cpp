/*
 * Tests the base Strategy behaviour through two small subclasses that look a board up by its count
 * on point 5. TableStrategy returns a stored equity and records the number of calls and the last
 * race flag. ProbsStrategy returns stored probabilities. Candidate lists are built from
 * contact_board variants that differ only on points 5 and 6, so each candidate maps to its own
 * table entry. The tests cover equity-to-probability conversion, the race flag, tie-breaking,
 * exact scoring of finished games, cubeful choice, gammon cleaning and identity numbering.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "board.h"
#include "cube.h"
#include "strategy.h"

using namespace orvane;

namespace {

// 15 checkers a side, nobody off, in contact.
Board contact_board(int tag = 0) {
    Board b{};
    // Positive counts are the mover's checkers and negative counts the opponent's. tag moves that
    // many mover checkers from point 6 to point 5, so each side keeps 15 (2+5+3+5).
    b[24] = 2; b[13] = 5; b[8] = 3; b[6] = 5 - tag; b[5] = tag;
    b[1] = -2; b[12] = -5; b[17] = -3; b[19] = -5;
    return b;
}

// A player that has borne everything off while the opponent has nothing off
// and a checker on its bar: a backgammon win.
Board backgammon_win() {
    Board b{};
    b[OPPONENT_BAR] = 1;
    b[20] = -14;
    return b;
}

// Scores a board by looking up its tag (the checkers on point 5); counts calls.
class TableStrategy : public Strategy {
public:
    explicit TableStrategy(std::map<int, double> scores) : scores_(std::move(scores)) {}
    double evaluate(const Board& board, bool race) const override {
        ++calls;
        last_race = race;
        // std::map::at throws for a missing tag, so a strategy built with an empty map fails
        // loudly if evaluate is ever reached.
        return scores_.at(board[5]);
    }
    // Mutable so the const evaluate can record what it was asked.
    mutable int calls = 0;
    mutable bool last_race = false;

private:
    std::map<int, double> scores_;
};

// Answers fixed probabilities by tag.
class ProbsStrategy : public Strategy {
public:
    explicit ProbsStrategy(std::map<int, Probs> probs) : probs_(std::move(probs)) {}
    double evaluate(const Board&, bool) const override { return 0.0; }
    Probs evaluate_probs(const Board& board, bool) const override { return probs_.at(board[5]); }

private:
    std::map<int, Probs> probs_;
};

}  // namespace

TEST(Strategy, ProbabilitiesFromEquityAreClamped) {
    struct Case { double equity; float win; };
    // Equity e becomes win probability (e + 1) / 2 clamped to [0, 1], with every gammon field left
    // 0. For example, 0.3 gives 0.65, 1.7 gives 1.35 and is clamped to 1, and -2 gives -0.5 and is
    // clamped to 0.
    for (const Case& c : {Case{0.3, 0.65f}, Case{1.7, 1.0f}, Case{-2.0, 0.0f}}) {
        TableStrategy s({{0, c.equity}});
        EXPECT_EQ(s.evaluate_probs(contact_board(), false), (Probs{c.win, 0, 0, 0, 0})) << c.equity;
    }
}

TEST(Strategy, PreMoveBoardDecidesTheRaceFlag) {
    TableStrategy s({{0, 0.0}});
    Board race{};
    race[3] = 15;
    race[20] = -15;
    // The second argument here is the pre-move board, and that board sets the flag: a pure race
    // before the move gives true even though the evaluated board is in contact.
    s.evaluate_probs(contact_board(), race);
    EXPECT_TRUE(s.last_race);
    s.best_move_index(Boards{contact_board()}, contact_board());
    EXPECT_FALSE(s.last_race);
}

TEST(Strategy, FirstMaximumWins) {
    TableStrategy s({{0, 0.2}, {1, 0.5}, {2, 0.5}});
    const Boards c = {contact_board(0), contact_board(1), contact_board(2)};
    // Tags 1 and 2 tie at 0.5, and the lower index wins.
    EXPECT_EQ(s.best_move_index(c, false), 1);
    double eq[3];
    EXPECT_EQ(s.evaluate_candidates_equity(c, contact_board(), eq), 1);
    EXPECT_NEAR(eq[0], 0.2, 1e-6);  // through single-precision probabilities
    EXPECT_EQ(eq[2], 0.5);
    // An empty list yields index 0 and writes nothing, so a null equity array is accepted.
    EXPECT_EQ(s.best_move_index(Boards{}, false), 0);
    EXPECT_EQ(s.evaluate_candidates_equity(Boards{}, contact_board(), nullptr), 0);
}

TEST(Strategy, FinishedCandidatesAreScoredExactly) {
    TableStrategy s({{0, 0.9}});
    const Boards c = {contact_board(), backgammon_win()};
    double eq[2];
    Probs probs[2];
    // backgammon_win is a finished game scored exactly at 3, which beats the evaluated 0.9.
    EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(c, contact_board(), eq, probs), 1);
    EXPECT_EQ(eq[1], 3.0);
    EXPECT_EQ(probs[1], (Probs{1, 1, 1, 0, 0}));
    EXPECT_EQ(s.calls, 1);  // the finished candidate never reaches the evaluator

    Probs best{};
    EXPECT_EQ(s.batch_evaluate_candidates_best_prob(c, contact_board(), nullptr, &best), 1);
    EXPECT_EQ(best, (Probs{1, 1, 1, 0, 0}));
    EXPECT_EQ(s.batch_evaluate_candidates_equity(c, contact_board(), eq), 1);
}

TEST(Strategy, FinishedGameProbabilities) {
    // The expected values show the field order: win, gammon win, backgammon win, gammon loss,
    // backgammon loss.
    const std::pair<int, Probs> cases[] = {
        {1, {1, 0, 0, 0, 0}}, {2, {1, 1, 0, 0, 0}}, {3, {1, 1, 1, 0, 0}},
        {-1, {0, 0, 0, 0, 0}}, {-2, {0, 0, 0, 1, 0}}, {-3, {0, 0, 0, 1, 1}}};
    for (const auto& [r, p] : cases) EXPECT_EQ(finished_game_probs(r), p) << r;
}

TEST(Strategy, EmptyListsWriteOnlyTheBestProbabilities) {
    TableStrategy s({});
    Probs best = {9, 9, 9, 9, 9};
    // With no candidates, best_prob resets best to all zeros, while equity_probs leaves its output
    // as it was.
    EXPECT_EQ(s.batch_evaluate_candidates_best_prob(Boards{}, contact_board(), nullptr, &best), 0);
    EXPECT_EQ(best, (Probs{0, 0, 0, 0, 0}));
    Probs untouched = {9, 9, 9, 9, 9};
    EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(Boards{}, contact_board(), nullptr, &untouched), 0);
    EXPECT_EQ(untouched, (Probs{9, 9, 9, 9, 9}));
}

TEST(Strategy, CubefulNearTieGoesToBetterCubelessEquity) {
    // Under Jacoby with a fully live centred cube every win chance above the
    // cash point is worth exactly +1, so only the cubeless equity separates them.
    CubeInfo cube;
    cube.jacoby = true;
    const Probs weaker = {0.90f, 0.05f, 0, 0.01f, 0};
    const Probs stronger = {0.92f, 0.30f, 0.02f, 0.01f, 0};
    // Both probability sets have the same cubeful value, so only the tie-break can separate them.
    ASSERT_EQ(cl2cf(weaker, cube, 1.0f), cl2cf(stronger, cube, 1.0f));
    // Both orders are tried, so the first-index rule alone cannot produce the expected answer.
    for (bool stronger_first : {true, false}) {
        ProbsStrategy s({{0, stronger_first ? stronger : weaker}, {1, stronger_first ? weaker : stronger}});
        const Boards c = {contact_board(0), contact_board(1)};
        const int expected = stronger_first ? 0 : 1;
        EXPECT_EQ(s.best_move_index_cubeful(c, contact_board(), cube, 1.0f), expected);
        int out[2] = {-1, -1};
        const CubeInfo cubes[2] = {cube, cube};
        s.best_move_index_cubeful_multi(c, contact_board(), cubes, 2, 1.0f, out);
        EXPECT_EQ(out[0], expected);
        EXPECT_EQ(out[1], expected);
    }
}

TEST(Strategy, CubefulMultiWithoutCandidatesOrCubes) {
    TableStrategy s({});
    const CubeInfo cubes[2];
    int out[2] = {7, 7};
    // An empty list puts 0 into every cube's slot, but a count of zero cubes writes nothing at
    // all.
    s.best_move_index_cubeful_multi(Boards{}, contact_board(), cubes, 2, -1.0f, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    int none[1] = {7};
    s.best_move_index_cubeful_multi(Boards{contact_board()}, contact_board(), cubes, 0, -1.0f, none);
    EXPECT_EQ(none[0], 7);
    EXPECT_EQ(s.best_move_index_cubeful(Boards{}, contact_board(), cubes[0], -1.0f), 0);
}

TEST(Strategy, ImpossibleGammonsAreCleaned) {
    const Probs all = {0.5f, 0.2f, 0.1f, 0.2f, 0.1f};
    Board contact = contact_board();
    Board mover_off = contact;  // the mover has borne one checker off
    // The mover's 15 drop to 14, so one is off and the mover can no longer lose a gammon or
    // backgammon.
    mover_off[6] -= 1;
    Board opp_off = contact;  // the opponent has borne one checker off
    opp_off[19] += 1;
    Board race_clear{};  // race, nobody back on either side
    race_clear[3] = 15;
    race_clear[20] = -15;
    Board mover_back{};  // race, a mover checker still in the opponent's home board
    mover_back[19] = 1; mover_back[3] = 14;
    mover_back[20] = -15;
    Board opp_back{};  // race, an opponent checker still in the mover's home board
    opp_back[3] = 15;
    opp_back[4] = -1; opp_back[20] = -14;
    struct Case { const char* name; Board board; Probs expected; };
    // Each case zeroes the outcomes the board rules out. A side with a checker off can no longer
    // be gammoned. In a race, a side can be backgammoned only while it still has a checker in the
    // other side's home board.
    const Case cases[] = {
        {"contact", contact, all},
        {"mover off", mover_off, {0.5f, 0.2f, 0.1f, 0, 0}},
        {"opponent off", opp_off, {0.5f, 0, 0, 0.2f, 0.1f}},
        {"race, nobody back", race_clear, {0.5f, 0.2f, 0, 0.2f, 0}},
        {"race, mover back", mover_back, {0.5f, 0.2f, 0, 0.2f, 0.1f}},
        {"race, opponent back", opp_back, {0.5f, 0.2f, 0.1f, 0.2f, 0}},
    };
    for (const Case& c : cases) {
        Probs p = all;
        clean_impossible_gammons(c.board, p);
        EXPECT_EQ(p, c.expected) << c.name;
    }
}

TEST(Strategy, IdentitiesIncreaseByOne) {
    TableStrategy a({});
    TableStrategy b({});
    EXPECT_GE(a.eval_identity(), 1);
    // Every construction, copies included, gets an identity one above the previous one.
    EXPECT_EQ(b.eval_identity(), a.eval_identity() + 1);
    TableStrategy c(b);
    EXPECT_EQ(c.eval_identity(), b.eval_identity() + 1);
    // For this subclass root_pin_for answers -1.
    EXPECT_EQ(a.root_pin_for(contact_board()), -1);
}
