/*
 * Checks RolloutStrategy: its settings and the trial strategies built from them, the cubeless
 * driver's determinism, variance reduction, progress, cancellation and error reporting, candidate
 * choice by rollout, cubeful cube decisions in money and match play, and the exact statistics the
 * drivers aggregate. Board helpers build a start position and races with set pip counts. PipRace
 * is a smooth pip-based evaluator, so race results are predictable. Configurations come from
 * quick_config and are altered after construction through edit, which round-trips config() and
 * set_config. The statistics tests replay the driver's own trials through prefill_move0_cache,
 * prefill_move1_cache and run_trial_unified on the stratified dice, and require equality to the
 * last bit.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "bearoff.h"
#include "bearoff_strategy.h"
#include "cubeful.h"
#include "match_equity.h"
#include "moves.h"
#include "multiply_strategy.h"
#include "nn_fixtures.h"
#include "nn_strategy.h"
#include "pubeval.h"
#include "rollout.h"

using namespace orvane;

namespace {

// The standard layout, 167 pips per side: the player's checkers positive on 24, 13, 8 and 6, the
// opponent's negative on the mirrored points 1, 12, 17 and 19.
Board start_board() {
    Board b{};
    b[24] = 2; b[13] = 5; b[8] = 3; b[6] = 5;
    b[1] = -2; b[12] = -5; b[17] = -3; b[19] = -5;
    return b;
}

// A race before the player's roll: the player has `own` on its six home
// points (from point 1 up), the opponent `opp` on points 24 down to 19.
Board race_board(std::array<int, 6> own, std::array<int, 6> opp) {
    Board b{};
    for (int i = 0; i < 6; ++i) {
        b[size_t(1 + i)] = own[size_t(i)];
        // The opponent's i-th home point counted from its one point is 24 - i, stored negative.
        b[size_t(24 - i)] = -opp[size_t(i)];
    }
    return b;
}

// A race with the given pip counts: the player's checkers on points 1..12,
// the opponent's on points 13..24.
Board race(int own_pips, int opp_pips) {
    Board b{};
    // The lambda starts all 15 checkers on point 1 (15 pips) and adds one pip at a time, round
    // robin, never beyond point 12. That hits any target from 15 to 180 exactly. For target 80 the
    // 65 extra pips give five checkers point 6 and ten point 5: 30 + 50 = 80.
    auto spread = [](int target) {
        std::array<int, 15> pos;
        pos.fill(1);
        for (int total = 15, i = 0; total < target; i = (i + 1) % 15)
            if (pos[size_t(i)] < 12) ++pos[size_t(i)], ++total;
        return pos;
    };
    for (int p : spread(own_pips)) b[size_t(p)] += 1;
    // Point p of the player's spread becomes opponent point 25 - p, so 1..12 maps to 24..13.
    for (int p : spread(opp_pips)) b[size_t(25 - p)] -= 1;
    return b;
}

// A smooth race evaluator from the pip counts alone (no gammons): the side
// that has just moved wins more often the further it leads, less half a roll.
class PipRace : public Strategy {
public:
    // The leader needs 4 pips in hand to be even. For own 80 and opp 84, d = 0 and the win chance
    // is 0.5. A 12-pip lead in a 76 + 88 race gives d = 8 / sqrt(165), about 0.62, and a win
    // chance near 0.78.
    static double win(const Board& b) {
        const auto [own, opp] = pip_counts(b);
        const double d = (opp - own - 4.0) / std::sqrt(double(own + opp) + 1.0);
        return 1.0 / (1.0 + std::exp(-2.0 * d));
    }
    // With no gammons, cubeless equity is 2 * win - 1.
    double evaluate(const Board& b, bool) const override { return 2.0 * win(b) - 1.0; }
    Probs evaluate_probs(const Board& b, bool) const override { return {float(win(b)), 0, 0, 0, 0}; }
    // The pre-move board is ignored, so post-move and plain evaluations agree.
    Probs evaluate_probs(const Board& b, const Board&) const override { return evaluate_probs(b, true); }
};

// Each call returns a fresh shared strategy, so RolloutStrategy objects in one test share no state
// through their base.
std::shared_ptr<Strategy> pips() { return std::make_shared<PipRace>(); }

std::shared_ptr<Strategy> pubeval() { return std::make_shared<PubEval>(); }

// Everything else keeps the defaults checked in DefaultsFlagsAndTrialLength.
RolloutConfig quick_config(int n_trials, int depth, int threads) {
    RolloutConfig c;
    c.n_trials = n_trials;
    c.truncation_depth = depth;
    c.n_threads = threads;
    return c;
}

// The slots are win, gammon win, backgammon win, gammon loss and backgammon loss. For {0.6, 0.1,
// 0, 0.05, 0} the equity is 0.2 + 0.1 - 0.05 = 0.25.
double equity_of(const Probs& p) {
    return 2.0 * p[0] - 1.0 + p[1] + p[2] - p[3] - p[4];
}

// Exact comparison, because seeded runs must repeat bit for bit whatever the thread count.
void expect_same(const RolloutResult& a, const RolloutResult& b) {
    EXPECT_EQ(a.equity, b.equity);
    EXPECT_EQ(a.std_error, b.std_error);
    EXPECT_EQ(a.mean_probs, b.mean_probs);
    EXPECT_EQ(a.prob_std_errors, b.prob_std_errors);
    EXPECT_EQ(a.scalar_vr_equity, b.scalar_vr_equity);
}

// PubEval whose post-move evaluation with a pre-move board fails.
class FailingEval : public PubEval {
public:
    // Only the post-move overload with a pre-move board throws. The using-declaration keeps the
    // other overloads visible.
    Probs evaluate_probs(const Board&, const Board&) const override { throw std::runtime_error("evaluator broke"); }
    using PubEval::evaluate_probs;
};

// Changes the settings of `r` through a copy, as a setter would.
template <class Edit>
void edit(RolloutStrategy& r, Edit change) {
    // The change goes through a copy and set_config. The driver tests show that set_config drops
    // the stratified dice when the seed changes and rebuilds them for a new trial count.
    RolloutConfig c = r.config();
    change(c);
    r.set_config(c);
}

}  // namespace

// ---- Settings and construction ----

TEST(RolloutSettings, DefaultsFlagsAndTrialLength) {
    const RolloutConfig c;
    EXPECT_EQ(c.n_trials, 36);
    EXPECT_EQ(c.truncation_depth, 7);
    EXPECT_EQ(c.decision_ply, 1);
    EXPECT_EQ(c.truncation_ply, -1);
    EXPECT_TRUE(c.enable_vr);
    EXPECT_FALSE(c.parallelize_trials);
    EXPECT_EQ(c.filter.max_moves, 5);
    EXPECT_FLOAT_EQ(c.filter.threshold, 0.08f);
    EXPECT_EQ(c.n_threads, 0);
    EXPECT_EQ(c.seed, 42u);
    EXPECT_EQ(c.late_ply, -1);
    EXPECT_EQ(c.late_threshold, 20);
    EXPECT_EQ(c.ultra_late_threshold, 2);
    EXPECT_TRUE(c.cubeful_trial_moves);
    EXPECT_EQ(c.cubeful_late_threshold, 0);
    for (const TrialEvalConfig& t : {c.checker, c.checker_late, c.cube, c.cube_late}) {
        EXPECT_EQ(t.ply, 0);
        EXPECT_EQ(t.rollout_trials, 0);
        EXPECT_EQ(t.rollout_depth, 5);
        EXPECT_EQ(t.rollout_ply, 1);
    }
    EXPECT_EQ(c.cancel_flag, nullptr);
    EXPECT_EQ(c.target_se, 0.0);
    EXPECT_EQ(c.max_batches, 50);

    // A config counts as set when its ply or its rollout trial count is nonzero. It counts as a
    // rollout only when rollout trials are present.
    EXPECT_FALSE(TrialEvalConfig(0, 0, 5, 1).is_set());
    EXPECT_TRUE(TrialEvalConfig(2, 0, 5, 1).is_set());
    EXPECT_FALSE(TrialEvalConfig(2, 0, 5, 1).is_rollout());
    EXPECT_TRUE(TrialEvalConfig(0, 10, 5, 1).is_set());
    EXPECT_TRUE(TrialEvalConfig(0, 10, 5, 1).is_rollout());

    // A truncation depth of 7 gives trials of at most 17 moves. A depth of 0 or below means
    // playing to the end, capped at 200 moves.
    EXPECT_EQ(RolloutStrategy::max_trial_moves(7), 17);
    EXPECT_EQ(RolloutStrategy::max_trial_moves(0), 200);
    EXPECT_EQ(RolloutStrategy::max_trial_moves(-4), 200);
    RolloutStrategy r(pubeval(), quick_config(5, 7, 1));
    // Construction stratifies dice up front: one row per trial, each row as long as
    // max_trial_moves.
    ASSERT_EQ(r.stratified_dice()->trials.size(), 5u);
    EXPECT_EQ(r.stratified_dice()->trials[0].size(), 17u);
}

TEST(RolloutSettings, TrialStrategiesFollowTheConfig) {
    auto base = pubeval();
    auto search_of = [](const std::shared_ptr<Strategy>& s) { return dynamic_cast<MultiPlyStrategy*>(s.get()); };
    {
        // At decision ply 1, every trial role uses the base object itself. Cube decisions are
        // 1-ply and there is no nested cube rollout.
        RolloutStrategy r(base, quick_config(36, 7, 1));
        EXPECT_EQ(r.checker_strategy(), base);
        EXPECT_EQ(r.late_checker_strategy(), base);
        EXPECT_EQ(r.truncation_strategy(), base);
        EXPECT_EQ(r.cube_eval().ply, 1);
        EXPECT_EQ(r.cube_rollout(), nullptr);
    }
    {
        RolloutConfig c = quick_config(36, 7, 1);
        // Decision ply 3 wraps the base in a 3-ply search with a 2-move, 0.03 filter. The late
        // checker role shares that object, and a truncation_ply of -1 follows the decision ply.
        c.decision_ply = 3;
        RolloutStrategy r(base, c);
        auto* s = search_of(r.checker_strategy());
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->n_plies(), 3);
        EXPECT_EQ(s->filter().max_moves, 2);
        EXPECT_FLOAT_EQ(s->filter().threshold, 0.03f);
        EXPECT_EQ(r.late_checker_strategy(), r.checker_strategy());
        EXPECT_EQ(r.cube_eval().ply, 3);
        EXPECT_EQ(r.effective_truncation_ply(), 3);
    }
    {
        RolloutConfig c = quick_config(36, 7, 1);
        // An explicit checker setting builds its own search, and the late role gets a separate
        // one.
        c.checker = TrialEvalConfig(2, 0, 5, 1);
        RolloutStrategy r(base, c);
        ASSERT_NE(search_of(r.checker_strategy()), nullptr);
        ASSERT_NE(search_of(r.late_checker_strategy()), nullptr);
        EXPECT_NE(r.late_checker_strategy(), r.checker_strategy());
    }
    {
        RolloutConfig c = quick_config(36, 7, 1);
        c.decision_ply = 2;
        // late_ply 1 hands late moves back to the base. truncation_ply 1 overrides the decision
        // ply at truncation.
        c.late_ply = 1;
        c.truncation_ply = 1;
        RolloutStrategy r(base, c);
        EXPECT_EQ(search_of(r.checker_strategy())->n_plies(), 2);
        EXPECT_EQ(r.late_checker_strategy(), base);
        EXPECT_EQ(r.effective_truncation_ply(), 1);
    }
    {
        RolloutConfig c = quick_config(36, 7, 1);
        // A cube setting with rollout trials builds a nested RolloutStrategy. It takes 36 trials,
        // depth 7 and decision ply 2 from the setting, and runs on one thread with the default
        // seed.
        c.cube = TrialEvalConfig(0, 36, 7, 2);
        RolloutStrategy r(base, c);
        ASSERT_NE(r.cube_rollout(), nullptr);
        const RolloutConfig& n = r.cube_rollout()->config();
        EXPECT_EQ(n.n_trials, 36);
        EXPECT_EQ(n.truncation_depth, 7);
        EXPECT_EQ(n.decision_ply, 2);
        EXPECT_EQ(n.n_threads, 1);
        EXPECT_EQ(n.seed, 42u);
        EXPECT_EQ(r.cube_eval().rollout_trials, 36);
    }
}

// With decision ply 2 and automatic threads, the rollout runs on one thread with no shared cache.
// With 16 threads requested, the count is capped by the trial count (4), and no trials still means
// one thread. A 1-ply automatic run uses min(hardware, trials).
TEST(RolloutSettings, ThreadCountAndSharedCache) {
    const int hw = std::max(1, int(std::thread::hardware_concurrency()));
    RolloutConfig c = quick_config(36, 7, 0);
    c.decision_ply = 2;
    RolloutStrategy deep(pubeval(), c);
    EXPECT_EQ(deep.rollout_thread_count(36), 1);
    EXPECT_FALSE(deep.has_shared_cache());
    RolloutStrategy many(pubeval(), quick_config(4, 7, 16));
    EXPECT_EQ(many.rollout_thread_count(4), 4);
    EXPECT_TRUE(many.has_shared_cache());
    EXPECT_EQ(many.rollout_thread_count(0), 1);
    RolloutStrategy automatic(pubeval(), quick_config(36, 7, 1));
    edit(automatic, [](RolloutConfig& c) { c.n_threads = 0; });
    EXPECT_EQ(automatic.rollout_thread_count(36), std::min(hw, 36));
}

// Memory follows need: 1-ply trials on several threads never allocate the
// shared position cache nor the running thread's search tables, whatever
// rollouts, cube decisions and candidate choices run; a deeper truncation
// allocates the shared cache on its first trial.
TEST(RolloutSettings, CachesAreAllocatedOnlyWhenASearchNeedsThem) {
    // A fresh thread, whose tables no earlier search has touched, takes part
    // in the multi-threaded runs.
    std::thread([] {
        // Four threads make a shared cache possible, but 1-ply work never fills it.
        RolloutStrategy one_ply(pubeval(), quick_config(36, 3, 4));
        EXPECT_TRUE(one_ply.has_shared_cache());
        EXPECT_FALSE(one_ply.shared_cache_allocated());
        const Board pre = start_board();
        one_ply.rollout_position(flip(pre));
        one_ply.cubeful_cube_decision(pre, CubeInfo{});
        one_ply.best_move_index(possible_boards(pre, 6, 5), pre);
        one_ply.clear_internal_caches();
        EXPECT_FALSE(one_ply.shared_cache_allocated());
        // The search tables of the running fresh thread stay empty as well.
        EXPECT_TRUE(MultiPlyStrategy::get_cache().entries.empty());
        EXPECT_FALSE(cubeful_eval_cache_allocated());

        RolloutConfig deep = quick_config(8, 3, 4);
        // Truncating with a 2-ply search is what needs the shared cache, so the first rollout
        // allocates it.
        deep.truncation_ply = 2;
        RolloutStrategy two_ply(pubeval(), deep);
        EXPECT_FALSE(two_ply.shared_cache_allocated());
        two_ply.rollout_position(flip(pre));
        EXPECT_TRUE(two_ply.shared_cache_allocated());
    }).join();
}

TEST(RolloutSettings, BearoffDatabaseAttachesThroughTheTree) {
    RolloutConfig c = quick_config(36, 7, 1);
    c.checker = TrialEvalConfig(2, 0, 5, 1);
    c.cube = TrialEvalConfig(0, 4, 3, 1);
    RolloutStrategy r(pubeval(), c);
    BearoffDB empty;  // not loaded: recorded, but nothing wraps it
    r.set_bearoff_db(&empty);
    EXPECT_EQ(r.bearoff_db(), &empty);
    // No bearoff strategy is built around a database that was never loaded.
    EXPECT_EQ(r.bearoff_strategy(), nullptr);
    EXPECT_EQ(r.cube_rollout()->bearoff_db(), &empty);
    EXPECT_EQ(dynamic_cast<MultiPlyStrategy&>(*r.checker_strategy()).bearoff_db(), &empty);
    // Setting null detaches the database from the nested cube rollout and the checker search too.
    r.set_bearoff_db(nullptr);
    EXPECT_EQ(r.bearoff_db(), nullptr);
    EXPECT_EQ(r.cube_rollout()->bearoff_db(), nullptr);
    EXPECT_EQ(dynamic_cast<MultiPlyStrategy&>(*r.checker_strategy()).bearoff_db(), nullptr);

    auto filter = pubeval();
    // The move filter reaches the checker search as its prefilter.
    r.set_move_filter(filter);
    EXPECT_EQ(dynamic_cast<MultiPlyStrategy&>(*r.checker_strategy()).prefilter(), filter);
}

// ---- Driver ----

TEST(RolloutDriver, FinishedGameIsAnsweredExactly) {
    Board won{};
    won[3] = -15;  // the mover has borne off everything, the opponent nothing
    // check_game_over gives 3 here, and the rollout must return that result exactly without
    // running a trial. The equity is 3, all three win slots are 1, the errors are zero and
    // progress is never reported.
    ASSERT_EQ(check_game_over(won), 3);
    RolloutStrategy r(pubeval(), quick_config(36, 7, 4));
    int calls = 0;
    const RolloutResult res = r.rollout_position(won, [&](int, int) { ++calls; });
    EXPECT_EQ(res.equity, 3.0);
    EXPECT_EQ(res.scalar_vr_equity, 3.0);
    EXPECT_EQ(res.mean_probs, (std::array<float, 5>{1, 1, 1, 0, 0}));
    EXPECT_EQ(res.std_error, 0.0);
    EXPECT_EQ(res.prob_std_errors, (std::array<float, 5>{}));
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(r.evaluate(won, true), 3.0);
}

TEST(RolloutDriver, OnePlyTruncationAveragesTheOpponentsBestReplies) {
    // Depth 1 plays only the opponent's reply before evaluating. With 36 trials stratified over
    // the rolls, the mean equals the roll-weighted average below: doubles weigh 1 and the 15 other
    // rolls weigh 2, for 36 in all.
    RolloutConfig c = quick_config(36, 1, 1);
    c.enable_vr = false;
    PipRace pe;
    RolloutStrategy r(std::make_shared<PipRace>(), c);
    const Board b = flip(race(80, 84));  // after some move, opponent to roll
    const Board root = flip(b);
    double expected = 0.0;
    for (const auto& roll : RolloutStrategy::ALL_ROLLS) {
        Boards cands;
        possible_boards_unsorted(root, roll.die1, roll.die2, cands);
        const Board& reply = cands[size_t(pe.best_move_index(cands, root))];
        // The reply is seen from the opponent's side, so its equity is negated to the mover's view
        // when accumulated.
        Probs p = pe.evaluate_probs(reply, reply);
        zero_impossible_outcomes(p, reply);
        expected += roll.weight * -equity_of(p);
    }
    expected /= 36.0;
    const RolloutResult res = r.rollout_position(b);
    EXPECT_NEAR(res.equity, expected, 1e-6);
    EXPECT_EQ(res.equity, res.scalar_vr_equity);
    // Replies differ from roll to roll, so the standard error is positive even with exact
    // averaging.
    EXPECT_GT(res.std_error, 0.0);
}

TEST(RolloutDriver, SeededRunsRepeatAndThreadsChangeNothing) {
    const Board b = flip(start_board());
    RolloutStrategy serial(pubeval(), quick_config(72, 7, 1));
    const RolloutResult first = serial.rollout_position(b);
    expect_same(first, serial.rollout_position(b));
    RolloutStrategy parallel(pubeval(), quick_config(72, 7, 4));
    expect_same(first, parallel.rollout_position(b));

    // A new seed drops the dice until the next rollout regenerates them. Going back to 42
    // reproduces the first result.
    serial.set_seed(43);
    EXPECT_EQ(serial.stratified_dice(), nullptr);
    EXPECT_NE(serial.rollout_position(b).equity, first.equity);
    serial.set_seed(42);
    expect_same(first, serial.rollout_position(b));

    // A trial count raised after construction gets dice of its own.
    edit(serial, [](RolloutConfig& c) { c.n_trials = 80; });
    serial.rollout_position(b);
    EXPECT_EQ(serial.stratified_dice()->trials.size(), 80u);
}

TEST(RolloutDriver, VarianceReductionShrinksTheStandardError) {
    // 100 trials: the first roll is not stratified evenly, so its luck is
    // taken out too.
    const Board b = flip(race(80, 84));
    RolloutConfig c = quick_config(100, 7, 4);
    RolloutStrategy with(pips(), c);
    c.enable_vr = false;
    RolloutStrategy without(pips(), c);
    const RolloutResult a = with.rollout_position(b);
    const RolloutResult n = without.rollout_position(b);
    // Variance reduction must at least halve the error, and the two estimates must agree within
    // three plain standard errors.
    EXPECT_LT(a.std_error, 0.5 * n.std_error);
    EXPECT_NEAR(a.equity, n.equity, 3.0 * n.std_error);
    EXPECT_EQ(a.equity, a.scalar_vr_equity);
    // Without variance reduction the trial probabilities are plain outcomes
    // or evaluations, inside 0..1.
    for (float p : n.mean_probs) {
        EXPECT_GE(p, 0.0f);
        EXPECT_LE(p, 1.0f);
    }
}

TEST(RolloutDriver, BearoffRolloutConvergesToTheDatabase) {
    auto db = std::make_unique<BearoffDB>();
    // generate builds the database in memory, so the exact probabilities come from lookup_probs.
    db->generate();
    // After the mover's move; the opponent rolls first. No gammons: both
    // sides have borne off.
    const Board b = race_board({0, 2, 1, 1, 0, 1}, {0, 1, 1, 1, 1, 1});
    ASSERT_TRUE(db->is_bearoff(b));
    const Probs exact = db->lookup_probs(b, true);
    const double exact_eq = equity_of(exact);
    auto base = std::make_shared<BearoffStrategy>(pubeval(), db.get());

    // Depth 0 plays every trial to the end. Without variance reduction the estimate is unbiased
    // but noisy, hence the 3-sigma bound plus 0.01 and the check that the error stays above 0.01.
    RolloutConfig c = quick_config(1296, 0, 0);
    c.parallelize_trials = true;
    c.enable_vr = false;
    RolloutStrategy plain(base, c);
    const RolloutResult p = plain.rollout_position(b);
    EXPECT_NEAR(p.equity, exact_eq, 3.0 * p.std_error + 0.01) << "se " << p.std_error;
    EXPECT_GT(p.std_error, 0.01);

    // With exact evaluations the luck of every roll cancels almost all noise.
    c.enable_vr = true;
    c.n_trials = 100;
    RolloutStrategy reduced(base, c);
    // With the database attached, variance reduction uses exact values. 100 trials then land
    // within 0.005 of the exact equity.
    reduced.set_bearoff_db(db.get());
    const RolloutResult v = reduced.rollout_position(b);
    EXPECT_NEAR(v.equity, exact_eq, 0.005);
    EXPECT_LT(v.std_error, 0.002);
}

TEST(RolloutDriver, ProgressOnOneThread) {
    RolloutConfig c = quick_config(150, 1, 1);
    c.enable_vr = false;
    const Board b = flip(start_board());
    std::vector<std::pair<int, int>> calls;
    RolloutStrategy r(pubeval(), c);
    r.rollout_position(b, [&](int d, int t) { calls.emplace_back(d, t); });
    // On one thread with 150 trials, progress is reported after every trial as (done, total).
    ASSERT_EQ(calls.size(), 150u);
    for (int i = 0; i < 150; ++i) EXPECT_EQ(calls[size_t(i)], std::make_pair(i + 1, 150));

    c.n_trials = 1296;
    RolloutStrategy big(pubeval(), c);
    calls.clear();
    big.rollout_position(b, [&](int d, int t) { calls.emplace_back(d, t); });
    // With 1296 trials, reports come every 12 trials: 1296 / 12 = 108 calls, the first at 12 and
    // the last at 1296.
    ASSERT_EQ(calls.size(), 108u);
    EXPECT_EQ(calls.front().first, 12);
    EXPECT_EQ(calls.back(), std::make_pair(1296, 1296));
}

TEST(RolloutDriver, ProgressFromSeveralThreads) {
    RolloutStrategy r(pubeval(), quick_config(36, 3, 4));
    std::mutex m;
    std::vector<int> done;
    r.rollout_position(flip(start_board()), [&](int d, int t) {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(t, 36);
        done.push_back(d);
    });
    // Each report is a distinct cumulative count, and exactly one of them reaches 36.
    std::set<int> distinct(done.begin(), done.end());
    EXPECT_EQ(distinct.size(), done.size());
    EXPECT_EQ(std::count(done.begin(), done.end(), 36), 1);
    EXPECT_EQ(done.size(), 5u);  // four chunks of 8 and one of 4
}

TEST(RolloutDriver, CancellationStopsSeveralThreadsUntilReset) {
    const Board b = flip(start_board());
    RolloutStrategy r(pubeval(), quick_config(36, 3, 4));
    // cancel sets the flag before any rollout. The rollout then throws before its first trial, so
    // progress is never reported.
    EXPECT_FALSE(r.is_cancelled());
    r.cancel();
    EXPECT_TRUE(r.is_cancelled());
    int calls = 0;
    try {
        r.rollout_position(b, [&](int, int) { ++calls; });
        FAIL() << "no exception";
    } catch (const RolloutCancelled& e) {
        EXPECT_STREQ(e.what(), "Rollout cancelled");
    }
    EXPECT_EQ(calls, 0);
    // The flag persists, so every later rollout and cube decision throws until reset_cancel.
    EXPECT_TRUE(r.is_cancelled());
    EXPECT_THROW(r.rollout_position(b), RolloutCancelled);
    EXPECT_THROW(r.cubeful_cube_decision(start_board(), CubeInfo{}), RolloutCancelled);
    r.reset_cancel();
    EXPECT_FALSE(r.is_cancelled());
    ASSERT_NE(r.config().cancel_flag, nullptr);
    // After the reset, the config points at a flag holding 0.
    EXPECT_EQ(r.config().cancel_flag->load(), 0);
    EXPECT_NO_THROW(r.rollout_position(b));

    // Cancelling from another thread mid-rollout.
    RolloutStrategy slow(pubeval(), quick_config(2000, 0, 2));
    std::atomic<bool> started{false};
    std::thread canceller([&] {
        while (!started.load()) std::this_thread::yield();
        slow.cancel();
    });
    EXPECT_THROW(slow.rollout_position(b, [&](int, int) { started.store(true); }), RolloutCancelled);
    canceller.join();

    // A single thread stops too, before its first trial.
    RolloutStrategy one(pubeval(), quick_config(36, 3, 1));
    one.cancel();
    EXPECT_THROW(one.rollout_position(b), RolloutCancelled);
    EXPECT_THROW(one.cubeful_cube_decision(start_board(), CubeInfo{}), RolloutCancelled);

    // A byte supplied by the caller is watched until cancel/reset repoint it.
    std::atomic<uint8_t> mine{1};
    RolloutConfig c = quick_config(36, 3, 4);
    c.cancel_flag = &mine;
    RolloutStrategy watched(pubeval(), c);
    EXPECT_THROW(watched.rollout_position(b), RolloutCancelled);
    watched.reset_cancel();
    EXPECT_NO_THROW(watched.rollout_position(b));
}

TEST(RolloutDriver, FailuresInsideTrialsReachTheCaller) {
    // An evaluator error must reach the caller with its own type and message, on one thread and on
    // four, and never as a RolloutCancelled.
    for (int threads : {1, 4}) {
        RolloutConfig c = quick_config(36, 1, threads);
        c.enable_vr = false;
        RolloutStrategy r(std::make_shared<FailingEval>(), c);
        try {
            r.rollout_position(flip(start_board()));
            FAIL() << "no exception on " << threads << " threads";
        } catch (const RolloutCancelled&) {
            FAIL() << "reported as a cancellation";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "evaluator broke");
        }
    }
    // An exception from the progress callback must also propagate out of the rollout.
    RolloutStrategy progress_fails(pubeval(), quick_config(36, 1, 4));
    EXPECT_THROW(progress_fails.rollout_position(flip(start_board()),
                                                 [](int, int) { throw std::logic_error("callback"); }),
                 std::logic_error);
    // A rollout with zero trials is refused with invalid_argument.
    RolloutStrategy none(pubeval(), quick_config(0, 1, 1));
    EXPECT_THROW(none.rollout_position(flip(start_board())), std::invalid_argument);
}

TEST(RolloutDriver, NestedRolloutsAndSearchesInsideTrials) {
    RolloutConfig c = quick_config(4, 3, 2);
    // Checker moves inside the trials come from 2-trial nested rollouts, and truncation uses a
    // 2-ply search. The result must still be finite, with a win chance strictly inside 0..1.
    c.checker = TrialEvalConfig(0, 2, 1, 1);
    c.truncation_ply = 2;
    RolloutStrategy r(pips(), c);
    const RolloutResult res = r.rollout_position(flip(start_board()));
    EXPECT_TRUE(std::isfinite(res.equity));
    EXPECT_GT(res.mean_probs[0], 0.0f);
    EXPECT_LT(res.mean_probs[0], 1.0f);
}

// ---- Candidate rollouts ----

TEST(RolloutAsStrategy, MoveChoiceRollsOutOnlyTheFilteredCandidates) {
    RolloutStrategy r(pubeval(), quick_config(36, 3, 1));
    const Board pre = start_board();
    // Zero or one candidate answers 0 without any rollout.
    EXPECT_EQ(r.best_move_index(Boards{}, false), 0);
    EXPECT_EQ(r.best_move_index(Boards{pre}, pre), 0);
    EXPECT_EQ(r.best_move_index_cubeful(Boards{}, pre, CubeInfo{}, 0.68f), 0);

    const Boards cands = possible_boards(pre, 6, 4);
    std::vector<double> e(cands.size());
    r.base()->batch_evaluate_candidates_equity(cands, pre, e.data());
    const double best = *std::max_element(e.begin(), e.end());
    double best_rollout = -1e30;
    int expected = -1;
    std::vector<int> order(cands.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    // The stable sort keeps generation order among equal 1-ply equities, as the strategy must.
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return e[size_t(a)] > e[size_t(b)]; });
    int taken = 0;
    for (int i : order) {
        // Up to 5 candidates within 0.08 of the best survive. The float threshold is widened to
        // double here, as the comparison in the strategy requires. Strict > below keeps the
        // earliest candidate when rollout equities tie.
        if (taken == 5 || best - e[size_t(i)] > double(0.08f)) break;
        ++taken;
        const double eq = r.rollout_position(cands[size_t(i)]).equity;
        if (eq > best_rollout) {
            best_rollout = eq;
            expected = i;
        }
    }
    ASSERT_GE(taken, 2) << "the position should leave a real choice";
    EXPECT_EQ(r.best_move_index(cands, pre), expected);

    // A zero window leaves the 1-ply best alone, chosen without a rollout.
    edit(r, [](RolloutConfig& c) { c.filter = MoveFilter{5, 0.0f}; });
    EXPECT_EQ(r.best_move_index(cands, pre), order[0]);

    int out = 7;
    // A single candidate writes 0 into the output even with a cube state and cube_x given.
    r.best_move_index_cubeful_multi(Boards{pre}, pre, &NO_DOUBLE_CUBE, 1, 0.0f, &out);
    EXPECT_EQ(out, 0);
}

TEST(RolloutAsStrategy, CubefulMoveChoicePoolsTheSurvivorsOfEveryCubeState) {
    auto net = testing_fixtures::random_network(8, 244, 3u);
    RolloutConfig c = quick_config(36, 3, 1);
    // The 10.0 threshold lets the count alone filter, keeping the top 2 per cube state.
    c.filter = MoveFilter{2, 10.0f};
    RolloutStrategy r(std::make_shared<NNStrategy>(net), c);
    const Board pre = start_board();
    const Boards cands = possible_boards(pre, 5, 2);
    CubeInfo cubes[2];
    // The second state is a cube of 2 owned by the opponent, so the two states may rank candidates
    // differently.
    cubes[1].cube_value = 2;
    cubes[1].owner = CubeOwner::OPPONENT;
    const float cube_x = 0.68f;

    std::vector<Probs> probs;
    for (const Board& b : cands) {
        Probs p = r.base()->evaluate_probs(b, pre);
        zero_impossible_outcomes(p, b);
        probs.push_back(p);
    }
    std::vector<int> survivors;
    for (const CubeInfo& cube : cubes) {
        std::vector<int> order(cands.size());
        for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return cl2cf(probs[size_t(a)], cube, cube_x) > cl2cf(probs[size_t(b)], cube, cube_x);
        });
        // The survivors of every state are pooled without duplicates, in order of first
        // appearance. Each state then picks its best cubeful rollout equity over the whole pool.
        for (int k = 0; k < 2; ++k)
            if (std::find(survivors.begin(), survivors.end(), order[size_t(k)]) == survivors.end())
                survivors.push_back(order[size_t(k)]);
    }
    int expected[2];
    for (int k = 0; k < 2; ++k) {
        double best = -1e30;
        for (int s : survivors) {
            const double v = r.cubeful_rollout_position(cands[size_t(s)], cubes[k]).cubeful_equity;
            if (v > best) {
                best = v;
                expected[k] = s;
            }
        }
    }
    int out[2] = {-1, -1};
    r.best_move_index_cubeful_multi(cands, pre, cubes, 2, cube_x, out);
    EXPECT_EQ(out[0], expected[0]);
    EXPECT_EQ(out[1], expected[1]);
    // The single-state call must agree with the multi-state answer for that state.
    EXPECT_EQ(r.best_move_index_cubeful(cands, pre, cubes[1], cube_x), expected[1]);
}

// ---- Cube decisions ----

TEST(RolloutCube, ClearDoublePassAndClearNoDouble) {
    const CubeInfo money{};
    RolloutStrategy r(pips(), quick_config(36, 5, 1));
    // A 12-pip lead at 64 vs 76 with the player on roll is a double and pass. Not doubling is
    // worth less than 1, while doubling and being taken would be worth more than the 1 a pass
    // gives.
    const Board ahead = race(64, 76);  // the player on roll leads the race well
    const Board behind = race(80, 62);
    ASSERT_TRUE(is_race(ahead));
    const RolloutCubeDecision pass = r.cubeful_cube_decision(ahead, money);
    EXPECT_LT(pass.equity_nd, 1.0);
    EXPECT_GT(pass.equity_dt, 1.0);
    EXPECT_GT(pass.equity_nd, 0.5);
    const RolloutCubeDecision nodouble = r.cubeful_cube_decision(behind, money);
    EXPECT_LT(nodouble.equity_dt, nodouble.equity_nd);
    EXPECT_LT(nodouble.equity_nd, -0.3);
    // With no target standard error, one batch of the configured 36 trials counts as reaching the
    // target.
    EXPECT_EQ(pass.n_batches, 1);
    EXPECT_EQ(pass.total_trials, 36);
    EXPECT_TRUE(pass.target_reached);
    EXPECT_NEAR(pass.cubeless_equity,
                2.0 * pass.mean_probs[0] - 1 + pass.mean_probs[1] + pass.mean_probs[2] - pass.mean_probs[3] -
                    pass.mean_probs[4],
                1e-6);
    // The cubeless error is the scalar variance-reduced error.
    EXPECT_EQ(pass.cubeless_se, pass.scalar_vr_se);

    // The same decision spread over threads.
    RolloutStrategy parallel(pips(), quick_config(36, 5, 4));
    const RolloutCubeDecision p = parallel.cubeful_cube_decision(ahead, money);
    EXPECT_EQ(p.equity_nd, pass.equity_nd);
    EXPECT_EQ(p.equity_dt, pass.equity_dt);
    EXPECT_EQ(p.scalar_vr_equity, pass.scalar_vr_equity);

    // The mover's side of the same question: after a move into `behind`
    // seen by the opponent, who then doubles and is passed.
    const CubefulRolloutResult after = r.cubeful_rollout_position(flip(ahead), money);
    // From the mover's side the opponent doubles and the mover passes, so the cubeful equity is
    // exactly -1 with no error. The cubeless results are the root's, mirrored.
    EXPECT_DOUBLE_EQ(after.cubeful_equity, -1.0);
    EXPECT_EQ(after.cubeful_se, 0.0);
    EXPECT_DOUBLE_EQ(after.equity, -pass.cubeless_equity);
    EXPECT_FLOAT_EQ(after.mean_probs[0], 1.0f - pass.mean_probs[0]);
}

TEST(RolloutCube, DeadCubeMatchAndFinishedPositions) {
    RolloutStrategy r(pips(), quick_config(36, 3, 1));
    CubeInfo dead{};
    // A maximum cube of 1 makes the cube dead. Not doubling is then just the cubeless
    // variance-reduced equity, and doubling exactly twice that.
    dead.max_cube_value = 1;
    const RolloutCubeDecision d = r.cubeful_cube_decision(start_board(), dead);
    EXPECT_DOUBLE_EQ(d.equity_nd, d.scalar_vr_equity);
    EXPECT_NEAR(d.equity_dt, 2.0 * d.equity_nd, 1e-12);

    CubeInfo match{};
    match.away1 = 3;
    match.away2 = 5;
    const RolloutCubeDecision m = r.cubeful_cube_decision(race(70, 74), match);
    // In match play the equities are match-winning chances, inside 0..1.
    EXPECT_GT(m.equity_nd, 0.0);
    EXPECT_LT(m.equity_nd, 1.0);

    Board over{};
    over[20] = -2;  // the mover is off; the opponent still has two checkers home
    CubeInfo jacoby{};
    jacoby.jacoby = true;
    const CubefulRolloutResult won = r.cubeful_rollout_position(over, jacoby);
    // The mover wins a single game. With Jacoby in effect and the cube unturned, even a gammon
    // counts 1, while money play without it gives the gammon its 2.
    EXPECT_EQ(won.equity, 1.0);
    EXPECT_EQ(won.cubeful_equity, 1.0);
    EXPECT_EQ(won.cubeful_se, 0.0);
    Board gammon{};
    gammon[10] = -15;
    EXPECT_EQ(r.cubeful_rollout_position(gammon, jacoby).cubeful_equity, 1.0);
    EXPECT_EQ(r.cubeful_rollout_position(gammon, CubeInfo{}).cubeful_equity, 2.0);
}

// In match play a dead cube's branch is the root side's match-winning chance
// at that cube: exactly the cubeless MWC of the trial's probabilities, so the
// branch means are the cubeless MWC of the mean probabilities.
TEST(RolloutCube, DeadCubeInMatchPlayIsAMatchWinningChance) {
    RolloutStrategy r(pips(), quick_config(36, 0, 1));
    CubeInfo dead{};
    dead.cube_value = 2;
    dead.away1 = 5;
    dead.away2 = 3;
    dead.max_cube_value = 2;
    // The player bears off both checkers with any roll while the opponent keeps all 3 on the
    // board, so the game is a single win.
    Board sure_win{};  // the side on roll bears off both checkers now, no gammon possible
    sure_win[1] = 2;
    sure_win[19] = -3;
    const RolloutCubeDecision w = r.cubeful_cube_decision(sure_win, dead);
    const Probs win{1, 0, 0, 0, 0};
    // Not doubling is the match-winning chance at cube 2, and doubling is the chance at cube 4.
    // Converted back to equity at cube 2, the sure win is 1.
    EXPECT_FLOAT_EQ(float(w.equity_nd), cubeless_mwc(win, 5, 3, 2, false));
    EXPECT_FLOAT_EQ(float(w.equity_dt), cubeless_mwc(win, 5, 3, 4, false));
    EXPECT_NEAR(mwc2eq(float(w.equity_nd), 5, 3, 2, false), 1.0f, 1e-6f);

    // Trials that end on either side's move, with the root side at either
    // away count.
    for (auto [a1, a2] : {std::pair{5, 3}, std::pair{3, 7}}) {
        dead.away1 = a1;
        dead.away2 = a2;
        const RolloutCubeDecision d = r.cubeful_cube_decision(race(40, 44), dead);
        EXPECT_GT(d.equity_nd, 0.0);
        EXPECT_LT(d.equity_nd, 1.0);
        // The branch means must equal the cubeless match-winning chance of the mean probabilities,
        // at cubes 2 and 4, for both away orders.
        EXPECT_NEAR(d.equity_nd, cubeless_mwc(d.mean_probs, a1, a2, 2, false), 1e-5);
        EXPECT_NEAR(d.equity_dt, cubeless_mwc(d.mean_probs, a1, a2, 4, false), 1e-5);
    }

    // After a move: a sure gammon for the mover at 2-away/4-away wins the
    // match whatever the cube, dead or live.
    Board gammon{};
    gammon[1] = 1;
    gammon[13] = -15;
    CubeInfo c{};
    c.cube_value = 2;
    c.away1 = 2;
    c.away2 = 4;
    // A gammon at cube 2 is worth 4 points, more than the 2 the mover needs, so the match is won
    // whether the cube is dead (2) or live (0).
    for (int max_cube : {2, 0}) {
        c.max_cube_value = max_cube;
        EXPECT_NEAR(r.cubeful_rollout_position(gammon, c).cubeful_equity, 1.0, 1e-6) << max_cube;
    }
}

// Every rollout cube function refuses a cube below 1 and one whose double
// would not fit, before any trial runs, finished positions included.
TEST(RolloutCube, CubeValuesOutsideTheDoublingRangeAreRefused) {
    RolloutStrategy r(pips(), quick_config(4, 2, 2));
    Board over{};
    over[20] = -2;
    // 0 and -1 are below 1. 2^30 and INT32_MAX cannot be doubled inside int32. All four functions
    // must refuse them before any trial runs.
    for (int value : {0, -1, 1 << 30, std::numeric_limits<int32_t>::max()}) {
        for (bool match : {false, true}) {
            CubeInfo c{};
            c.cube_value = value;
            if (match) c.away1 = c.away2 = 5;
            EXPECT_THROW(r.cubeful_cube_decision(start_board(), c), std::invalid_argument) << value;
            EXPECT_THROW(r.cubeful_cube_decision_batched(start_board(), c), std::invalid_argument) << value;
            EXPECT_THROW(r.cubeful_rollout_position(flip(start_board()), c), std::invalid_argument) << value;
            EXPECT_THROW(r.cubeful_rollout_position(over, c), std::invalid_argument) << value;
        }
    }
    // The largest accepted cubes, in long races whose branches double and
    // redouble: a trial never turns a cube whose beaver would not fit (the
    // sanitizer builds report an overflow).
    RolloutStrategy long_races(pips(), quick_config(72, 0, 1));
    // 2^30 - 1 is the largest value accepted here, and trials from it must finish with finite
    // equities.
    for (int value : {(1 << 29) - 1, (1 << 30) - 1}) {
        CubeInfo largest{};
        largest.cube_value = value;
        const RolloutCubeDecision d = long_races.cubeful_cube_decision(race(70, 74), largest);
        EXPECT_TRUE(std::isfinite(d.equity_nd));
        EXPECT_TRUE(std::isfinite(d.equity_dt));
    }
}

TEST(RolloutCube, BatchesProgressAndDeeperCubeStrategies) {
    // Without variance reduction: with it, these one-ply trials would all
    // give the same value.
    RolloutConfig c = quick_config(200, 1, 1);
    c.enable_vr = false;
    RolloutStrategy r(pips(), c);
    std::vector<int> done;
    const RolloutCubeDecision one = r.cubeful_cube_decision_batched(start_board(), CubeInfo{},
                                                                    [&](int d, int) { done.push_back(d); });
    // 200 trials with no target form a single batch. Progress comes every 2 trials: 100 reports,
    // from 2 to 200.
    EXPECT_EQ(one.n_batches, 1);
    EXPECT_TRUE(one.target_reached);
    ASSERT_EQ(done.size(), 100u);
    EXPECT_EQ(done[0], 2);
    EXPECT_EQ(done.back(), 200);
    // Batch 0 plays the strategy's own dice.
    const RolloutCubeDecision plain = r.cubeful_cube_decision(start_board(), CubeInfo{});
    EXPECT_EQ(plain.equity_nd, one.equity_nd);

    edit(r, [](RolloutConfig& c) {
        // A target of 1e-9 cannot be reached, so batches run up to the maximum of 3: 600 trials,
        // target not reached, and a smaller error than one batch.
        c.target_se = 1e-9;
        c.max_batches = 3;
    });
    const RolloutCubeDecision three = r.cubeful_cube_decision_batched(start_board(), CubeInfo{});
    EXPECT_EQ(three.n_batches, 3);
    EXPECT_EQ(three.total_trials, 600);
    EXPECT_FALSE(three.target_reached);
    EXPECT_LT(three.equity_nd_se, one.equity_nd_se);

    // N-ply cube decisions with the second-ply verdict cache, N-ply cubeful
    // truncation, and nested cube rollouts.
    RolloutConfig deep = quick_config(8, 3, 2);
    // This builds 2-ply cube decisions with 2-ply cubeful truncation, then cube decisions by
    // 4-trial nested rollouts. Both must give finite results.
    deep.cube = TrialEvalConfig(2, 0, 5, 1);
    deep.truncation_ply = 2;
    RolloutStrategy searched(pips(), deep);
    const RolloutCubeDecision s = searched.cubeful_cube_decision(race(70, 74), CubeInfo{});
    EXPECT_TRUE(std::isfinite(s.equity_nd));
    EXPECT_TRUE(std::isfinite(s.equity_dt));
    deep.cube = TrialEvalConfig(0, 4, 2, 1);
    deep.truncation_ply = -1;
    RolloutStrategy nested(pips(), deep);
    const RolloutCubeDecision n = nested.cubeful_cube_decision(race(70, 74), CubeInfo{});
    EXPECT_TRUE(std::isfinite(n.equity_nd));
}

// ---- Statistics, recomputed from the drivers' own trials ----

namespace {

// Keeps the running sum and sum of squares from which the mean and population variance follow.
struct Sum {
    double s = 0.0;
    double q = 0.0;
    void add(double x) {
        s += x;
        q += x * x;
    }
};

}  // namespace

// Replays the driver's own 36 trials through run_trial_unified, on the same settings, caches and
// dice rows. The driver's aggregates must match to the last bit, which pins both the formulas and
// their rounding.
TEST(RolloutStatistics, DriversAggregateTheirOwnTrialsExactly) {
    // A network with gammon chances, so that every statistic varies.
    std::shared_ptr<Strategy> nn = std::make_shared<NNStrategy>(testing_fixtures::random_network(8, 196, 11u));
    RolloutStrategy r(nn, quick_config(36, 7, 1));
    const Board board = start_board();
    const int n = 36;
    const int moves = RolloutStrategy::max_trial_moves(7);
    const auto s = r.settings();
    const auto dice = r.stratified_dice();

    // The cubeless driver scales its sums by 1/N.
    {
        const Board moved = flip(board);
        const RolloutResult res = r.rollout_position(moved);
        auto m0 = std::make_unique<RolloutStrategy::Move0Cache>();
        auto m1 = std::make_unique<RolloutStrategy::Move1Cache>();
        // The first-move and second-move caches are filled before the trials, as the driver does.
        // No cube states are passed for the cubeless run.
        r.prefill_move0_cache(*s, board, *m0, 1, nullptr, nullptr, 0);
        r.prefill_move1_cache(*s, *m0, *m1, 1, nullptr, nullptr, 0);
        Sum eq;
        std::array<Sum, 5> pr;
        for (int j = 0; j < n; ++j) {
            // The post-move board with the flag true and no cube branches makes a cubeless trial.
            const TrialResult t = r.run_trial_unified(*s, moved, true, nullptr, 0, dice->trials[size_t(j)].data(),
                                                      moves, m0.get(), m1.get());
            eq.add(t.equity);
            for (size_t k = 0; k < 5; ++k) pr[k].add(double(t.probs[k]));
        }
        const double k = 1.0 / n;
        // se is sqrt(max(0, mean of squares - squared mean) * (1/N)): the standard error of the
        // mean. The max guards against a slightly negative difference from rounding.
        auto se = [&](const Sum& x) { return std::sqrt(std::max(0.0, k * x.q - (k * x.s) * (k * x.s)) * k); };
        EXPECT_EQ(res.equity, k * eq.s);
        EXPECT_EQ(res.std_error, se(eq));
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(res.mean_probs[i], float(k * pr[i].s)) << i;
            EXPECT_EQ(res.prob_std_errors[i], float(se(pr[i]))) << i;
        }
    }

    // The cube decision divides its sums by N.
    {
        const CubeInfo money{};
        const RolloutCubeDecision d = r.cubeful_cube_decision(board, money);
        CubefulBranch nd{money, 1, 0.0, false, 0.0};
        CubefulBranch dt = nd;
        // The double branch is the cube at 2 owned by the opponent, the state after a double is
        // taken.
        dt.cube.cube_value = 2;
        dt.cube.owner = CubeOwner::OPPONENT;
        const CubeInfo states[2] = {nd.cube, dt.cube};
        auto m0 = std::make_unique<RolloutStrategy::Move0Cache>();
        auto m1 = std::make_unique<RolloutStrategy::Move1Cache>();
        // Both cube states are handed to the cache prefill so cubeful verdicts are ready for the
        // branches.
        r.prefill_move0_cache(*s, board, *m0, 1, nullptr, states, 2);
        r.prefill_move1_cache(*s, *m0, *m1, 1, nullptr, states, 2);
        Sum snd, sdt, seq;
        std::array<Sum, 5> pr;
        for (int j = 0; j < n; ++j) {
            CubefulBranch b[2] = {nd, dt};
            const TrialResult t = r.run_trial_unified(*s, board, false, b, 2, dice->trials[size_t(j)].data(),
                                                      moves, m0.get(), m1.get());
            // run_trial_unified writes each branch's value into the array it is given, so fresh
            // copies are made per trial.
            snd.add(b[0].value);
            sdt.add(b[1].value);
            seq.add(t.equity);
            for (size_t k = 0; k < 5; ++k) pr[k].add(double(t.probs[k]));
        }
        // This driver divides by N, where the cubeless one multiplies by 1/N. The roundings
        // differ, so each form is checked as written.
        auto mean = [&](const Sum& x) { return x.s / n; };
        auto se = [&](const Sum& x) { return std::sqrt(std::max(0.0, x.q / n - mean(x) * mean(x)) / n); };
        EXPECT_EQ(d.equity_nd, mean(snd));
        EXPECT_EQ(d.equity_nd_se, se(snd));
        EXPECT_EQ(d.equity_dt, mean(sdt));
        EXPECT_EQ(d.equity_dt_se, se(sdt));
        EXPECT_EQ(d.scalar_vr_equity, mean(seq));
        EXPECT_EQ(d.scalar_vr_se, se(seq));
        // The cubeless error reported by the cube decision is the scalar variance-reduced error.
        EXPECT_EQ(d.cubeless_se, se(seq));
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(d.mean_probs[i], float(mean(pr[i]))) << i;
            EXPECT_EQ(d.prob_std_errors[i], float(se(pr[i]))) << i;
        }
    }
}
