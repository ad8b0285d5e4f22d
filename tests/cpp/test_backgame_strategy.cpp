/*
 * Tests of BackgameAwarePairStrategy: the network index select_nn_idx picks for each layout of 19
 * to 24 networks, the feature flags each layout sets, the blend behind BLEND_PLAYER and
 * BLEND_OPPONENT, batch scoring measured against one-at-a-time scoring, the root pin, and the
 * constructor's error messages. LayoutFiles writes weight files that the constructor loads, and
 * EnvGuard fixes VELMORA_NO_ROOT_ROUTING before each construction, since the pinned list depends
 * on it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backgame.h"
#include "backgame_pair_strategy.h"
#include "encoding.h"
#include "nn_fixtures.h"

using namespace orvane;
using namespace orvane::testing_fixtures;

namespace {

// Indices that select_nn_idx can return in place of a network position;
// BlendIndicesNeverIndexTheNetworks shows that they do not address any network.
constexpr int BLEND_PLAYER = BackgameAwarePairStrategy::BLEND_PLAYER;
constexpr int BLEND_OPPONENT = BackgameAwarePairStrategy::BLEND_OPPONENT;

Board make_board(std::initializer_list<std::pair<int, int>> entries) {
    Board b{};
    for (auto [index, value] : entries) b[index] = value;
    return b;
}

// Random networks for every index; with `constant_blend` the back-game
// networks 17 and 18 answer (nearly) all ones and 19 and 20 all zeros, so
// that a blend of them shows its weights.
struct LayoutFiles {
    // Declared first, so it is destroyed last, after nothing else needs the saved files.
    TempDir dir;
    std::vector<std::string> paths;
    std::vector<int> sizes;
    std::vector<std::shared_ptr<NeuralNetwork>> nets;

    explicit LayoutFiles(int count, bool constant_blend = false) {
        for (int i = 0; i < count; ++i) {
            // Network 0 takes TESAURO_INPUTS; every other index takes EXTENDED_INPUTS.
            const int inputs = i == 0 ? TESAURO_INPUTS : EXTENDED_INPUTS;
            std::shared_ptr<NeuralNetwork> nn;
            // Biases of +10 saturate the logistic to 1, and -10 to 0, so the outputs do not depend
            // on the board.
            if (constant_blend && (i == 17 || i == 18)) nn = constant_network(inputs, {10, 10, 10, 10, 10});
            else if (constant_blend && (i == 19 || i == 20)) nn = constant_network(inputs, {-10, -10, -10, -10, -10});
            else nn = random_network(2, inputs, 200u + unsigned(i));
            nets.push_back(nn);
            paths.push_back(save(dir, "bg" + std::to_string(i) + ".weights", *nn));
            // Sizes are taken from the networks, so they always match the paths in count and
            // value.
            sizes.push_back(nn->n_hidden());
        }
    }
    // Phased is the layout family; tests pass g >= 22, so 22 to 24 networks build as phased.
    BackgameAwarePairStrategy make(bool phased) const { return BackgameAwarePairStrategy(paths, sizes, phased); }
};

// Sets or clears an environment variable for one scope.
class EnvGuard {
public:
    EnvGuard(const char* name, const char* value) : name_(name) {
        // Copies the old value, since the pointer getenv returned may not survive setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~EnvGuard() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Not copied: the name must outlive the guard, as the string literals here do.
    const char* name_;
    std::optional<std::string> old_;
};

// Empty when make returns normally; only std::exception and its subclasses are caught.
std::string error_of(auto&& make) {
    try {
        make();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// Positions, checked against the classifiers where the routing depends on them.
const Board BG_20_22 = make_board({{22, 2}, {20, 2}, {6, 11}, {18, -15}});       // double category
const Board ONE_ANCHOR = make_board({{20, 2}, {6, 13}, {18, -15}});              // anch_race
// Names give the checkers back and the player's pips, e.g. 4*24 + 4*23 + 6*3 + 1*4 = 210. The 199
// and 200 boards differ by one pip and fall on either side of the change to BLEND_PLAYER in the
// 21-network column.
const Board DEEP_8_BACK_210 = make_board({{24, 4}, {23, 4}, {3, 6}, {4, 1}, {18, -15}});
const Board DEEP_6_BACK_210 = make_board({{24, 3}, {23, 3}, {7, 7}, {10, 2}, {18, -15}});
const Board DEEP_8_BACK_199 = make_board({{24, 4}, {23, 4}, {1, 3}, {2, 4}, {18, -15}});
const Board DEEP_8_BACK_200 = make_board({{24, 4}, {23, 4}, {1, 2}, {2, 5}, {18, -15}});
const Board THREE_ANCHORS = make_board({{24, 2}, {23, 2}, {22, 2}, {6, 9}, {18, -15}});
const Board SNAKE_AND_CONTAINMENT = make_board({{14, 2}, {15, 2}, {16, 2}, {17, 2}, {6, 7}, {3, -1}, {20, -11}});
const Board EARLY_CONTAINMENT = make_board({{24, 2}, {23, 2}, {2, 2}, {8, 9}, {5, -1}, {13, -12}});  // att_race
const Board MASSIVE_DEEP = make_board({{24, 2}, {23, 2}, {22, 2}, {6, 9}, {5, -1}, {20, -12}});

}  // namespace

TEST(BackgameAwarePairStrategy, RoutingTables) {
    // Checks first that the classifiers see each board as its name says, so a failure in the table
    // below points at routing.
    ASSERT_EQ(backgame_category(BG_20_22), BACKGAME_DOUBLE);
    ASSERT_TRUE(snake_category(SNAKE_AND_CONTAINMENT) && containment_category(SNAKE_AND_CONTAINMENT));
    ASSERT_EQ(backgame_phase(EARLY_CONTAINMENT), PHASE_EARLY_CONTAINMENT);
    ASSERT_EQ(classify_game_plan(EARLY_CONTAINMENT), ATTACKING);
    ASSERT_TRUE(massive_category(MASSIVE_DEEP));

    // The expected index for each layout, in order from 19 to 24 networks.
    struct Case { const char* what; Board board; int expected[6]; };  // layouts of 19 .. 24 networks
    const Case cases[] = {
        {"race", race_board(), {0, 0, 0, 0, 0, 0}},
        {"one anchor", ONE_ANCHOR, {13, 13, 13, 13, 13, 13}},
        {"anchors 20, 22", BG_20_22, {17, 19, 17, 19, 19, 19}},
        {"mirror of anchors 20, 22", flip(BG_20_22), {18, 19, 18, 19, 19, 19}},
        {"2 anchors, 8 back, 210 pips", DEEP_8_BACK_210, {17, 17, BLEND_PLAYER, 17, 17, 23}},
        {"mirror", flip(DEEP_8_BACK_210), {18, 17, BLEND_OPPONENT, 17, 17, 23}},
        {"6 back", DEEP_6_BACK_210, {17, 17, 17, 17, 17, 17}},
        {"199 pips", DEEP_8_BACK_199, {17, 17, 17, 17, 17, 23}},
        {"200 pips", DEEP_8_BACK_200, {17, 17, BLEND_PLAYER, 17, 17, 23}},
        {"3 anchors", THREE_ANCHORS, {17, 17, BLEND_PLAYER, 17, 17, 23}},
        {"snake before containment", SNAKE_AND_CONTAINMENT, {9, 9, 9, 21, 22, 22}},
        {"early containment", EARLY_CONTAINMENT, {5, 5, 5, 20, 20, 20}},
        {"massive", MASSIVE_DEEP, {17, 17, BLEND_PLAYER, 17, 17, 23}},
    };
    for (int g = 19; g <= 24; ++g) {
        const LayoutFiles files(g);
        // Every layout gets its own weight files, and the layout family changes from 22 networks
        // up.
        const BackgameAwarePairStrategy s = files.make(g >= 22);
        for (const Case& c : cases) EXPECT_EQ(s.select_nn_idx(c.board), c.expected[g - 19]) << c.what << ", " << g;
    }
}

TEST(BackgameAwarePairStrategy, BackCountOfAnyBoardHasNoLimit) {
    // A strong back game stays one however many checkers its holder has back.
    const BackgameAwarePairStrategy s = LayoutFiles(21).make(false);
    ASSERT_EQ(s.select_nn_idx(DEEP_8_BACK_210), BLEND_PLAYER);
    for (int entry : {PLAYER_BAR, 24}) {
        Board b = DEEP_8_BACK_210;
        // An INT32_MAX count on the bar or on point 24 must route as the real eight checkers back
        // do.
        b[entry] = std::numeric_limits<int32_t>::max();
        EXPECT_EQ(s.select_nn_idx(b), BLEND_PLAYER) << entry;
    }
}

TEST(BackgameAwarePairStrategy, LayoutFlags) {
    // Unset, so layouts of 23 and 24 networks keep their default pin {22}.
    const EnvGuard env("VELMORA_NO_ROOT_ROUTING", nullptr);
    struct Case { int g; bool blend, categories, containment, snake, massive; std::vector<int> pinned; };
    const Case cases[] = {
        {19, false, false, false, false, false, {}}, {20, false, true, false, false, false, {}},
        {21, true, false, false, false, false, {}},  {22, false, true, true, false, false, {}},
        {23, false, true, true, true, false, {22}},  {24, false, true, true, true, true, {22}},
    };
    for (const Case& c : cases) {
        const BackgameAwarePairStrategy s = LayoutFiles(c.g).make(c.g >= 22);
        EXPECT_EQ(s.network_count(), c.g);
        EXPECT_EQ(s.use_blend(), c.blend) << c.g;
        EXPECT_EQ(s.use_categories(), c.categories) << c.g;
        EXPECT_EQ(s.use_containment(), c.containment) << c.g;
        EXPECT_EQ(s.use_snake(), c.snake) << c.g;
        EXPECT_EQ(s.use_massive(), c.massive) << c.g;
        EXPECT_EQ(s.root_pinned(), c.pinned) << c.g;
    }
}

TEST(BackgameAwarePairStrategy, BlendWeights) {
    const LayoutFiles files(21, true);
    const BackgameAwarePairStrategy s = files.make(false);
    struct Case { const char* what; Board board; float w1; };
    const Case cases[] = {
        {"4 anchors, 164 pips", make_board({{22, 2}, {21, 2}, {20, 2}, {19, 2}, {18, -15}}), 0.6f},
        {"3 anchors, 200 pips", make_board({{24, 2}, {23, 2}, {22, 2}, {6, 8}, {14, 1}, {18, -15}}), 0.475f},
        {"2 anchors, 240 pips", make_board({{24, 2}, {23, 2}, {13, 10}, {16, 1}, {18, -15}}), 0.4f},
        {"2 anchors, 170 pips", make_board({{24, 2}, {23, 2}, {6, 10}, {16, 1}, {18, -15}}), 0.7f},
        {"2 anchors, 230 pips", make_board({{24, 2}, {23, 2}, {13, 10}, {6, 1}, {18, -15}}), 0.4f},
    };
    const ExtendedInputs any{};
    // The constant networks ignore their inputs, so a zeroed input shows the value each side of
    // the blend gives.
    const float one = files.nets[17]->forward(any.data())[0];
    const float zero = files.nets[19]->forward(any.data())[0];
    for (const Case& c : cases) {
        const float expected = c.w1 * one + (1.0f - c.w1) * zero;
        for (bool player : {true, false}) {
            const Board b = player ? c.board : flip(c.board);
            const Probs p = s.blended_backgame_probs(b, player);
            // Every output must be the weighted mix, and the mirrored board scored for the
            // opponent must give the same weight.
            for (float v : p) EXPECT_NEAR(v, expected, 2e-6f) << c.what << (player ? "" : " (mirror)");
            // Asking for a blend index gives exactly the blended probabilities.
            EXPECT_EQ(s.probs_with_nn(b, player ? BLEND_PLAYER : BLEND_OPPONENT), p);
        }
    }
}

TEST(BackgameAwarePairStrategy, BlendedBatchScoringEqualsSequential) {
    const LayoutFiles files(21);
    const BackgameAwarePairStrategy s = files.make(false);
    const Board pre = DEEP_8_BACK_210;
    ASSERT_EQ(s.select_nn_idx(pre), BLEND_PLAYER);
    Boards candidates = shifted_candidates(pre, 8);
    // A finished board placed in the middle checks that every batch path scores it at the same
    // position as the one-at-a-time path.
    candidates.insert(candidates.begin() + 2, finished_board(-1));
    const size_t n = candidates.size();

    std::vector<double> sequential(n), batch(n), with_probs(n), with_best(n);
    std::vector<Probs> probs(n);
    Probs best{};
    const int index = s.evaluate_candidates_equity(candidates, pre, sequential.data());
    EXPECT_EQ(s.batch_evaluate_candidates_equity(candidates, pre, batch.data()), index);
    EXPECT_EQ(s.batch_evaluate_candidates_equity_probs(candidates, pre, with_probs.data(), probs.data()), index);
    EXPECT_EQ(s.batch_evaluate_candidates_best_prob(candidates, pre, with_best.data(), &best), index);
    EXPECT_EQ(s.best_move_index(candidates, pre), index);
    // Exact equality: batch scoring must match sequential scoring bit for bit, not just closely.
    EXPECT_EQ(batch, sequential);
    EXPECT_EQ(with_probs, sequential);
    EXPECT_EQ(with_best, sequential);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(probs[i], s.evaluate_probs(candidates[i], pre)) << i;
    EXPECT_EQ(best, probs[size_t(index)]);
    // With pre routed to BLEND_PLAYER, a candidate's probabilities must equal the player-side
    // blend of that candidate.
    EXPECT_EQ(s.evaluate_probs(candidates[0], pre), s.blended_backgame_probs(candidates[0], true));
}

TEST(BackgameAwarePairStrategy, BlendIndicesNeverIndexTheNetworks) {
    // With 19 networks only indices 0 to 18 exist: 19 and the blend index throw std::out_of_range,
    // as does blending, while 18 works.
    const BackgameAwarePairStrategy s = LayoutFiles(19).make(false);
    EXPECT_THROW(s.probs_with_nn(BG_20_22, BLEND_PLAYER), std::out_of_range);
    EXPECT_THROW(s.probs_with_nn(BG_20_22, 19), std::out_of_range);
    EXPECT_THROW(s.blended_backgame_probs(BG_20_22, true), std::out_of_range);
    EXPECT_NO_THROW(s.probs_with_nn(BG_20_22, 18));
}

TEST(BackgameAwarePairStrategy, RootPinFollowsTheEnvironment) {
    const LayoutFiles files(23);
    struct Case { const char* value; std::vector<int> pinned; };
    // Unset keeps the default pin {22}; any value that is set, even an empty one, removes it.
    const Case cases[] = {{nullptr, {22}}, {"", {}}, {"1", {}}};
    for (const Case& c : cases) {
        const EnvGuard env("VELMORA_NO_ROOT_ROUTING", c.value);
        const BackgameAwarePairStrategy s = files.make(true);
        const std::string what = c.value ? std::string("set to '") + c.value + "'" : "unset";
        EXPECT_EQ(s.root_pinned(), c.pinned) << what;
        EXPECT_EQ(s.root_pin_for(SNAKE_AND_CONTAINMENT), c.pinned.empty() ? -1 : 22) << what;
        EXPECT_EQ(s.root_pin_for(BG_20_22), -1) << what;
    }
    const EnvGuard env("VELMORA_NO_ROOT_ROUTING", nullptr);
    EXPECT_TRUE(LayoutFiles(22).make(true).root_pinned().empty());

    BackgameAwarePairStrategy s = LayoutFiles(22).make(true);
    // The list is kept as given, duplicates included, and the snake board now pins to 21.
    s.set_root_pinned({21, 21, 5});
    EXPECT_EQ(s.root_pinned(), (std::vector<int>{21, 21, 5}));
    EXPECT_EQ(s.root_pin_for(SNAKE_AND_CONTAINMENT), 21);
    EXPECT_EQ(s.root_pin_for(BG_20_22), -1);
    // An empty list turns pinning off.
    s.set_root_pinned({});
    EXPECT_EQ(s.root_pin_for(SNAKE_AND_CONTAINMENT), -1);
}

TEST(BackgameAwarePairStrategy, PinnedListReplacedWhileRead) {
    const EnvGuard env("VELMORA_NO_ROOT_ROUTING", nullptr);
    BackgameAwarePairStrategy s = LayoutFiles(23).make(true);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 2; ++t)
        readers.emplace_back([&] {
            while (!stop.load()) {
                const int pin = s.root_pin_for(SNAKE_AND_CONTAINMENT);
                if (pin != 22 && pin != -1) ++bad;
            }
        });
    // Alternates between {22} and 64 threes, for which the snake board gives 22 or -1; any other
    // value a reader sees counts as bad.
    for (int i = 0; i < 2000; ++i) s.set_root_pinned(i % 2 ? std::vector<int>{22} : std::vector<int>(64, 3));
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(BackgameAwarePairStrategy, CountAndLoadErrors) {
    struct Case { int paths, sizes; bool phased; const char* message; };
    const Case cases[] = {
        {18, 18, false, "BackgameAwarePairStrategy requires 19, 20 or 21 weight paths and matching hidden sizes, got 18/18"},
        {22, 22, false, "BackgameAwarePairStrategy requires 19, 20 or 21 weight paths and matching hidden sizes, got 22/22"},
        {19, 20, false, "BackgameAwarePairStrategy requires 19, 20 or 21 weight paths and matching hidden sizes, got 19/20"},
        {20, 20, true, "Phased BackgameAwarePairStrategy requires 22, 23 or 24 weight paths and matching hidden sizes, got 20/20"},
        {25, 25, true, "Phased BackgameAwarePairStrategy requires 22, 23 or 24 weight paths and matching hidden sizes, got 25/25"},
    };
    for (const Case& c : cases) {
        // The paths do not exist, yet each expected message is a count error, so the counts must
        // be checked before any file is opened.
        const std::vector<std::string> absent(size_t(c.paths), "/nonexistent/orvane.weights");
        EXPECT_EQ(error_of([&] { BackgameAwarePairStrategy(absent, std::vector<int>(size_t(c.sizes), 2), c.phased); }),
                  c.message);
    }
    LayoutFiles files(19);
    files.paths[18] = files.dir.file("absent");
    // A file missing at one index fails with that index and its path in the message.
    EXPECT_EQ(error_of([&] { files.make(false); }), "Failed to load weights for index 18: " + files.paths[18]);
}
