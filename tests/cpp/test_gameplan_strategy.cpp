/*
 * Checks GamePlanStrategy, which holds five networks in plan order (purerace, racing, attacking,
 * priming, anchoring) and scores boards with the network that classify_game_plan picks. Two-board
 * calls take the plan from the pre-move board and use it for every candidate. Single-board calls
 * classify the board they score, and best_move_index with a flag uses purerace or attacking. The
 * plan also fixes the encoding: 196 Tesauro inputs for purerace, 244 extended contact inputs for
 * the rest. The remaining tests hold the sequential, batched and cubeful selectors to the same
 * index, and cover finished candidates, empty lists, constructor checks and load error messages.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <stdexcept>

#include "batch_scoring.h"
#include "cube.h"
#include "encoding.h"
#include "gameplan_strategy.h"
#include "nn_fixtures.h"

using namespace orvane;
using namespace orvane::testing_fixtures;

namespace {

using Nets = std::array<std::shared_ptr<NeuralNetwork>, 5>;

int plan_inputs(int plan) { return plan == 0 ? 196 : 244; }

Nets random_nets(unsigned seed) {
    Nets n;
    // Seeds differ per plan (seed + k), so the five networks differ and scoring with the wrong
    // plan's network changes the result.
    for (int k = 0; k < 5; ++k) n[size_t(k)] = random_network(12, plan_inputs(k), seed + unsigned(k));
    return n;
}

// Argument order is plan order; the vector index k is GamePlan(k).
GamePlanStrategy make(const Nets& n) { return GamePlanStrategy(n[0], n[1], n[2], n[3], n[4]); }

// Plan k's network answers a win chance that names the plan.
Nets labelled_nets() {
    Nets n;
    // The win chances are 0.5, 1.0, 1.5, 2.0 and 2.5 for plans 0 to 4, so any output names the
    // network that produced it; for example, an answer of 2.0 came from the priming network.
    for (int k = 0; k < 5; ++k) n[size_t(k)] = constant_network(plan_inputs(k), {0.5f * float(k + 1), 0, 0, 0, 0});
    return n;
}

Nets single_win_nets() {
    Nets n;
    for (int k = 0; k < 5; ++k) n[size_t(k)] = single_win_network(plan_inputs(k));
    return n;
}

// Feeds the plan's network an all-zero input of that plan's size; the tests compare this with
// evaluations of real boards, so they rely on these networks answering the same for any input.
Probs answer_of(const Nets& n, int plan) {
    return n[size_t(plan)]->forward(std::vector<float>(size_t(plan_inputs(plan))).data());
}

// The opponent has a checker back, the player a broken prime from 4 to 8.
Board priming_board() {
    Board b{};
    b[24] = 2; b[13] = 3; b[8] = 2; b[7] = 2; b[6] = 2; b[5] = 2; b[4] = 2;
    b[1] = -2; b[19] = -4; b[20] = -4; b[21] = -5;
    return b;
}

std::vector<Board> fixture_boards() {
    return {start_board(), flip(start_board()), race_board(), crashed_board(), flip(crashed_board()),
            priming_board(), flip(shifted_candidates(start_board(), 1)[0])};
}

Boards mixed_candidates() {
    Boards c = shifted_candidates(start_board(), 12);
    // A game-over candidate at index 3 makes the cubeful search handle a finished board among
    // network-scored ones.
    c.insert(c.begin() + 3, finished_board(-1));
    return c;
}

}  // namespace

TEST(GamePlanStrategy, PlanOfThePreMoveBoardPicksTheNetwork) {
    const Nets n = labelled_nets();
    const GamePlanStrategy s = make(n);
    std::set<int> plans_seen;
    for (const Board& pre : fixture_boards()) {
        const int plan = int(classify_game_plan(pre));
        plans_seen.insert(plan);
        for (const Board& b : fixture_boards()) {
            // With pre fixed, every candidate b gets pre's plan, whatever b's own plan is.
            EXPECT_EQ(s.evaluate_probs(b, pre), answer_of(n, plan));
            // Single-board forms classify the board itself, whatever the race flag says.
            EXPECT_EQ(s.evaluate_probs(b, true), answer_of(n, int(classify_game_plan(b))));
            EXPECT_EQ(s.evaluate(b, false), NeuralNetwork::compute_equity(answer_of(n, int(classify_game_plan(b)))));
        }
    }
    EXPECT_EQ(plans_seen, (std::set<int>{0, 1, 2, 3, 4}));
    // A plan value outside 0..4, either above or negative, falls back to network 2, the attacking
    // network.
    EXPECT_EQ(s.select_nn(static_cast<GamePlan>(9)), n[2].get());
    EXPECT_EQ(s.select_nn(static_cast<GamePlan>(-1)), n[2].get());
}

TEST(GamePlanStrategy, EncodingFollowsThePlan) {
    const Nets n = random_nets(20);
    const GamePlanStrategy s = make(n);
    const Board b = start_board();
    // The answers must be exactly equal, since the same network sees the same inputs.
    EXPECT_EQ(s.probs_with_nn(b, static_cast<GamePlan>(0)), n[0]->forward(compute_tesauro_inputs(b).data()));
    for (int k = 1; k < 5; ++k)
        EXPECT_EQ(s.probs_with_nn(b, static_cast<GamePlan>(k)),
                  n[size_t(k)]->forward(compute_extended_contact_inputs(b).data()));
}

TEST(GamePlanStrategy, RaceFlagChoosesPureraceOrAttacking) {
    const Nets n = random_nets(30);
    const GamePlanStrategy s = make(n);
    const Boards c = shifted_candidates(start_board(), 10);
    for (bool race : {true, false}) {
        // The flag ignores the board: true selects purerace (0) and false attacking (2).
        const int plan = race ? 0 : 2;
        int best = 0;
        double best_eq = -1e30;
        for (size_t i = 0; i < c.size(); ++i) {
            const double e = s.evaluate_with_nn(c[i], static_cast<GamePlan>(plan));
            // The strict > keeps the first of equal equities, which is the tie rule
            // best_move_index must follow.
            if (e > best_eq) { best_eq = e; best = int(i); }
        }
        EXPECT_EQ(s.best_move_index(c, race), best) << race;
    }
}

TEST(GamePlanStrategy, BatchedScoringEqualsOneByOne) {
    const Nets n = random_nets(40);
    const GamePlanStrategy s = make(n);
    for (const Board& pre : {start_board(), race_board(), crashed_board()}) {
        Boards c = shifted_candidates(pre, 15);
        // Index 2 holds a finished board worth -2, which every form must score without a network.
        c.insert(c.begin() + 2, finished_board(-2));
        const size_t count = c.size();
        const GamePlan plan = classify_game_plan(pre);
        std::vector<double> seq(count), batch(count), batch2(count);
        std::vector<Probs> probs(count);
        const int seq_best = s.evaluate_candidates_equity(c, pre, seq.data());
        EXPECT_EQ(s.best_move_index(c, pre), seq_best);
        EXPECT_EQ(s.batch_evaluate_candidates_equity(c, pre, batch.data()), seq_best);
        EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(c, pre, batch2.data(), probs.data()), seq_best);
        // A null equity array is accepted; the probabilities are still filled.
        EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(c, pre, nullptr, probs.data()), seq_best);
        Probs best{};
        EXPECT_EQ(s.batch_evaluate_candidates_best_prob(c, pre, nullptr, &best), seq_best);
        // The best-probability output must be the probabilities row of the winning candidate.
        EXPECT_EQ(best, probs[size_t(seq_best)]);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_NEAR(batch[i], seq[i], 1e-5) << i;  // incremental passes may differ in the last bits
            // The two batched forms run the same passes, so their equities match exactly.
            EXPECT_EQ(batch2[i], batch[i]);
            const Probs one = check_game_over(c[i]) ? finished_game_probs(check_game_over(c[i]))
                                                    : s.probs_with_nn(c[i], plan);
            for (int k = 0; k < 5; ++k) EXPECT_NEAR(probs[i][size_t(k)], one[size_t(k)], 1e-5);
        }
        EXPECT_EQ(batch[2], -2.0);
        // A result of -2 maps to probabilities {0, 0, 0, 1, 0}, which gives equity -2.
        EXPECT_EQ(probs[2], (Probs{0, 0, 0, 1, 0}));
    }
}

TEST(GamePlanStrategy, FinishedCandidatesWinTiesOnlyInBatchedForms) {
    const GamePlanStrategy s = make(single_win_nets());
    const Board pre = start_board();
    // The test relies on the network-scored start board and finished_board(1) having equal equity.
    const Boards c = {start_board(), finished_board(1)};
    EXPECT_EQ(s.best_move_index(c, pre), 0);
    EXPECT_EQ(s.best_move_index(c, false), 0);
    EXPECT_EQ(s.evaluate_candidates_equity(c, pre, nullptr), 0);
    EXPECT_EQ(s.batch_evaluate_candidates_equity(c, pre, nullptr), 1);
    EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(c, pre, nullptr, nullptr), 1);
    EXPECT_EQ(s.batch_evaluate_candidates_best_prob(c, pre, nullptr, nullptr), 1);

    // Every candidate finished: no network; highest result, first of equals.
    const Boards f = {finished_board(-3), finished_board(3), finished_board(1), finished_board(3)};
    double eq[4];
    Probs best{};
    // Results 3 sit at indices 1 and 3; the first is chosen and eq is filled for every candidate.
    EXPECT_EQ(s.batch_evaluate_candidates_best_prob(f, pre, eq, &best), 1);
    EXPECT_EQ(eq[0], -3.0);
    EXPECT_EQ(eq[1], 3.0);
    // A result of 3 maps to probabilities {1, 1, 1, 0, 0}.
    EXPECT_EQ(best, (Probs{1, 1, 1, 0, 0}));
    EXPECT_EQ(s.evaluate_candidates_equity(f, pre, nullptr), 1);
}

TEST(GamePlanStrategy, EmptyAndSingleCandidateLists) {
    const Nets n = random_nets(50);
    const GamePlanStrategy s = make(n);
    const Board pre = start_board();
    double eq[1] = {7.0};
    Probs p[1] = {{7, 7, 7, 7, 7}};
    EXPECT_EQ(s.best_move_index(Boards{}, pre), 0);
    EXPECT_EQ(s.best_move_index(Boards{}, true), 0);
    EXPECT_EQ(s.evaluate_candidates_equity(Boards{}, pre, eq), -1);
    EXPECT_EQ(s.batch_evaluate_candidates_equity(Boards{}, pre, eq), -1);
    EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(Boards{}, pre, eq, p), -1);
    EXPECT_EQ(s.batch_evaluate_candidates_best_prob(Boards{}, pre, eq, p), -1);
    EXPECT_EQ(eq[0], 7.0);
    EXPECT_EQ(p[0], (Probs{7, 7, 7, 7, 7}));

    const Board b = race_board();
    const GamePlan plan = classify_game_plan(pre);
    // With one candidate, index 0 is returned and its outputs equal a direct network call with
    // pre's plan.
    EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(Boards{b}, pre, eq, p), 0);
    EXPECT_EQ(p[0], s.probs_with_nn(b, plan));
    EXPECT_EQ(eq[0], s.evaluate_with_nn(b, plan));
    EXPECT_EQ(s.evaluate_candidates_equity(Boards{finished_board(-3)}, pre, eq), 0);
    EXPECT_EQ(eq[0], -3.0);
}

TEST(GamePlanStrategy, CubefulSingleAndMultiAgree) {
    const GamePlanStrategy s = make(random_nets(60));
    const Board pre = start_board();
    const Boards c = mixed_candidates();
    int out[1] = {-1};
    CubeInfo cube;
    const int single = s.best_move_index_cubeful(c, pre, cube, 0.68f);
    // One cube passed to the multi form must give the same index as the single-cube form with the
    // same 0.68f argument.
    s.best_move_index_cubeful_multi(c, pre, &cube, 1, 0.68f, out);
    EXPECT_GE(single, 0);
    EXPECT_LT(single, int(c.size()));
    EXPECT_EQ(out[0], single);
}

TEST(GamePlanStrategy, RefusesMissingOrMismatchedNetworks) {
    Nets n = random_nets(70);
    EXPECT_NO_THROW(make(n));
    Nets missing = n;
    missing[3] = nullptr;
    // A null network slot throws invalid_argument.
    EXPECT_THROW(make(missing), std::invalid_argument);
    Nets swapped = n;
    std::swap(swapped[0], swapped[1]);
    EXPECT_THROW(make(swapped), std::invalid_argument);
}

TEST(GamePlanStrategy, LoadErrorsAndFileOrder) {
    TempDir dir;
    std::vector<std::string> paths;
    for (int k = 0; k < 5; ++k)
        paths.push_back(save(dir, "plan" + std::to_string(k) + ".weights", *random_network(6, plan_inputs(k), 80 + unsigned(k))));
    const std::string missing = dir.file("missing.weights");
    const std::vector<int> sizes(5, 6);
    // The vector and the five-path constructors both load the same files with hidden size 6.
    EXPECT_NO_THROW(GamePlanStrategy(paths, sizes));
    EXPECT_NO_THROW(GamePlanStrategy(paths[0], paths[1], paths[2], paths[3], paths[4], 6, 6, 6, 6, 6));

    const char* words[5] = {"purerace", "racing", "attacking", "priming", "anchoring"};
    for (int k = 0; k < 5; ++k) {
        // Plan k fails and every later file is missing too: the message names plan k.
        std::vector<std::string> p = paths;
        // Files from plan k onward are missing, yet the message names plan k, so loading goes in
        // plan order and stops at the first failure.
        for (int j = k; j < 5; ++j) p[size_t(j)] = missing;
        try {
            GamePlanStrategy s(p, sizes);
            ADD_FAILURE() << "loaded with a missing file";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Failed to load ") + words[k] + " weights: " + missing);
        }
    }
    // A file saved for another hidden size is refused, saying what it holds.
    try {
        // Only the priming network is given 7 hidden units against a file saved with 6.
        GamePlanStrategy(paths[0], paths[1], paths[2], paths[3], paths[4], 6, 6, 6, 7, 6);
        ADD_FAILURE() << "loaded a mismatched file";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Failed to load priming weights: " + paths[3] + " (the file has 6 hidden units, 7 given)");
    }
    for (size_t count : {4u, 6u}) {
        const std::vector<std::string> p(count, missing);
        const std::vector<int> h(count, 6);
        try {
            // All paths are missing, yet invalid_argument comes rather than runtime_error, so the
            // count check runs before any file is opened.
            GamePlanStrategy s(p, h);
            ADD_FAILURE() << "accepted " << count << " paths";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "GamePlanStrategy vector constructor requires exactly 5 weight paths and 5 hidden sizes");
        }
    }
    // Five paths with only four hidden sizes are refused the same way.
    EXPECT_THROW(GamePlanStrategy(paths, std::vector<int>(4, 6)), std::invalid_argument);
}
