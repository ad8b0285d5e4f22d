/*
 * Tests the cubeful n-ply search and its cube decisions against independent calculations. The
 * one-ply values are checked against the Janowski conversion of base probabilities, and the
 * two-ply values against a written-out plain computation. Further tests cover the cube rules, the
 * node-capacity limits, evaluator failures on worker threads, cache keys and cache reuse,
 * determinism across threads, the pre-filter cut, the per-roll details, the counters, a pinned
 * root network, and an evaluator that itself searches. The helpers build fixed boards and cube
 * states. They also reproduce, roll by roll, the value a two-ply search must return.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../../engine/cubeful_detail.h"
#include "backgame_pair_strategy.h"
#include "batch_scoring.h"
#include "cube.h"
#include "cubeful.h"
#include "match_equity.h"
#include "encoding.h"
#include "gameplan_pair_strategy.h"
#include "moves.h"
#include "multiply_strategy.h"
#include "nn_fixtures.h"
#include "nn_strategy.h"
#include "pos_cache.h"
#include "pubeval.h"

namespace orvane {
namespace {

// A cheap evaluator with gammons: the side ahead in the race (the opponent is
// on roll, worth about 8 pips) wins more often. Counts its evaluations.
class PipStrategy : public Strategy {
public:
    // evaluate bypasses the call counter, so the counts in the tests cover only evaluate_probs
    // calls.
    double evaluate(const Board& b, bool) const override { return single_cubeless_equity(probs(b)); }
    Probs evaluate_probs(const Board& b, bool) const override {
        // The counter is atomic because the search may call this const method from several pool
        // threads at once.
        calls.fetch_add(1, std::memory_order_relaxed);
        return probs(b);
    }
    using Strategy::evaluate_probs;

    // The win chance is a logistic function of the pip difference, shifted by 8. With equal counts
    // it is 1/(1+e^0.32), about 0.42. Gammon and backgammon shares are fixed fractions of the win
    // and loss chances, so both gammon sides always exist.
    static Probs probs(const Board& b) {
        const auto [mine, theirs] = pip_counts(b);
        const float p0 = 1.0f / (1.0f + std::exp(-float(theirs - mine - 8) / 25.0f));
        return {p0, 0.25f * p0, 0.03f * p0, 0.2f * (1.0f - p0), 0.02f * (1.0f - p0)};
    }

    // It is mutable so the const evaluation can count. Tests reset it with exchange(0) or read it
    // with load().
    mutable std::atomic<int64_t> calls{0};
};

// Positive counts are the player's checkers and negative counts the opponent's, 15 a side, in the
// usual opening layout.
Board start_board() {
    Board b{};
    b[24] = 2, b[13] = 5, b[8] = 3, b[6] = 5;
    b[1] = -2, b[12] = -5, b[17] = -3, b[19] = -5;
    return b;
}

// A middle game with long move lists and a few blots.
Board middle_board() {
    // Each side still has 15 checkers: 1+1+1+2+3+1+2+1+2+1 for the player and 2+1+1+4+1+2+3+1 for
    // the opponent.
    Board b{};
    b[24] = 1, b[22] = 1, b[20] = 1, b[15] = 2, b[13] = 3, b[11] = 1, b[9] = 2, b[8] = 1, b[6] = 2, b[4] = 1;
    b[1] = -2, b[3] = -1, b[7] = -1, b[12] = -4, b[14] = -1, b[17] = -2, b[19] = -3, b[21] = -1;
    return b;
}

// The player is on the bar against a closed board: no roll has a legal move,
// so the choice of moves cannot matter.
Board closed_out_board() {
    // Index 25 holds the player's one checker on the bar. Points 19 to 24 each carry two opposing
    // checkers, so every entry is blocked.
    Board b{};
    b[25] = 1, b[13] = 6, b[8] = 3, b[6] = 5;
    for (int p = 19; p <= 24; ++p) b[p] = -2;
    b[12] = -3;
    return b;
}

// A money state that sets only the owner and relies on CubeInfo's defaults for everything else.
CubeInfo money(CubeOwner owner = CubeOwner::CENTERED) {
    CubeInfo s;
    s.owner = owner;
    return s;
}

// A match state with the away counts of both sides, the cube value, the owner and the Crawford
// flag.
CubeInfo match(int away1, int away2, int cube = 1, CubeOwner owner = CubeOwner::CENTERED, bool crawford = false) {
    CubeInfo s;
    s.cube_value = cube;
    s.owner = owner;
    s.away1 = away1;
    s.away2 = away2;
    s.is_crawford = crawford;
    return s;
}

const MoveFilter FILTER = MOVE_FILTER_TINY;

// A state counts as money exactly when both away counts are zero.
bool is_money(const CubeInfo& s) { return s.away1 == 0 && s.away2 == 0; }

// Switches the probabilities to the other side. For example, {0.6, 0.2, 0.01, 0.1, 0.005} becomes
// {0.4, 0.1, 0.005, 0.2, 0.01}: the win chance is complemented and the gammon and backgammon wins
// and losses trade places.
Probs inverted(const Probs& p) { return {1.0f - p[0], p[3], p[4], p[1], p[2]}; }

// A centered cube stays centered, ownership swaps sides, and the cube value is unchanged.
CubeInfo other_view(CubeInfo s) {
    if (s.owner == CubeOwner::PLAYER)
        s.owner = CubeOwner::OPPONENT;
    else if (s.owner == CubeOwner::OPPONENT)
        s.owner = CubeOwner::PLAYER;
    std::swap(s.away1, s.away2);
    return s;
}

bool may_double(const CubeInfo& s) {
    // At money, any side may double unless its opponent owns the cube. Match play defers to
    // can_double_match, which also sees the Crawford flag.
    if (is_money(s)) return s.owner != CubeOwner::OPPONENT;
    return can_double_match(s.away1, s.away2, s.cube_value, s.owner, s.is_crawford);
}

// Value of a node after its cube action: money per unit of cube, match MWC.
float with_cube_action(float nd, float dt_value, const CubeInfo& s) {
    // If the side may not double, the no-double value stands. Otherwise it doubles only when
    // no-double is at most both take and pass, and the receiver then picks the smaller. Money
    // example: nd 0.5 and dt 0.4 give 0.8 (doubled cube); nd 1.1 exceeds the pass value 1, so it
    // stays 1.1.
    if (!may_double(s)) return nd;
    const float dt = is_money(s) ? 2.0f * dt_value : dt_value;
    const float dp = is_money(s) ? 1.0f : dp_mwc(s.away1, s.away2, s.cube_value, s.is_crawford);
    return nd <= dt && nd <= dp ? std::min(dt, dp) : nd;
}

// 1-ply value of a pre-roll board for the side on roll.
float plain_leaf(const Board& board, const CubeInfo& s, const Probs& moved) {
    // moved is the mover's view after its move, and board is already flipped, so inverting gives
    // the view of the side now on roll. The double-take branch reuses these probabilities with the
    // cube turned over to the opponent. At money the cube value stays 1 there, because
    // with_cube_action doubles the result.
    Probs p = inverted(moved);
    clean_impossible_gammons(board, p);
    const auto [a, b] = pip_counts(board);
    const float x = cube_efficiency(p, is_race(board), a, b);
    CubeInfo doubled = s;
    doubled.cube_value *= 2;
    doubled.owner = CubeOwner::OPPONENT;
    if (is_money(s))
        return with_cube_action(cl2cf_money(p, s.owner, x, false), cl2cf_money(p, CubeOwner::OPPONENT, x, false), s);
    return with_cube_action(cl2cf_match(p, s, x), cl2cf_match(p, doubled, x), s);
}

// Two plies written out: the player picks each roll's move by 1-ply cubeful
// equity, the opponent answers with its 1-ply cube action.
// The 1-ply probabilities of a roll's candidates, seen by the mover.
using CandidateProbs = std::function<std::vector<Probs>(const Boards&)>;

// The lambda holds st by reference, so the returned function must not outlive the strategy.
CandidateProbs one_by_one(const Strategy& st) {
    return [&st](const Boards& cands) {
        std::vector<Probs> out;
        for (const Board& c : cands) out.push_back(st.evaluate_probs(c, is_race(c)));
        return out;
    };
}

// Each of the 21 rolls picks its move under the root state s and reuses that move for both cube
// branches. The opponent's leaf values for no-double and for a taken double are summed with
// weights 1 for doubles and 2 for others, 36 in all. The sums are turned back to the player's
// view, and the player's cube action is applied last.
float plain_two_ply(const Board& board, const CubeInfo& s, const Strategy& st,
                    const CandidateProbs& candidate_probs = {}) {
    const CandidateProbs probs_of = candidate_probs ? candidate_probs : one_by_one(st);
    // opp_nd is the current state seen by the opponent. opp_dt is the state after the player
    // doubles and the opponent takes: the cube is doubled and owned by the side on roll, which in
    // the opponent's view is PLAYER.
    const CubeInfo opp_nd = other_view(s);
    CubeInfo opp_dt = other_view(s);
    opp_dt.cube_value *= 2;
    opp_dt.owner = CubeOwner::PLAYER;
    // Each row is die1, die2, weight. The six doubles weigh 1 and the fifteen non-doubles weigh 2,
    // for a total of 36.
    const int rolls[21][3] = {{1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}, {5, 5, 1}, {6, 6, 1}, {1, 2, 2},
                              {1, 3, 2}, {1, 4, 2}, {1, 5, 2}, {1, 6, 2}, {2, 3, 2}, {2, 4, 2}, {2, 5, 2},
                              {2, 6, 2}, {3, 4, 2}, {3, 5, 2}, {3, 6, 2}, {4, 5, 2}, {4, 6, 2}, {5, 6, 2}};
    float sum_nd = 0.0f;
    float sum_dt = 0.0f;
    for (const auto& r : rolls) {
        Boards cands;
        possible_boards_unsorted(board, r[0], r[1], cands);
        std::vector<float> cf(cands.size());
        // A list with one candidate, such as a forced or empty move, skips the supplied callback
        // and is judged alone.
        const std::vector<Probs> probs = cands.size() > 1 ? probs_of(cands) : one_by_one(st)(cands);
        float top = -1e30f;
        for (size_t i = 0; i < cands.size(); ++i) {
            // The plain computation has no game-over branch, so the boards used here must never
            // offer a finishing move.
            EXPECT_EQ(check_game_over(cands[i]), 0);
            const Probs& p = probs[i];
            const auto [a, b] = pip_counts(cands[i]);
            // Candidates are ranked by cubeful equity under the root state, using each candidate's
            // own cube efficiency.
            cf[i] = cl2cf(p, s, cube_efficiency(p, is_race(cands[i]), a, b));
            top = std::max(top, cf[i]);
        }
        // Near-ties in cubeful equity go to the better cubeless equity.
        size_t best = 0;
        float best_eq = -1e30f;
        for (size_t i = 0; i < cands.size(); ++i) {
            const Probs& p = probs[i];
            const float eq = ((p[1] + p[2]) - 1.0f) + ((2.0f * p[0] - p[3]) - p[4]);
            // Only candidates within 1e-6 of the top cubeful value compete. Because the comparison
            // is strict, an exact cubeless tie keeps the earlier candidate.
            if (cf[i] >= top - 0.000001f && eq > best_eq) best = i, best_eq = eq;
        }
        const Probs moved = probs[best];
        // The chosen board is flipped so the opponent becomes the side on roll for its leaf.
        const Board next = flip(cands[best]);
        sum_nd += float(r[2]) * plain_leaf(next, opp_nd, moved);
        sum_dt += float(r[2]) * plain_leaf(next, opp_dt, moved);
    }
    // At money the opponent's average is negated. In a match the opponent's MWC is complemented,
    // computed as 1 - sum/36 with a single fma.
    const auto view = [&](float sum) {
        return is_money(s) ? sum * (-1.0f / 36.0f) : std::fma(sum, -1.0f / 36.0f, 1.0f);
    };
    const float v = with_cube_action(view(sum_nd), view(sum_dt), s);
    // Match results are held as MWC until here and converted to equity only at the end.
    return is_money(s) ? v : mwc2eq(v, s.away1, s.away2, s.cube_value, s.is_crawford);
}

// Wraps the multi-state search for one state with no pre-filter strategy and no pinned root board.
// When probs is given, it receives the searched probabilities.
float equity(const Board& board, const CubeInfo& s, const Strategy& st, int plies, int threads = 1,
             bool no_double = false, Probs* probs = nullptr) {
    float e = 0.0f;
    cubeful_equity_nply_multi(board, &s, 1, st, plies, &e, FILTER, threads, nullptr, no_double, probs, false,
                              nullptr);
    return e;
}

// ---- One ply ----

TEST(CubefulOnePly, EquityIsJanowskiOfTheBaseProbabilities) {
    // The base probabilities of a pre-roll board are the evaluator's judgement of the flipped
    // board, turned back to the side on roll. At 0 and 1 plies, the equity, the reported
    // probabilities and the cube decision must all follow from these alone.
    PipStrategy st;
    const Board board = middle_board();
    Probs p = inverted(st.evaluate_probs(flip(board), is_race(board)));
    clean_impossible_gammons(board, p);
    const auto [a, b] = pip_counts(board);
    const float x = cube_efficiency(p, is_race(board), a, b);
    for (const CubeInfo& s : {money(), money(CubeOwner::OPPONENT), match(5, 3), match(2, 7, 2, CubeOwner::PLAYER)}) {
        for (int plies : {0, 1}) {
            Probs out{};
            const float e = equity(board, s, st, plies, 1, false, &out);
            EXPECT_FLOAT_EQ(e, cl2cf(p, s, x)) << s.away1 << "-" << s.away2;
            EXPECT_EQ(out, p);
        }
        const CubeDecision d = cube_decision_nply(board, s, st, 1, FILTER, 1, nullptr);
        const CubeDecision ref = cube_decision_1ply(p, s, x);
        EXPECT_EQ(d.equity_nd, ref.equity_nd);
        EXPECT_EQ(d.equity_dt, ref.equity_dt);
        EXPECT_EQ(d.should_double, ref.should_double);
        EXPECT_EQ(d.should_take, ref.should_take);
    }
}

// Fifteen player checkers remain on point 6 with none borne off, so the game is lost as a gammon:
// -2 at money with cube 1. In a match, the value is the MWC of a certain gammon loss converted
// back to equity.
TEST(CubefulOnePly, FinishedPositionAndStateCounts) {
    PubEval st;
    Board over{};  // the opponent has borne off everything: the player lost a gammon
    over[6] = 15;
    const float e = equity(over, money(), st, 1);
    EXPECT_FLOAT_EQ(e, -2.0f);
    const CubeInfo m = match(3, 4);
    EXPECT_FLOAT_EQ(equity(over, m, st, 1),
                    mwc2eq(cubeless_mwc({0, 0, 0, 1, 0}, 3, 4, 1, false), 3, 4, 1, false));

    // The equity call fills only the first 64 outputs and leaves out[64] untouched. A count of
    // zero is accepted without error.
    std::vector<CubeInfo> states(70, money());
    std::vector<float> out(70, 99.0f);
    cubeful_equity_nply_multi(start_board(), states.data(), 70, st, 1, out.data(), FILTER, 1, nullptr, false,
                              nullptr, false, nullptr);
    EXPECT_NE(out[63], 99.0f);
    EXPECT_EQ(out[64], 99.0f);
    cubeful_equity_nply_multi(start_board(), states.data(), 0, st, 1, out.data(), FILTER, 1, nullptr, false,
                              nullptr, false, nullptr);

    // The decision call fills only the first 32 entries. A filled money entry has a pass value of
    // exactly 1, and entry 32 keeps its marker.
    std::vector<CubeDecision> dec(40);
    dec[32].equity_dp = 99.0f;
    cube_decision_nply_multi(start_board(), states.data(), 40, st, 1, dec.data(), FILTER, 1, nullptr, false);
    EXPECT_EQ(dec[31].equity_dp, 1.0f);
    EXPECT_EQ(dec[32].equity_dp, 99.0f);
}

// ---- Two plies against the plain computation ----

TEST(CubefulTwoPly, MatchesPlainComputation) {
    // The cache is cleared before each state so that the search, not a stored entry, produces the
    // value compared against the written-out computation.
    PipStrategy st;
    for (const Board& board : {start_board(), middle_board()}) {
        for (const CubeInfo& s : {money(), money(CubeOwner::PLAYER), money(CubeOwner::OPPONENT), match(5, 5),
                                  match(3, 6, 1, CubeOwner::CENTERED), match(7, 4, 2, CubeOwner::PLAYER)}) {
            clear_cubeful_eval_cache();
            EXPECT_FLOAT_EQ(equity(board, s, st, 2), plain_two_ply(board, s, st))
                << "owner " << int(s.owner) << " away " << s.away1 << "-" << s.away2;
        }
    }
}

// Pair networks judge a roll's candidates grouped by network: one full pass
// per network, the network's later candidates from that pass's hidden sums.
TEST(CubefulTwoPly, PairNetworksRunOneFullPassPerRoll) {
    // Network 0 takes Tesauro inputs and the rest take extended inputs, each with 6 hidden units
    // and its own seed.
    GamePlanPairStrategy::Networks nets;
    for (int k = 0; k < GamePlanPairStrategy::N_NETWORKS; ++k)
        nets[size_t(k)] = testing_fixtures::random_network(6, k == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 500u + unsigned(k));
    const GamePlanPairStrategy st(nets);
    // Walks the candidates in order. The first candidate for a slot gets a full forward pass that
    // saves its hidden sums and base. Later candidates routed to the same slot reuse that base and
    // are marked done, so each slot runs once per roll.
    const CandidateProbs grouped = [&st](const Boards& cands) {
        std::vector<Probs> out(cands.size());
        std::vector<bool> done(cands.size(), false);
        std::vector<float> in, hidden, base;
        for (size_t i = 0; i < cands.size(); ++i) {
            if (done[i]) continue;
            const int slot = st.select_nn_idx(cands[i]);
            const NeuralNetwork& nn = st.network(slot);
            const Encoding enc = slot == 0 ? Encoding::TESAURO_196 : Encoding::EXTENDED_244;
            in.resize(size_t(nn.n_inputs()));
            base.resize(size_t(nn.n_inputs()));
            hidden.resize(size_t(nn.n_hidden()));
            encode_board(enc, cands[i], in.data());
            out[i] = nn.forward_save_base(in.data(), hidden.data(), base.data());
            for (size_t k = i + 1; k < cands.size(); ++k) {
                if (done[k] || st.select_nn_idx(cands[k]) != slot) continue;
                encode_board(enc, cands[k], in.data());
                out[k] = nn.forward_from_base(in.data(), hidden.data(), base.data());
                done[k] = true;
            }
        }
        return out;
    };
    for (const Board& board : {start_board(), middle_board(), testing_fixtures::race_board()}) {
        for (const CubeInfo& s : {money(), match(5, 3)}) {
            clear_cubeful_eval_cache();
            // EXPECT_EQ rather than a tolerance: the search must group the candidates the same way
            // to reproduce these exact bits.
            EXPECT_EQ(equity(board, s, st, 2), plain_two_ply(board, s, st, grouped))
                << "away " << s.away1 << "-" << s.away2;
        }
    }
}

// A cube value of 0 marks the state as impossible. On the closed-out board no roll has a move, so
// the search reaches the opponent's turn at once.
TEST(CubefulTwoPly, ImpossibleStatesAreZeroAndDoNotDisturbOthers) {
    PipStrategy st;
    const Board board = closed_out_board();
    CubeInfo impossible;
    impossible.cube_value = 0;
    const CubeInfo m = match(4, 6);
    const float alone = equity(board, m, st, 2);
    // An impossible first state must not make the node convert its match
    // values as money.
    const CubeInfo states[3] = {impossible, m, money()};
    float out[3];
    cubeful_equity_nply_multi(board, states, 3, st, 2, out, FILTER, 1, nullptr, false, nullptr, false, nullptr);
    // The impossible state yields exactly 0. Its neighbours keep the values they get when searched
    // alone, and the money state is still converted as money.
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_FLOAT_EQ(out[1], alone);
    EXPECT_FLOAT_EQ(out[2], equity(board, money(), st, 2));

    CubeDecision d[2];
    const CubeInfo dec_states[2] = {impossible, m};
    cube_decision_nply_multi(board, dec_states, 2, st, 2, d, FILTER, 1, nullptr, false);
    // An impossible decision state reports zero equity and no double, and the match decision
    // beside it is unaffected.
    EXPECT_EQ(d[0].equity_nd, 0.0f);
    EXPECT_FALSE(d[0].should_double);
    EXPECT_FLOAT_EQ(d[1].equity_nd, cube_decision_nply(board, m, st, 2, FILTER, 1, nullptr).equity_nd);
}

// ---- Cube rules of the search ----

TEST(CubefulSearch, CubeRules) {
    // Each rule is checked at 2 and 3 plies on the same middle-game board.
    PipStrategy st;
    const Board board = middle_board();
    for (int plies : {2, 3}) {
        // Doubling is an option: never worse than the no-double tree.
        EXPECT_GE(equity(board, money(), st, plies), equity(board, money(), st, plies, 1, true));

        // A dead cube gives the cubeless equity of the searched probabilities.
        CubeInfo dead = money();
        // A maximum cube value of 1 leaves the cube dead, so the result must equal, bit for bit,
        // the cubeless equity of the probabilities the search reports.
        dead.max_cube_value = 1;
        Probs p{};
        const float dead_equity = equity(board, dead, st, plies, 1, false, &p);
        EXPECT_EQ(dead_equity, single_cubeless_equity(p));

        // The no-double root value is the decision's no-double equity.
        const CubeDecision d = cube_decision_nply(board, money(), st, plies, FILTER, 1, nullptr);
        // At money, the optimal equity is the better of no-double and the smaller of take and
        // pass, where pass is worth 1.
        EXPECT_FLOAT_EQ(d.equity_nd, equity(board, money(), st, plies, 1, true));
        EXPECT_FLOAT_EQ(d.optimal_equity, std::max(d.equity_nd, std::min(1.0f, d.equity_dt)));

        const CubeDecision opp = cube_decision_nply(board, money(CubeOwner::OPPONENT), st, plies, FILTER, 1, nullptr);
        // With the opponent owning the cube, the player cannot double. The decision still reports
        // a take, and the optimal equity is the no-double value.
        EXPECT_FALSE(opp.should_double);
        EXPECT_TRUE(opp.should_take);
        EXPECT_EQ(opp.optimal_equity, opp.equity_nd);

        // During the Crawford game at 4-away 1-away, no double is offered.
        EXPECT_FALSE(cube_decision_nply(board, match(4, 1, 1, CubeOwner::CENTERED, true), st, plies, FILTER, 1,
                                        nullptr)
                         .should_double);
        // Post-Crawford, opponent 1-away: always double.
        EXPECT_TRUE(cube_decision_nply(board, match(3, 1), st, plies, FILTER, 1, nullptr).should_double);
    }
}

TEST(CubefulSearch, RefusesTreesBeyondNodeCapacity) {
    // Each of the three calls asks for more nodes than the search accepts and must fail with
    // invalid_argument.
    PubEval st;
    std::vector<CubeInfo> states(8, money());
    std::vector<float> out(8);
    EXPECT_THROW(cubeful_equity_nply_multi(start_board(), states.data(), 8, st, 5, out.data(), FILTER, 1, nullptr,
                                           false, nullptr, false, nullptr),
                 std::invalid_argument);
    EXPECT_THROW(equity(start_board(), money(), st, 8), std::invalid_argument);
    std::vector<CubeDecision> d(2);
    EXPECT_THROW(cube_decision_nply_multi(start_board(), states.data(), 2, st, 6, d.data(), FILTER, 1, nullptr,
                                          false),
                 std::invalid_argument);
}

// Failures of the evaluator on pool workers reach the caller.
class FailingStrategy : public PipStrategy {
public:
    // Once more than 500 evaluations have been counted, every later call throws, because the count
    // only keeps rising.
    Probs evaluate_probs(const Board& b, bool race) const override {
        if (calls.load() > 500) throw std::runtime_error("evaluator failed");
        return PipStrategy::evaluate_probs(b, race);
    }
    using Strategy::evaluate_probs;
};

TEST(CubefulSearch, EvaluatorFailureOnThePoolIsRethrown) {
    FailingStrategy st;
    // Eight threads at 3 plies: the exception raised on a worker must surface in the caller. The
    // counter is never reset, so the detailed decision below fails from its first evaluation.
    EXPECT_THROW(equity(middle_board(), money(), st, 3, 8), std::runtime_error);
    TwoPlyDetails details;
    EXPECT_THROW(cube_decision_nply_with_details(middle_board(), money(), st, 3, FILTER, 8, details, nullptr),
                 std::runtime_error);
}

// ---- Caches and threads ----

TEST(CubefulSearch, CacheHitsAndThreadsGiveIdenticalResults) {
    // Four cube states are searched at once at 3 plies. The runs are: serial, repeated, after
    // clearing the cache, and with 8 threads.
    PipStrategy st;
    const Board board = middle_board();
    const CubeInfo states[4] = {money(), money(CubeOwner::PLAYER), match(5, 3), match(2, 4, 2, CubeOwner::OPPONENT)};
    const auto run = [&](int threads, float* out, Probs& p) {
        cubeful_equity_nply_multi(board, states, 4, st, 3, out, FILTER, threads, nullptr, false, &p, false, nullptr);
    };
    clear_cubeful_eval_cache();
    float serial[4], again[4], cleared[4], parallel[4];
    Probs ps, pa, pc, pp;
    run(1, serial, ps);
    // exchange(0) keeps the cost of a cold search and resets the counter for the next check.
    const int64_t first_calls = st.calls.exchange(0);
    run(1, again, pa);
    EXPECT_EQ(st.calls.load(), 0) << "the root must be answered from the cache";
    clear_cubeful_eval_cache();
    run(1, cleared, pc);
    // After clearing the cache, the same search makes exactly as many evaluations again.
    EXPECT_EQ(st.calls.exchange(0), first_calls);
    // The parallel run follows a cached run, so it only proves that threads give the same bits,
    // not that threads do the same work.
    run(8, parallel, pp);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(serial[i], again[i]);
        EXPECT_EQ(serial[i], cleared[i]);
        EXPECT_EQ(serial[i], parallel[i]);
    }
    EXPECT_EQ(ps, pa);
    EXPECT_EQ(ps, pc);
    EXPECT_EQ(ps, pp);

    // Another strategy with the same judgement never reads these entries.
    PipStrategy other;
    float fresh[4];
    cubeful_equity_nply_multi(board, states, 4, other, 3, fresh, FILTER, 1, nullptr, false, nullptr, false, nullptr);
    EXPECT_GT(other.calls.load(), 0);
    EXPECT_EQ(fresh[0], serial[0]);
}

// The cubeful cache is cleared between the two searches, so the hits can only come from the shared
// position cache attached to MultiPlyStrategy.
TEST(CubefulSearch, DeadCubeNodesShareTheAttachedPositionCache) {
    PipStrategy st;
    CubeInfo dead = money();
    dead.max_cube_value = 1;
    auto shared = std::make_unique<SharedPosCache>();
    MultiPlyStrategy::set_shared_cache(shared.get());
    clear_cubeful_eval_cache();
    Probs first{}, second{};
    const float e1 = equity(middle_board(), dead, st, 3, 1, false, &first);
    EXPECT_GT(shared->inserts.load(), 0u);
    clear_cubeful_eval_cache();
    const float e2 = equity(middle_board(), dead, st, 3, 1, false, &second);
    // Detached before the unique_ptr goes out of scope, so the static hook never points at a freed
    // cache.
    MultiPlyStrategy::set_shared_cache(nullptr);
    EXPECT_GT(shared->hits.load(), 0u);
    EXPECT_EQ(e1, e2);
    EXPECT_EQ(first, second);
}

TEST(CubefulCache, FingerprintAndKeys) {
    const CubeInfo a = money();
    const CubeInfo b = match(3, 5, 2, CubeOwner::PLAYER);
    // With no states, the fingerprint is a fixed seed constant.
    EXPECT_EQ(cube_state_fingerprint(&a, 0), 0xcbf29ce484222325ULL);
    const CubeInfo ab[2] = {a, b}, ba[2] = {b, a};
    // The fingerprint depends on the order of the states, not only on which states are present.
    EXPECT_NE(cube_state_fingerprint(ab, 2), cube_state_fingerprint(ba, 2));
    CubeInfo nudged = a;
    nudged.cube_x = 0.5f;
    CubeInfo nudged2 = nudged;
    nudged2.cube_x = 0.5f + 1.0f / 4096.0f;
    // cube_x values 1/4096 apart must already give different fingerprints.
    EXPECT_NE(cube_state_fingerprint(&nudged, 1), cube_state_fingerprint(&nudged2, 1));

    const Board board = start_board();
    // Each argument of the key (depth, no-double flag, id, pin, deep flag, filter) is changed once
    // from the base, and each change must change the key.
    const auto key = [&](int depth, bool nd, int64_t id, int pin, bool deep, int64_t filter = 0) {
        return detail::cubeful_cache_key(board, &a, 1, depth, nd, id, pin, deep, filter).key;
    };
    const uint64_t base = key(3, false, 7, -1, false);
    EXPECT_NE(base, key(2, false, 7, -1, false));
    EXPECT_NE(base, key(3, true, 7, -1, false));
    EXPECT_NE(base, key(3, false, 8, -1, false));
    EXPECT_NE(base, key(3, false, 7, 0, false));
    EXPECT_NE(base, key(3, false, 7, -1, true));
    EXPECT_NE(base, key(3, false, 7, -1, false, 9));
    const auto deep_key = [&](bool below_root) {
        return detail::cubeful_cache_key(board, &a, 1, 3, false, 7, -1, true, 0, below_root).key;
    };
    // For a deep pre-filter, a root node and the same node below the root get different keys.
    EXPECT_NE(deep_key(false), deep_key(true));
}

// A deep pre-filter cuts a node's own moves only below the root, so the same
// node searched as a root and inside a deeper tree keeps two entries. The
// closed-out player cannot move: the 3-ply tree holds the flipped board at
// depth 2 with the dead cube and an impossible double.
TEST(CubefulCache, DeepPrefilterRootsAndInnerNodesKeepApart) {
    // The root search values the inner board with two states, the dead cube and an impossible
    // state. The 3-ply tree reaches that board at depth 2. The final check proves the tree's entry
    // did not answer the later root search.
    const NNStrategy st(testing_fixtures::random_network(8, TESAURO_INPUTS, 77u));
    const Board closed = closed_out_board();
    const Board inner = flip(closed);
    CubeInfo dead = money();
    dead.max_cube_value = 1;
    const CubeInfo states[2] = {dead, detail::impossible_state()};
    const auto root_search = [&] {
        float v[2] = {};
        // The true argument asks for the deep pre-filter.
        cubeful_equity_nply_multi(inner, states, 2, st, 2, v, FILTER, 1, nullptr, false, nullptr, true, nullptr);
        return v[0];
    };
    clear_cubeful_eval_cache();
    const float as_root = root_search();
    clear_cubeful_eval_cache();
    float tree = 0.0f;
    cubeful_equity_nply_multi(closed, &dead, 1, st, 3, &tree, FILTER, 1, nullptr, false, nullptr, true, nullptr);
    ASSERT_NE(tree, -as_root);  // the cut below the root changes the inner node
    EXPECT_EQ(root_search(), as_root);
}

// The pre-filter decides which candidates are searched: a search without one
// must not be answered by entries of a search with one, and the reverse.
TEST(CubefulCache, SearchesWithAndWithoutPrefilterKeepApart) {
    // PubEval serves as the pre-filter strategy. The repeated searches below run without clearing,
    // so each must find only entries of its own kind.
    PipStrategy st;
    PubEval filter;
    const Board board = middle_board();
    const CubeInfo s = money();
    const auto search = [&](const Strategy* f) {
        return cubeful_equity_nply(board, s, st, 2, FILTER, 1, f);
    };
    clear_cubeful_eval_cache();
    const float plain = search(nullptr);
    clear_cubeful_eval_cache();
    const float filtered = search(&filter);
    ASSERT_NE(plain, filtered);  // the board has rolls with more than 16 moves
    EXPECT_EQ(search(nullptr), plain);
    EXPECT_EQ(search(&filter), filtered);
}

TEST(CubefulCache, FullProbeRunReplacesTheHomeEntry) {
    // Five keys are stored with the same second field. Test name and results show they compete for
    // one home slot: the fifth store evicts keys[0] and keeps the other four.
    clear_cubeful_eval_cache();
    const Board board = start_board();
    const Probs p{0.5f, 0.1f, 0.0f, 0.1f, 0.0f};
    float v = 0.0f;
    Probs got{};
    std::vector<detail::CubefulCacheKey> keys;
    for (uint64_t i = 0; i < 5; ++i) keys.push_back({0x1234 + i * 32768, 42});
    for (size_t i = 0; i < 5; ++i) {
        const float value = float(i);
        detail::cubeful_cache_store(keys[i], board, 2, 1, false, &value, p);
    }
    // Every lookup passes the same extra details as the store. Changing any one of them, or the
    // board, must miss even when the key matches.
    EXPECT_FALSE(detail::cubeful_cache_lookup(keys[0], board, 2, 1, false, &v, got));
    for (size_t i = 1; i < 5; ++i) {
        ASSERT_TRUE(detail::cubeful_cache_lookup(keys[i], board, 2, 1, false, &v, got));
        EXPECT_EQ(v, float(i));
        EXPECT_EQ(got, p);
    }
    // Same key, other node details: no match.
    EXPECT_FALSE(detail::cubeful_cache_lookup(keys[1], board, 3, 1, false, &v, got));
    EXPECT_FALSE(detail::cubeful_cache_lookup(keys[1], board, 2, 1, true, &v, got));
    EXPECT_FALSE(detail::cubeful_cache_lookup(keys[1], middle_board(), 2, 1, false, &v, got));
    clear_cubeful_eval_cache();
    // Clearing the cache drops every entry, including those still held in the probe run.
    EXPECT_FALSE(detail::cubeful_cache_lookup(keys[1], board, 2, 1, false, &v, got));
}

// A missing value gives the default of 16. Otherwise the text parses like strtol: leading spaces
// are skipped, trailing text is ignored, text with no digits gives 0, the sign is kept, and
// overflow clamps to INT_MAX.
TEST(CubefulSettings, EnvironmentValuesParseLikeIntegers) {
    struct Case {
        const char* text;
        int expected;
    };
    for (const Case& c : {Case{nullptr, 16}, Case{"12", 12}, Case{" 7x", 7}, Case{"abc", 0}, Case{"", 0},
                          Case{"-3", -3}, Case{"99999999999", 2147483647}}) {
        EXPECT_EQ(detail::parse_env_int(c.text, 16), c.expected) << (c.text ? c.text : "(unset)");
    }
}

// Long candidate lists are cut to 15 by the pre-filter strategy; 16 are kept.
TEST(CubefulSearch, PrefilterCutsLongCandidateLists) {
    // At 2 plies the evaluator is called only for root candidates, as in plain_two_ply, so the
    // expected count is the per-roll candidate count. Any count above 16 becomes 15.
    PipStrategy st;
    PubEval filter;
    const Board board = start_board();
    int64_t expected = 0;
    bool saw_16 = false, saw_17 = false;
    for (const auto& r : MultiPlyStrategy::ALL_ROLLS) {
        const size_t n = possible_boards(board, r.die1, r.die2).size();
        saw_16 |= n == 16;
        saw_17 |= n == 17;
        expected += n > 16 ? 15 : int64_t(n);
    }
    // The opening board must show both edges, a roll with exactly 16 candidates and one with 17.
    ASSERT_TRUE(saw_16 && saw_17);
    clear_cubeful_eval_cache();
    float e;
    const CubeInfo s = money();
    cubeful_equity_nply_multi(board, &s, 1, st, 2, &e, FILTER, 1, &filter, false, nullptr, false, nullptr);
    EXPECT_EQ(st.calls.load(), expected);
}

// ---- Cube decision with details ----

TEST(CubefulDetails, EntriesAddUpToTheDecision) {
    // At 3 plies, each of the 21 player rolls carries an entry for the no-double and the
    // double-take branch. The weighted means of these entries must rebuild the decision's two
    // equities.
    PipStrategy st;
    TwoPlyDetails details;
    const CubeDecision d = cube_decision_nply_with_details(middle_board(), money(), st, 3, FILTER, 1, details, nullptr);
    ASSERT_EQ(details.nd.size(), 21u);
    ASSERT_EQ(details.dt.size(), 21u);
    float nd_sum = 0.0f, dt_sum = 0.0f;
    int with_replies = 0;
    for (size_t a = 0; a < 21; ++a) {
        const PlayerRollDetail& nd = details.nd[a];
        const PlayerRollDetail& dt = details.dt[a];
        const auto& roll = MultiPlyStrategy::ALL_ROLLS[a];
        EXPECT_EQ(nd.die1, roll.die1);
        EXPECT_EQ(nd.die2, roll.die2);
        EXPECT_EQ(nd.checkers, dt.checkers);
        EXPECT_EQ(nd.probs, dt.probs);
        nd_sum += float(roll.weight) * nd.cubeful_equity;
        dt_sum += float(roll.weight) * dt.cubeful_equity;
        for (const PlayerRollDetail* e : {&nd, &dt}) {
            // An entry whose opponent passes carries no replies. Every other entry holds 21
            // replies, whose weighted mean gives the entry's own equity and probabilities.
            if (e->opponent_dp) {
                EXPECT_TRUE(e->opponent_rolls.empty());
                continue;
            }
            ASSERT_EQ(e->opponent_rolls.size(), 21u);
            ++with_replies;
            float eq = 0.0f;
            Probs p{};
            for (size_t j = 0; j < 21; ++j) {
                const float w = float(MultiPlyStrategy::ALL_ROLLS[j].weight);
                eq += w * e->opponent_rolls[j].cubeful_equity;
                for (int k = 0; k < 5; ++k) p[k] += w * e->opponent_rolls[j].probs[k];
            }
            EXPECT_NEAR(e->cubeful_equity, eq / 36.0f, 1e-5f);
            for (int k = 0; k < 5; ++k) EXPECT_NEAR(e->probs[k], p[k] / 36.0f, 1e-6f);
        }
    }
    EXPECT_GT(with_replies, 0);
    EXPECT_NEAR(d.equity_nd, nd_sum / 36.0f, 1e-5f);
    EXPECT_NEAR(d.equity_dt, dt_sum / 36.0f, 1e-5f);
}

TEST(CubefulDetails, DepthsThreadsAndRepeatedCalls) {
    PipStrategy st;
    const Board board = middle_board();
    const CubeInfo m = match(5, 3);
    TwoPlyDetails two, one, three, par;
    cube_decision_nply_with_details(board, m, st, 2, FILTER, 8, two, nullptr);
    // At 2 plies, the no-double entries carry neither replies nor a pass.
    for (const auto& e : two.nd) {
        EXPECT_TRUE(e.opponent_rolls.empty());
        EXPECT_FALSE(e.opponent_dp);
    }
    reset_cubeful_counters();
    const CubeDecision d1 = cube_decision_nply_with_details(board, m, st, 1, FILTER, 8, one, nullptr);
    const CubefulCounters c1 = get_cubeful_counters();
    reset_cubeful_counters();
    const CubeDecision d3 = cube_decision_nply_with_details(board, m, st, 3, FILTER, 1, three, nullptr);
    const CubefulCounters c3 = get_cubeful_counters();
    const CubeDecision dp = cube_decision_nply_with_details(board, m, st, 3, FILTER, 8, par, nullptr);
    // Each call starts with an empty cache: the same work again.
    EXPECT_GT(c1.leaf_count, 0);
    EXPECT_EQ(c1.leaf_count, c3.leaf_count);
    EXPECT_EQ(c1.cache_hit_count, c3.cache_hit_count);
    // Runs with different thread counts must give identical decisions.
    for (const CubeDecision* d : {&d3, &dp}) {
        EXPECT_EQ(d1.equity_nd, d->equity_nd);
        EXPECT_EQ(d1.equity_dt, d->equity_dt);
        EXPECT_EQ(d1.should_double, d->should_double);
    }
    for (size_t a = 0; a < 21; ++a) {
        EXPECT_EQ(one.nd[a].cubeful_equity, par.nd[a].cubeful_equity);
        EXPECT_EQ(one.dt[a].opponent_rolls.size(), par.dt[a].opponent_rolls.size());
        EXPECT_EQ(one.nd[a].checkers, par.nd[a].checkers);
    }
    // Seven plies and a zero cube value are both rejected with invalid_argument before any details
    // are written.
    EXPECT_THROW(cube_decision_nply_with_details(board, m, st, 7, FILTER, 1, two, nullptr), std::invalid_argument);
    CubeInfo bad = money();
    bad.cube_value = 0;
    EXPECT_THROW(cube_decision_nply_with_details(board, bad, st, 2, FILTER, 1, two, nullptr), std::invalid_argument);
}

// Any roll bears off the last checker while the opponent still has all 15 on the board, so every
// entry is a gammon win: 2 undoubled, 4 doubled, probabilities {1, 1, 0, 0, 0}.
TEST(CubefulDetails, MoveThatEndsTheGame) {
    PubEval st;
    Board board{};  // one checker left on the ace point; the opponent has none off
    board[1] = 1;
    board[13] = -10, board[14] = -5;
    TwoPlyDetails details;
    const CubeDecision d = cube_decision_nply_with_details(board, money(), st, 3, FILTER, 1, details, nullptr);
    for (size_t a = 0; a < 21; ++a) {
        EXPECT_TRUE(details.nd[a].game_over);
        EXPECT_TRUE(details.nd[a].opponent_rolls.empty());
        EXPECT_EQ(details.nd[a].cubeful_equity, 2.0f);
        EXPECT_EQ(details.dt[a].cubeful_equity, 4.0f);
        EXPECT_EQ(details.nd[a].probs, (Probs{1, 1, 0, 0, 0}));
    }
    EXPECT_FLOAT_EQ(d.equity_nd, 2.0f);
    EXPECT_FLOAT_EQ(d.equity_dt, 4.0f);
    EXPECT_FALSE(d.should_double);  // too good: play on for the gammon
    EXPECT_FLOAT_EQ(d.optimal_equity, 2.0f);
}

TEST(CubefulDetails, CountersPrintFixedLines) {
    // After a reset, all counters read zero and the average prints as 0.0, not a division result.
    reset_cubeful_counters();
    ::testing::internal::CaptureStdout();
    print_cubeful_counters();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "  Leaf evaluations: 0\n  Internal nodes:   0\n  Cache hits:       0\n  Move gen calls:   0\n"
              "  Total candidates: 0 (avg 0.0)\n");

    PipStrategy st;
    TwoPlyDetails details;
    cube_decision_nply_with_details(start_board(), money(), st, 4, FILTER, 1, details, nullptr);
    const CubefulCounters c = get_cubeful_counters();
    EXPECT_GT(c.internal_count, 0);
    EXPECT_GT(c.leaf_count, c.internal_count);
    // Each internal node generates moves once for each of the 21 rolls. Every generation yields at
    // least one candidate, so the total of candidates is never below the count of generation
    // calls.
    EXPECT_EQ(c.move_gen_count, 21 * c.internal_count);
    EXPECT_GE(c.total_candidates, c.move_gen_count);
}

}  // namespace
}  // namespace orvane

namespace orvane {
namespace {

// A pinned root network judges the whole tree, also where the position would
// route elsewhere.
TEST(CubefulSearch, PinnedRootNetworkJudgesTheTree) {
    using namespace testing_fixtures;
    // The 22 networks each have 2 hidden units and distinct seeds, are saved as files, and are
    // loaded back by the pair strategy.
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<int> sizes;
    for (int i = 0; i < 22; ++i) {
        const auto nn = random_network(2, i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS, 300u + unsigned(i));
        std::string name = std::to_string(i);
        name += ".weights";
        paths.push_back(save(dir, name, *nn));
        sizes.push_back(2);
    }
    BackgameAwarePairStrategy st(paths, sizes, true);
    const Board board = middle_board();
    const int own = st.select_nn_idx(board);
    // The board and its flip must route to different networks, or the pin would change nothing.
    ASSERT_NE(own, st.select_nn_idx(flip(board)));
    st.set_root_pinned({own});
    ASSERT_EQ(st.root_pin_for(board), own);

    // At 1 ply the flipped board is judged, so the expected value uses the pinned network on
    // flip(board) even though that board routes elsewhere. The race flag is false because the
    // middle-game board is not a race.
    Probs pinned = inverted(st.probs_with_nn(flip(board), own));
    clean_impossible_gammons(board, pinned);
    const auto [a, b] = pip_counts(board);
    const CubeInfo s = money();
    const float expected = cl2cf(pinned, s, cube_efficiency(pinned, false, a, b));
    float with_root = 0.0f, without_root = 0.0f;
    // The last argument passes the root board that the pin applies to. With nullptr, normal
    // routing decides.
    cubeful_equity_nply_multi(board, &s, 1, st, 1, &with_root, FILTER, 1, nullptr, false, nullptr, false, &board);
    cubeful_equity_nply_multi(board, &s, 1, st, 1, &without_root, FILTER, 1, nullptr, false, nullptr, false,
                              nullptr);
    EXPECT_FLOAT_EQ(with_root, expected);
    EXPECT_NE(with_root, without_root);

    // Deeper searches keep the pin apart in their cache.
    float deep_pinned = 0.0f, deep_free = 0.0f;
    // No cache clear separates these two searches, so a shared entry would make the values equal.
    cubeful_equity_nply_multi(board, &s, 1, st, 2, &deep_pinned, FILTER, 1, nullptr, false, nullptr, false, &board);
    cubeful_equity_nply_multi(board, &s, 1, st, 2, &deep_free, FILTER, 1, nullptr, false, nullptr, false, nullptr);
    EXPECT_NE(deep_pinned, deep_free);
}


// Answers from a table filled beforehand: a search through it never nests.
class TableStrategy : public Strategy {
public:
    // Holds answers computed before the search. Any position missing from the table throws
    // logic_error, so a reference search cannot quietly fall back to a computed value.
    explicit TableStrategy(std::map<Board, Probs> table) : table_(std::move(table)) {}
    double evaluate(const Board& b, bool race) const override { return single_cubeless_equity(evaluate_probs(b, race)); }
    Probs evaluate_probs(const Board& b, bool) const override {
        const auto it = table_.find(b);
        if (it == table_.end()) throw std::logic_error("position not in the table");
        return it->second;
    }
    using Strategy::evaluate_probs;

private:
    std::map<Board, Probs> table_;
};

TEST(CubefulNested, SearchingEvaluatorGivesTheValuesOfItsAnswers) {
    // Every candidate the outer search judges runs a whole cubeful search of
    // its own on the same thread.
    const MultiPlyStrategy inner(std::make_shared<PipStrategy>(), 2, MOVE_FILTER_TINY, false, false, 0);
    // The table needs only the non-final root candidates, because a 2-ply search evaluates only
    // those. The search through the table must match the nested search bit for bit, in both value
    // and probabilities.
    for (const Board& board : {middle_board(), start_board()}) {
        std::map<Board, Probs> answers;
        for (const auto& roll : MultiPlyStrategy::ALL_ROLLS) {
            Boards candidates;
            possible_boards_unsorted(board, roll.die1, roll.die2, candidates);
            for (const Board& c : candidates)
                if (check_game_over(c) == 0) answers[c] = inner.evaluate_probs(c, is_race(c));
        }
        const TableStrategy table(answers);
        clear_cubeful_eval_cache();  // the nested searches must run, not be looked up
        for (const CubeInfo& s : {money(), match(5, 3, 2, CubeOwner::PLAYER)}) {
            float nested = 0.0f, reference = 0.0f;
            Probs nested_probs{}, reference_probs{};
            cubeful_equity_nply_multi(board, &s, 1, inner, 2, &nested, FILTER, 1, nullptr, false, &nested_probs,
                                      false, nullptr);
            cubeful_equity_nply_multi(board, &s, 1, table, 2, &reference, FILTER, 1, nullptr, false,
                                      &reference_probs, false, nullptr);
            // Cleared after each state so the next nested search is computed again, not read from
            // the cache.
            clear_cubeful_eval_cache();
            EXPECT_EQ(nested, reference);
            EXPECT_EQ(nested_probs, reference_probs);
        }
    }
}

}  // namespace
}  // namespace orvane
