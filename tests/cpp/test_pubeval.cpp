/*
 * Checks PubEval's 122 inputs, its finished-game scores, the four weight tables, the default move
 * choice and probabilities, the exact rounding of the score, and the reply score used for opponent
 * replies. inputs_of reads the inputs through compute_inputs. The tests rebuild scores from those
 * inputs and the published weight arrays, some to a tolerance and some bit for bit. NegatedPubEval
 * shows how ReplyScorer treats a subclass that overrides evaluate.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <random>
#include <array>
#include <vector>

#include "board.h"
#include "pubeval.h"
#include "play.h"
#include "random_positions.h"

using namespace orvane;

namespace {

// Every slot is pre-filled with -99, so a slot compute_inputs fails to write shows up instead of
// passing as 0.
std::array<double, PUBEVAL_INPUTS> inputs_of(const Board& b) {
    std::array<double, PUBEVAL_INPUTS> x;
    x.fill(-99.0);
    PubEval().compute_inputs(b, x.data());
    return x;
}

// This is a plain left-to-right sum. Its order differs from evaluate's, so callers compare against
// it with a 1e-12 tolerance.
double dot(const std::array<double, PUBEVAL_INPUTS>& x, const std::array<double, PUBEVAL_INPUTS>& w) {
    double s = 0.0;
    for (int i = 0; i < PUBEVAL_INPUTS; ++i) s += x[i] * w[i];
    return s;
}

}  // namespace

// Reading the table: a single opponent checker (-1) sets input 0, and more opponent checkers set
// nothing. Player counts of 1 and 2 set inputs 1 and 2. Three sets inputs 2 and 3. Four or more
// set input 2 plus (n - 3) / 2 in input 4, so 4 gives 0.5 and 7 gives 2.0. Points 24, 9 and 1
// start their blocks at 0, 75 and 115.
TEST(PubEval, PointBlocks) {
    // Point p is described by inputs 5 * (24 - p) .. + 4.
    struct Case { int checkers; std::array<double, 5> block; };
    const Case cases[] = {
        {-1, {1, 0, 0, 0, 0}}, {-2, {0, 0, 0, 0, 0}}, {-5, {0, 0, 0, 0, 0}}, {0, {0, 0, 0, 0, 0}},
        {1, {0, 1, 0, 0, 0}},  {2, {0, 0, 1, 0, 0}},  {3, {0, 0, 1, 1, 0}},  {4, {0, 0, 1, 0, 0.5}},
        {7, {0, 0, 1, 0, 2.0}},
    };
    for (int point : {24, 9, 1}) {
        for (const Case& c : cases) {
            Board b{};
            b[point] = c.checkers;
            const auto x = inputs_of(b);
            for (int j = 0; j < 5; ++j)
                EXPECT_EQ(x[5 * (24 - point) + j], c.block[j]) << "point " << point << " n " << c.checkers;
        }
    }
}

TEST(PubEval, BarAndBorneOffInputs) {
    Board b{};
    b[OPPONENT_BAR] = 2;
    b[PLAYER_BAR] = 3;  // the player's own bar has no input
    b[6] = 7;           // 15 - 3 - 7 = 5 borne off
    const auto x = inputs_of(b);
    // Two checkers on the opponent's bar give input 120 the value 1.0. Five borne off out of 15
    // give input 121 the value 5/15 = 1/3.
    EXPECT_EQ(x[120], 1.0);
    EXPECT_DOUBLE_EQ(x[121], 1.0 / 3.0);
    double sum = 0.0;
    for (int i = 0; i < 120; ++i) sum += x[i];
    EXPECT_EQ(sum, 1.0 + 2.0);  // point 6: made, plus (7 - 3) / 2
}

// A game with no player checkers left scores +2 if the opponent still has all 15 on the board, and
// +1 otherwise. The mirrored cases score -2 and -1. Neither the weight set nor the race flag
// changes this.
TEST(PubEval, FinishedGames) {
    struct Case { int player_on_board; int opponent_on_board; double score; };
    const Case cases[] = {{0, 15, 2.0}, {0, 14, 1.0}, {15, 0, -2.0}, {14, 0, -1.0}};
    for (auto source : {PubEval::TESAURO, PubEval::LISTNET}) {
        const PubEval pe(source);
        for (const Case& c : cases) {
            Board b{};
            b[3] = c.player_on_board;
            b[20] = -c.opponent_on_board;
            for (bool race : {false, true}) EXPECT_EQ(pe.evaluate(b, race), c.score);
        }
    }
}

TEST(PubEval, WeightSetsAndRaceFlag) {
    // Spot checks of table entries, then the race flag must select the race table and the contact
    // table otherwise.
    EXPECT_EQ(PUBEVAL_TESAURO_CONTACT[0], 0.25696);
    EXPECT_EQ(PUBEVAL_TESAURO_CONTACT[4], -2.53398);
    EXPECT_EQ(PUBEVAL_TESAURO_CONTACT[120], 5.62596);
    EXPECT_EQ(PUBEVAL_TESAURO_CONTACT[121], -2.758);
    EXPECT_EQ(PUBEVAL_TESAURO_RACE[1], -0.1716);
    EXPECT_EQ(PUBEVAL_TESAURO_RACE[121], 3.4204);
    const double listnet_contact[] = {0.012447, -0.151818, -0.29747, -0.186109, -0.73623};
    const double listnet_home[] = {0.156875, -0.035191, 0.060863, -0.041009, -0.164081};
    const double listnet_race[] = {-0.06, 0.06, 0.094, -0.037, 0.039};
    for (int j = 0; j < 5; ++j) {
        EXPECT_EQ(PUBEVAL_LISTNET_CONTACT[j], listnet_contact[j]);
        EXPECT_EQ(PUBEVAL_LISTNET_CONTACT[115 + j], listnet_home[j]);
        EXPECT_EQ(PUBEVAL_LISTNET_RACE[j], listnet_race[j]);
    }
    EXPECT_EQ(PUBEVAL_LISTNET_CONTACT[120], 0.3855);
    EXPECT_EQ(PUBEVAL_LISTNET_CONTACT[121], -0.742681);
    EXPECT_EQ(PUBEVAL_LISTNET_RACE[120], 0.05);
    EXPECT_EQ(PUBEVAL_LISTNET_RACE[121], 0.683018);

    const Board b = STARTING_BOARD;
    const auto x = inputs_of(b);
    const PubEval tesauro(PubEval::TESAURO), listnet(PubEval::LISTNET);
    EXPECT_NEAR(tesauro.evaluate(b, false), dot(x, PUBEVAL_TESAURO_CONTACT), 1e-12);
    EXPECT_NEAR(tesauro.evaluate(b, true), dot(x, PUBEVAL_TESAURO_RACE), 1e-12);
    EXPECT_NEAR(listnet.evaluate(b, false), dot(x, PUBEVAL_LISTNET_CONTACT), 1e-12);
    EXPECT_NE(tesauro.evaluate(b, false), tesauro.evaluate(b, true));
    EXPECT_NE(tesauro.evaluate(b, false), listnet.evaluate(b, false));
}

// A default-constructed PubEval must pick the highest contact score, with the earliest index
// winning ties (strict >). Its probabilities put clamp((e + 1) / 2, 0, 1) in the win slot and zero
// elsewhere, so e = 0.2 gives 0.6 and e <= -1 gives 0.
TEST(PubEval, DefaultsFollowTheScore) {
    const PubEval pe;
    const Board pre = STARTING_BOARD;
    Boards candidates;
    // Each candidate moves one checker one pip, from 13, 8 or 6, giving three different boards to
    // rank.
    for (int from : {13, 8, 6}) {  // three distinct one-checker shifts
        Board b = pre;
        b[from] -= 1;
        b[from - 1] += 1;
        candidates.push_back(b);
    }
    int best = 0;
    for (int i = 1; i < 3; ++i)
        if (pe.evaluate(candidates[i], false) > pe.evaluate(candidates[best], false)) best = i;
    EXPECT_EQ(pe.best_move_index(candidates, pre), best);
    const double e = pe.evaluate(candidates[0], false);
    const Probs p = pe.evaluate_probs(candidates[0], pre);
    EXPECT_FLOAT_EQ(p[0], float(std::clamp((e + 1.0) * 0.5, 0.0, 1.0)));
    EXPECT_EQ(p[1] + p[2] + p[3] + p[4], 0.0f);
}

TEST(PubEval, ScoreIsTheFourLaneDotProductOfTheInputsBitForBit) {
    // The score sums input i into partial sum i mod 4, then adds the pairs and
    // the bar and borne-off terms; every board gives exactly those bits.
    std::mt19937 rng(11);
    std::vector<Board> boards;
    for (auto kind : {orvane::testing::PositionKind::MidGame, orvane::testing::PositionKind::BearOff, orvane::testing::PositionKind::Bar})
        for (int i = 0; i < 300; ++i) boards.push_back(orvane::testing::random_position(rng, kind));
    Board stacked = STARTING_BOARD;  // counts far beyond the inputs' usual range
    stacked[6] = 9;
    stacked[13] = 40;
    stacked[19] = -7;
    stacked[OPPONENT_BAR] = 3;
    boards.push_back(stacked);
    for (const auto weights : {PubEval::TESAURO, PubEval::LISTNET}) {
        const PubEval pubeval(weights);
        for (const bool race : {false, true}) {
            const auto& w = weights == PubEval::TESAURO ? (race ? PUBEVAL_TESAURO_RACE : PUBEVAL_TESAURO_CONTACT)
                                                        : (race ? PUBEVAL_LISTNET_RACE : PUBEVAL_LISTNET_CONTACT);
            for (const Board& b : boards) {
                // Finished boards are skipped because they return the fixed scores checked in
                // FinishedGames, not a dot product.
                if (check_game_over(b) != 0) continue;
                const auto x = inputs_of(b);
                double s[4] = {0.0, 0.0, 0.0, 0.0};
                for (int i = 0; i < 120; ++i) s[i % 4] += x[i] * w[i];
                // The parenthesisation mirrors evaluate's own order. bit_cast equality demands
                // identical rounding, not just closeness.
                const double expected = (s[0] + s[1]) + (s[2] + s[3]) + x[120] * w[120] + x[121] * w[121];
                ASSERT_EQ(std::bit_cast<uint64_t>(pubeval.evaluate(b, race)), std::bit_cast<uint64_t>(expected));
            }
        }
    }
}

namespace orvane {
namespace {

// A filter that is not PubEval itself takes the general rule.
class NegatedPubEval : public PubEval {
public:
    // The override sends this object through ReplyScorer's general path, which negates evaluate.
    // That path gives back +PubEval's score, whereas for a plain PubEval it gives minus the score.
    double evaluate(const Board& board, bool race) const override { return -PubEval::evaluate(board, race); }
};

// For finished games the reply score is FINISHED_SCORE, and otherwise it is minus the strategy's
// own evaluate. pubeval.reply_score and ReplyScorer over a PubEval must agree bit for bit.
TEST(PubEval, ReplyScoreIsTheLowestForFinishedGamesElseMinusTheScore) {
    std::mt19937 rng(5);
    std::vector<Board> boards;
    for (auto kind : {testing::PositionKind::MidGame, testing::PositionKind::BearOff, testing::PositionKind::Bar})
        for (int i = 0; i < 200; ++i) boards.push_back(testing::random_position(rng, kind));
    Board won{};  // the player has borne off all, an opponent checker still on the bar
    // Here the opponent's 15 checkers are 14 on point 2 plus one on the bar, and the player has
    // none left.
    won[2] = -14, won[OPPONENT_BAR] = 1;
    Board lost{};  // the opponent has borne off all
    // The player keeps three checkers and the opponent has none on the board. check_game_over
    // decides whether it counts as finished.
    lost[20] = 3;
    Board empty{};  // nobody has a checker: not a finished game
    Board bar_only{};
    bar_only[PLAYER_BAR] = 2, bar_only[OPPONENT_BAR] = 1;
    for (const Board& b : {won, lost, empty, bar_only}) boards.push_back(b);

    const PubEval pubeval;
    const NegatedPubEval negated;
    for (const bool race : {false, true}) {
        for (const Board& b : boards) {
            const bool finished = check_game_over(b) != 0;
            const double plain = finished ? PubEval::FINISHED_SCORE : -pubeval.evaluate(b, race);
            const double other = finished ? PubEval::FINISHED_SCORE : pubeval.evaluate(b, race);
            ASSERT_EQ(std::bit_cast<uint64_t>(pubeval.reply_score(b, race)), std::bit_cast<uint64_t>(plain));
            ASSERT_EQ(std::bit_cast<uint64_t>(ReplyScorer(pubeval)(b, race)), std::bit_cast<uint64_t>(plain));
            ASSERT_EQ(std::bit_cast<uint64_t>(ReplyScorer(negated)(b, race)), std::bit_cast<uint64_t>(other));
        }
    }
}

}  // namespace
}  // namespace orvane
