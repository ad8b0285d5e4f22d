/*
 * Checks how strategies are graded. scenario_error and score_benchmarks compare the move a
 * strategy plays with a ranked list of flipped boards and their errors. score_benchmark_pr
 * compares the move with rollout equities and totals the results per game plan. Preferring always
 * favours one fixed board, so each grading rule can be worked out by hand, and random_scenarios
 * supplies PubEval self-play positions for the tests that compare thread counts. The tests expect
 * bad dice, short error or equity lists and bad move filters to throw std::invalid_argument before
 * any grading starts, and smaller work chunks for searches and rollouts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "benchmark.h"
#include "board.h"
#include "game_plan.h"
#include "moves.h"
#include "multiply_strategy.h"
#include "play.h"
#include "pubeval.h"
#include "rollout.h"

using namespace orvane;

namespace {

// Prefers one board: it plays it when offered (else the first candidate) and
// gives it equity 1, every other board -1.
class Preferring : public Strategy {
public:
    explicit Preferring(const Board& target) : target_(target) {}
    // Only the target gets equity 1, so it wins every comparison, while all other boards tie at
    // -1.
    double evaluate(const Board& b, bool) const override { return b == target_ ? 1.0 : -1.0; }
    Probs evaluate_probs(const Board& b, bool) const override {
        // For the target only the first probability is 1; every other board gets all zeros.
        return b == target_ ? Probs{1, 0, 0, 0, 0} : Probs{0, 0, 0, 0, 0};
    }
    // The second board is ignored, so this overload always agrees with the one-board form.
    Probs evaluate_probs(const Board& b, const Board&) const override { return evaluate_probs(b, false); }
    // It counts its calls, so tests can check that forced moves and rejected lists never reach the
    // strategy.
    int best_move_index(const Boards& candidates, const Board&) const override {
        ++asked;
        for (size_t i = 0; i < candidates.size(); ++i)
            if (candidates[i] == target_) return int(i);
        return 0;
    }
    using Strategy::best_move_index;
    // It is mutable because best_move_index is const, and atomic because benchmarks may call it
    // from several threads at once.
    mutable std::atomic<int> asked{0};

private:
    Board target_;
};

// The function-local static is built once and its initialisation is thread-safe, so every test
// sees the same ordered 3-1 moves from the start.
const Boards& opening_31() {
    static const Boards moves = possible_boards(STARTING_BOARD, 3, 1);
    return moves;
}

// Hand-built scenarios use the starting board and 3-1, the same roll as opening_31, so indices
// into that list name legal moves.
BenchmarkScenario scenario(Boards ranked, std::vector<double> errors) {
    return {STARTING_BOARD, 3, 1, std::move(ranked), std::move(errors)};
}

// Positions and rolls from seeded PubEval self-play, ranked by PubEval
// with made-up errors, so other strategies find their moves at many ranks.
std::vector<BenchmarkScenario> random_scenarios(int count, uint32_t seed) {
    PubEval pe;
    std::mt19937 rng(seed);
    std::vector<BenchmarkScenario> out;
    Board board = STARTING_BOARD;
    while (int(out.size()) < count) {
        const int d1 = roll_die(rng), d2 = roll_die(rng);
        Boards moves = possible_boards(board, d1, d2);
        BenchmarkScenario s{board, d1, d2, {}, {}};
        // There are at most six entries, and the rotation by out.size() changes which legal move
        // is ranked first, so a fixed strategy finds its move at different ranks.
        for (size_t i = 0; i < moves.size() && i < 6; ++i) {
            // Boards are ranked in flipped form because scoring only matches the flipped form of
            // the board the strategy plays.
            s.ranked_boards.push_back(flip(moves[(i + out.size()) % moves.size()]));
            // Errors rise by 0.01 per rank plus 0.001 times (scenario index mod 7); for example,
            // scenario 9 at rank 2 gets 0.02 + 0.002 = 0.022.
            s.ranked_errors.push_back(0.01 * double(i) + 0.001 * double(out.size() % 7));
        }
        out.push_back(s);
        // PubEval's own choice moves the game on, so the positions follow a single self-play line.
        const Board next = moves[size_t(pe.best_move_index(moves, board))];
        // A finished game restarts from the start; otherwise the board is flipped so that the next
        // mover sees it from its own side.
        board = check_game_over(next) != 0 ? STARTING_BOARD : flip(next);
    }
    return out;
}

}  // namespace

// The second case gives 25 for 0.1 over 4, which fits 1000 times the mean error (0.025); an empty
// result scores 0 rather than dividing by zero.
TEST(Benchmark, ResultScore) {
    EXPECT_DOUBLE_EQ(BenchmarkResult{}.score(), 0.0);
    EXPECT_DOUBLE_EQ((BenchmarkResult{0.1, 4}.score()), 25.0);
}

TEST(Benchmark, ScenarioErrorRules) {
    const Boards& m = opening_31();
    ASSERT_GE(m.size(), 4u);
    Preferring plays_m0(m[0]);
    struct Case {
        const char* name;
        BenchmarkScenario s;
        double expected;
    };
    // The strategy always plays m[0]. The expected error is the entry at the first rank holding
    // flip(m[0]), or zero at rank 0. If the move is missing, the last entry of the error list is
    // charged, even when that list is longer than the board list. A list with one board or none
    // costs nothing.
    const std::vector<Case> cases = {
        {"first ranked is free whatever its entry", scenario({flip(m[0]), flip(m[1])}, {0.7, 0.05}), 0.0},
        {"found at rank 1", scenario({flip(m[1]), flip(m[0]), flip(m[2])}, {0.0, 0.05, 0.2}), 0.05},
        {"first match wins", scenario({flip(m[1]), flip(m[0]), flip(m[0])}, {0.0, 0.03, 0.2}), 0.03},
        {"missing costs the last error", scenario({flip(m[1]), flip(m[2]), flip(m[3])}, {0.0, 0.05, 0.2}), 0.2},
        {"missing from a single entry is free", scenario({flip(m[1])}, {0.4}), 0.0},
        {"empty lists are free", scenario({}, {}), 0.0},
        {"unflipped boards do not match", scenario({m[1], m[0]}, {0.0, 0.3}), 0.3},
        {"more errors than boards", scenario({flip(m[1])}, {0.0, 0.1, 0.25}), 0.25},
    };
    // One scratch vector serves every call, so no result may depend on what an earlier call left
    // in it.
    Boards scratch;
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(scenario_error(plays_m0, c.s, scratch), c.expected) << c.name;

    // Totals over the same table, inline and per scenario.
    std::vector<BenchmarkScenario> all;
    double expected_total = 0.0;
    for (const Case& c : cases) {
        all.push_back(c.s);
        expected_total += c.expected;
    }
    // The whole table is scored in one call, and the total must equal the sum of the per-case
    // values.
    const BenchmarkResult r = score_benchmarks(plays_m0, all, 1);
    EXPECT_EQ(r.count, int(cases.size()));
    EXPECT_NEAR(r.total_error, expected_total, 1e-12);
    // The -1 fill makes any slot left unwritten show up as a mismatch.
    std::vector<double> per(all.size(), -1.0);
    // Using four threads against one above checks that each value still lands at its own
    // scenario's index.
    score_benchmarks_per_scenario(plays_m0, all, per.data(), 4);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_DOUBLE_EQ(per[i], cases[i].expected) << cases[i].name;
}

TEST(Benchmark, ForcedMoveIsScoredWithoutAsking) {
    Board closed{};
    // The opponent holds points 19 to 24 and the player has a checker on the bar, so 6-5 is a
    // forced move. Its listed 0.9 must not be charged, and the strategy must never be asked.
    for (int p = 19; p <= 24; ++p) closed[p] = -2;
    closed[PLAYER_BAR] = 1;
    closed[6] = 14;
    closed[1] = -3;
    Preferring s(STARTING_BOARD);
    const BenchmarkScenario stuck{closed, 6, 5, {flip(closed)}, {0.9}};
    EXPECT_EQ(score_benchmarks(s, {stuck}, 1).total_error, 0.0);
    EXPECT_EQ(s.asked.load(), 0);
}

TEST(Benchmark, EmptyAndInvalidScenarioLists) {
    PubEval pe;
    const BenchmarkResult none = score_benchmarks(pe, {}, 8);
    EXPECT_EQ(none.count, 0);
    EXPECT_EQ(none.total_error, 0.0);
    // A null output pointer must be accepted when there are no scenarios to write.
    score_benchmarks_per_scenario(pe, {}, nullptr, 8);

    BenchmarkScenario bad_die = scenario({}, {});
    bad_die.die2 = 7;
    BenchmarkScenario zero_die = scenario({}, {});
    zero_die.die1 = 0;
    const BenchmarkScenario short_errors = scenario({flip(opening_31()[0]), flip(opening_31()[1])}, {0.0});
    // Each bad scenario comes after a valid one, so validation must reach the second entry instead
    // of stopping after the first.
    for (const BenchmarkScenario& s : {bad_die, zero_die, short_errors}) {
        const std::vector<BenchmarkScenario> list = {scenario({}, {}), s};
        EXPECT_THROW(score_benchmarks(pe, list, 1), std::invalid_argument);
        std::vector<double> out(2);
        EXPECT_THROW(score_benchmarks_per_scenario(pe, list, out.data(), 1), std::invalid_argument);
    }
}

TEST(Benchmark, ThreadCountChangesNothingButSummationOrder) {
    PubEval pe(PubEval::LISTNET);
    const auto scenarios = random_scenarios(300, 11u);
    const BenchmarkResult one = score_benchmarks(pe, scenarios, 1);
    EXPECT_EQ(one.count, 300);
    EXPECT_GT(one.total_error, 0.0);

    std::vector<double> serial(scenarios.size()), errors(scenarios.size(), -1.0);
    score_benchmarks_per_scenario(pe, scenarios, serial.data(), 1);
    // A thread count of 0 is passed as well and must give the same results.
    for (int threads : {2, 3, 4, 8, 0}) {
        const BenchmarkResult r = score_benchmarks(pe, scenarios, threads);
        EXPECT_EQ(r.count, 300) << threads;
        // Totals may differ only in summation order, hence the tolerance; per-scenario values
        // below must match exactly.
        EXPECT_NEAR(r.total_error, one.total_error, 1e-9) << threads;
        std::fill(errors.begin(), errors.end(), -1.0);
        score_benchmarks_per_scenario(pe, scenarios, errors.data(), threads);
        EXPECT_EQ(errors, serial) << threads;
    }
    // The serial per-scenario values must add up to the one-thread total.
    double sum = 0.0;
    for (double e : serial) sum += e;
    EXPECT_NEAR(sum, one.total_error, 1e-9);
}

namespace {

// Decisions also start from the starting board with 3-1, but unlike ranked benchmark boards their
// candidates are stored unflipped.
PRDecision decision(Boards candidates, std::vector<double> equities) {
    return {STARTING_BOARD, 3, 1, std::move(candidates), std::move(equities)};
}

}  // namespace

TEST(PerformanceRating, DecisionRules) {
    const Boards& m = opening_31();
    Preferring plays_m0(m[0]);
    const int plan = int(classify_game_plan(STARTING_BOARD));
    const MoveFilter filter{5, 0.08f};

    // With a null filter strategy and no decisions, nothing is skipped.
    EXPECT_EQ(score_benchmark_pr(plays_m0, nullptr, {}, filter, 8).n_skipped, 0);

    struct Case {
        const char* name;
        PRDecision d;
        int skipped, outside, n, with_error;
        double error;
    };
    // The error is the best rollout equity minus the chosen move's equity; for "worse chosen", 0.3
    // - 0.1 = 0.2. A decision with fewer than two candidates is skipped. A chosen move missing
    // from the candidates counts as outside and is charged best minus worst; for "outside", 0.3 -
    // (-0.2) = 0.5. with_error counts only graded decisions with a nonzero error.
    const std::vector<Case> cases = {
        {"one candidate is skipped", decision({m[0]}, {0.1}), 1, 0, 0, 0, 0.0},
        {"no candidate is skipped", decision({}, {}), 1, 0, 0, 0, 0.0},
        {"best chosen", decision({m[1], m[0]}, {0.1, 0.3}), 0, 0, 1, 0, 0.0},
        {"worse chosen", decision({m[0], m[1], m[2]}, {0.1, 0.3, -0.1}), 0, 0, 1, 1, 0.2},
        {"outside", decision({m[1], m[2], m[3]}, {0.3, 0.1, -0.2}), 0, 1, 1, 1, 0.5},
        {"flipped candidates are outside", decision({flip(m[0]), flip(m[1])}, {0.0, 0.2}), 0, 1, 1, 1, 0.2},
        {"extra equities are ignored", decision({m[0], m[1]}, {0.0, 0.1, 9.0}), 0, 0, 1, 1, 0.1},
    };
    for (const Case& c : cases) {
        const PRResult r = score_benchmark_pr(plays_m0, nullptr, {c.d}, filter, 1);
        EXPECT_EQ(r.n_skipped, c.skipped) << c.name;
        EXPECT_EQ(r.n_outside, c.outside) << c.name;
        EXPECT_EQ(r.per_plan_n[plan], c.n) << c.name;
        EXPECT_EQ(r.per_plan_n_with_error[plan], c.with_error) << c.name;
        EXPECT_NEAR(r.per_plan_error[plan], c.error, 1e-12) << c.name;
        // Only the plan of the start board may receive counts.
        for (int p = 0; p < 5; ++p) {
            if (p == plan) continue;
            EXPECT_EQ(r.per_plan_n[p], 0) << c.name;
        }
    }
}

TEST(PerformanceRating, PlanIsThatOfThePositionBeforeTheMove) {
    // One checker still behind the opponent's stack; running it home with
    // 6-5 leaves a pure race, but the contact plan before the move counts.
    Board contact{};
    contact[13] = 1;
    contact[1] = 14;
    contact[12] = -15;
    const GamePlan before = classify_game_plan(contact);
    ASSERT_NE(before, PURERACE);
    const Boards moves = possible_boards(contact, 6, 5);
    Board run{};
    run[2] = 1;
    run[1] = 14;
    run[12] = -15;
    ASSERT_EQ(classify_game_plan(run), PURERACE);
    ASSERT_NE(std::find(moves.begin(), moves.end(), run), moves.end());
    Preferring s(run);
    // Any other legal move serves as the second candidate; the chosen run is worth 0.0 against a
    // best of 0.1.
    const PRDecision d{contact, 6, 5, {run, moves[0] == run ? moves[1] : moves[0]}, {0.0, 0.1}};
    // A default MoveFilter together with a null filter strategy means the strategy chooses among
    // all candidates.
    const PRResult r = score_benchmark_pr(s, nullptr, {d}, {}, 1);
    EXPECT_EQ(r.per_plan_n[before], 1);
    EXPECT_EQ(r.per_plan_n[PURERACE], 0);
    EXPECT_NEAR(r.per_plan_error[before], 0.1, 1e-12);
}

TEST(PerformanceRating, FilterScreensBeforeTheStrategyChooses) {
    const Boards& m = opening_31();
    Preferring filter_likes_m2(m[2]);
    Preferring strategy_likes_m4(m[4]);
    const PRDecision d = decision(m, std::vector<double>(m.size(), 0.0));
    // Candidate i gets rollout equity -i, so the charged error equals the index of the move
    // finally picked, and adding 0.5 before truncating recovers that integer.
    auto chosen_equity_index = [&](const MoveFilter& f) {
        PRDecision marked = d;
        for (size_t i = 0; i < m.size(); ++i) marked.rollout_equities[i] = -double(i);
        const PRResult r = score_benchmark_pr(strategy_likes_m4, &filter_likes_m2, {marked}, f, 1);
        int plan = int(classify_game_plan(STARTING_BOARD));
        return int(r.per_plan_error[plan] + 0.5);  // best is 0, candidate i costs i
    };
    EXPECT_EQ(chosen_equity_index({1, 10.0f}), 2);   // only the filter's top move
    EXPECT_EQ(chosen_equity_index({8, 0.5f}), 2);    // the window keeps only it
    EXPECT_EQ(chosen_equity_index({30, 2.0f}), 4);   // everything kept: the strategy decides
    // Ties in the strategy's equity go to the move the screen ranked first.
    Preferring strategy_likes_none(STARTING_BOARD);
    PRDecision marked = d;
    for (size_t i = 0; i < m.size(); ++i) marked.rollout_equities[i] = -double(i);
    // Here every move is worth -1 to the strategy, and the expected error of 2 shows that m[2],
    // the screen's favourite, is picked.
    const PRResult r = score_benchmark_pr(strategy_likes_none, &filter_likes_m2, {marked}, {30, 2.0f}, 1);
    EXPECT_NEAR(r.per_plan_error[int(classify_game_plan(STARTING_BOARD))], 2.0, 1e-12);

    // A move count of zero or a negative window is rejected whenever a filter strategy is given.
    for (const MoveFilter bad : {MoveFilter{0, 0.1f}, MoveFilter{5, -0.01f}})
        EXPECT_THROW(score_benchmark_pr(strategy_likes_m4, &filter_likes_m2, {d}, bad, 1), std::invalid_argument);
    // Without a filter strategy the move filter is not used.
    EXPECT_NO_THROW(score_benchmark_pr(strategy_likes_m4, nullptr, {d}, MoveFilter{0, -1.0f}, 1));
}

TEST(PerformanceRating, InvalidDecisionsAreRefusedBeforeGrading) {
    const Boards& m = opening_31();
    Preferring s(m[0]);
    PRDecision short_equities = decision({m[0], m[1], m[2]}, {0.0, 0.1});
    PRDecision bad_dice = decision({m[0], m[1]}, {0.0, 0.1});
    bad_dice.die1 = 9;
    // The valid decision comes first, yet asked stays at 0, so the whole list is checked before
    // the strategy is consulted.
    for (const PRDecision& d : {short_equities, bad_dice}) {
        EXPECT_THROW(score_benchmark_pr(s, nullptr, {decision({m[0], m[1]}, {0.0, 0.1}), d}, {}, 1),
                     std::invalid_argument);
        EXPECT_EQ(s.asked.load(), 0);
    }
    // A skipped decision is never read, so its dice and equities do not matter.
    PRDecision skipped = decision({m[0]}, {});
    skipped.die2 = 0;
    EXPECT_EQ(score_benchmark_pr(s, nullptr, {skipped}, {}, 1).n_skipped, 1);
}

TEST(PerformanceRating, ParallelChunksAddUp) {
    PubEval pe;
    const auto scenarios = random_scenarios(1000, 3u);
    std::vector<PRDecision> decisions;
    for (const BenchmarkScenario& s : scenarios) {
        PRDecision d{s.start_board, s.die1, s.die2, {}, {}};
        for (size_t i = 0; i < s.ranked_boards.size(); ++i) {
            d.candidates.push_back(flip(s.ranked_boards[i]));
            d.rollout_equities.push_back(-s.ranked_errors[i]);
        }
        decisions.push_back(d);
    }
    // 127 and 128 lie just below and on a multiple of 64, the chunk size the last tests expect for
    // PubEval, and 1000 covers the whole set.
    for (size_t n : {127u, 128u, 1000u}) {
        const std::vector<PRDecision> part(decisions.begin(), decisions.begin() + long(n));
        const PRResult one = score_benchmark_pr(pe, nullptr, part, {}, 1);
        int graded = 0;
        for (int p = 0; p < 5; ++p) graded += one.per_plan_n[p];
        // Each decision is either graded under one plan or skipped.
        EXPECT_EQ(graded + one.n_skipped, int(n));
        for (int threads : {2, 8}) {
            // With a filter, PubEval both screens and chooses, and the counts must not depend on
            // the thread count.
            const PRResult r = score_benchmark_pr(pe, &pe, part, {8, 0.16f}, threads);
            const PRResult serial = score_benchmark_pr(pe, &pe, part, {8, 0.16f}, 1);
            EXPECT_EQ(r.n_outside, serial.n_outside);
            EXPECT_EQ(r.n_skipped, serial.n_skipped);
            for (int p = 0; p < 5; ++p) {
                EXPECT_EQ(r.per_plan_n[p], serial.per_plan_n[p]);
                EXPECT_EQ(r.per_plan_n_with_error[p], serial.per_plan_n_with_error[p]);
                EXPECT_NEAR(r.per_plan_error[p], serial.per_plan_error[p], 1e-9);
            }
        }
    }
}

TEST(Benchmark, SearchesGetSmallerChunks) {
    const auto pubeval = std::make_shared<PubEval>(PubEval::TESAURO);
    const MultiPlyStrategy search(pubeval, 2, MoveFilter{}, false, false, 1);
    EXPECT_EQ(benchmark_chunk_size(*pubeval), 64);
    // A two-ply search over PubEval is expected to get chunks of 8, against 64 for PubEval alone.
    EXPECT_EQ(benchmark_chunk_size(search), 8);
}

TEST(Benchmark, RolloutsGetTheSmallestChunks) {
    const auto pubeval = std::make_shared<PubEval>(PubEval::TESAURO);
    RolloutConfig config;
    config.n_threads = 1;
    const RolloutStrategy rollout(pubeval, config);
    // A single-threaded rollout over PubEval is expected to get 4, smaller than the search's 8.
    EXPECT_EQ(benchmark_chunk_size(rollout), 4);
}
