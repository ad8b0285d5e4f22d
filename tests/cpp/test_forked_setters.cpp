// Children forked while another thread of the parent changes a search's or a
// rollout's settings: the child's setters and calls must work.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "bearoff.h"
#include "forked_children.h"
#include "generated_bearoff.h"
#include "nn_fixtures.h"
#include "multiply_strategy.h"
#include "pubeval.h"
#include "rollout.h"

using namespace orvane;

namespace {

// Most forks catch a churn below holding its setters' lock.
constexpr int CHILDREN = 30;

using testing_fixtures::generated_bearoff_db;
using testing_fixtures::start_board;

}  // namespace

TEST(ForkedSetters, ChildOfAProcessChangingSettingsCanChangeAndUseThem) {
    ORVANE_SKIP_FORKS_WITH_THREADS();
    const Board board = start_board();
    const auto base = std::make_shared<PubEval>();
    MultiPlyStrategy search(base, 2, MOVE_FILTER_TINY, false, false, 0);
    const auto search_db = std::make_shared<BearoffDB>(generated_bearoff_db());
    RolloutConfig quick;
    quick.n_trials = 4;
    quick.truncation_depth = 2;
    quick.decision_ply = 2;
    quick.n_threads = 1;
    // Only cube decisions roll out with it; every attachment makes its dice, under the setters' lock.
    quick.cube = TrialEvalConfig(1, 1296, 10);
    RolloutStrategy rollout(base, quick);
    const auto rollout_db = std::make_shared<BearoffDB>(generated_bearoff_db());

    bool flag = false;  // churn's own
    const auto search_in_child = [&] {
        search.set_cache_enabled(true);
        search.evaluate_probs(board, board);
        return true;
    };
    const auto rollout_in_child = [&] {
        rollout.set_seed(5);
        rollout.rollout_position(board);
        return true;
    };
    struct Case {
        const char* name;
        std::function<void()> churn;
        std::function<bool()> in_child;
    };
    const std::vector<Case> cases = {
        {"search caching", [&] { search.set_cache_enabled(flag = !flag); }, search_in_child},
        {"search database",
         [&] { search.set_bearoff_db((flag = !flag) ? search_db : std::shared_ptr<const BearoffDB>()); },
         search_in_child},
        {"rollout following new database contents",
         [&] {
             rollout.set_bearoff_db(rollout_db);
             *rollout_db = generated_bearoff_db();  // new contents, which the next read of the settings follows
             rollout.settings();
             rollout.set_bearoff_db(nullptr);
         },
         rollout_in_child},
        {"rollout seed", [&] { rollout.set_seed((flag = !flag) ? 1 : 2); }, rollout_in_child},
    };
    for (const Case& c : cases) EXPECT_EQ(children_finishing(CHILDREN, c.churn, c.in_child), CHILDREN) << c.name;
}
