#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <utility>

#include "../../engine/leaf_memo.h"
#include "cubeful.h"
#include "gameplan_strategy.h"
#include "nn_fixtures.h"

namespace orvane {
namespace {

Board middle_board() {
    Board b{};
    b[24] = 1, b[22] = 1, b[20] = 1, b[15] = 2, b[13] = 3, b[11] = 1, b[9] = 2, b[8] = 1, b[6] = 2, b[4] = 1;
    b[1] = -2, b[3] = -1, b[5] = -2, b[10] = -1, b[12] = -4, b[17] = -2, b[19] = -3;
    return b;
}

TEST(LeafMemo, RepeatsAnswerOnlyWithinTheirCall) {
    LeafMemo& memo = LeafMemo::local();
    const uint64_t call = LeafMemo::new_call_id();
    int computed = 0;
    auto probs_of = [&](uint64_t id, const Board& b, float value) {
        return memo.probs(id, b, [&] {
            ++computed;
            return Probs{value, 0.0f, 0.0f, 0.0f, 0.0f};
        });
    };
    const Board b = middle_board();
    EXPECT_EQ(probs_of(call, b, 0.25f)[0], 0.25f);
    EXPECT_EQ(probs_of(call, b, 0.75f)[0], 0.25f);  // remembered
    EXPECT_EQ(computed, 1);

    Board other = b;
    other[25] = 1;  // one entry apart
    EXPECT_EQ(probs_of(call, other, 0.5f)[0], 0.5f);
    EXPECT_EQ(probs_of(LeafMemo::new_call_id(), b, 0.75f)[0], 0.75f);  // another call computes afresh
    EXPECT_EQ(computed, 3);

    Board huge = b;
    huge[7] = 1000;  // beyond a byte: never remembered
    probs_of(call, huge, 0.1f);
    probs_of(call, huge, 0.1f);
    EXPECT_EQ(computed, 5);
}

// Weights edited between two searches: the second sees only the new weights,
// exactly as a search over networks made with those weights from the start.
TEST(LeafMemo, SearchAfterWeightEditMatchesFreshNetworks) {
    auto make = [] {
        std::shared_ptr<NeuralNetwork> nets[5];
        for (int k = 0; k < 5; ++k)
            nets[k] = testing_fixtures::random_network(8, k == 0 ? 196 : 244, 30u + unsigned(k));
        return std::make_shared<GamePlanStrategy>(nets[0], nets[1], nets[2], nets[3], nets[4]);
    };
    auto edit = [](const GamePlanStrategy& s) {
        for (int k = 0; k < 5; ++k)
            for (float& w : const_cast<NeuralNetwork*>(s.select_nn(GamePlan(k)))->mutable_output_weights())
                w *= -1.5f;
    };
    const Board b = middle_board();
    auto search = [&](const GamePlanStrategy& s) {
        clear_cubeful_eval_cache();
        return cubeful_probs_and_equity_nply(b, CubeInfo{}, s, 2, MoveFilter{}, 1, nullptr, nullptr);
    };

    const auto edited = make();
    const auto before = search(*edited);
    edit(*edited);
    const auto after = search(*edited);

    // On a thread of its own, whose tables have seen nothing.
    const auto fresh = make();
    edit(*fresh);
    std::pair<Probs, float> expected;
    std::thread([&] { expected = search(*fresh); }).join();
    EXPECT_NE(before.second, after.second);
    EXPECT_EQ(after.second, expected.second);
    EXPECT_EQ(after.first, expected.first);
}

}  // namespace
}  // namespace orvane
