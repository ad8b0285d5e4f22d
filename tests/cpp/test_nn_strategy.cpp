/*
 * Checks the single-network strategy and the strategy that routes by position class, using their
 * public evaluation calls. Each result is compared with a direct forward pass of the fixture
 * network on the matching input encoding. Finished boards must skip the network and score exactly
 * the game result. Batched best-move selection must agree with a one-by-one equity scan, including
 * ties against finished candidates. The last tests pin constructor validation and the exact text
 * of weight-loading errors, which are reported in the order contact, crashed, race.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "encoding.h"
#include "nn_fixtures.h"
#include "nn_strategy.h"

using namespace orvane;
using namespace orvane::testing_fixtures;

namespace {

// Runs f and requires it to throw std::runtime_error whose what() text equals message exactly.
// Returning normally records a failure. Any other exception type is not caught here and leaves the
// test.
void expect_runtime_error(const std::function<void()>& f, const std::string& message) {
    try {
        f();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

}  // namespace

// Every finished result, wins and losses alike, must come back unchanged as equity and as the
// fixture's probability vector from both strategies, whichever race flag is passed.
TEST(NNStrategy, FinishedGamesAreExact) {
    const NNStrategy single(random_network(8, 196, 1));
    const MultiNNStrategy multi(random_network(8, 244, 2), nullptr, random_network(8, 196, 3));
    for (int r : {1, 2, 3, -1, -2, -3}) {
        const Board b = finished_board(r);
        ASSERT_EQ(check_game_over(b), r);
        // Both concrete strategies are called through the Strategy base pointer, so the overridden
        // virtuals are what is checked.
        for (const Strategy* s : {static_cast<const Strategy*>(&single), static_cast<const Strategy*>(&multi)}) {
            EXPECT_EQ(s->evaluate(b, false), double(r));
            EXPECT_EQ(s->evaluate_probs(b, true), finished_game_probs(r));
        }
    }
}

// The encoding follows the network's input count, not the race flag: 244 inputs take the extended
// contact encoding and 196 take the Tesauro one, even when the flag says the opposite.
TEST(NNStrategy, EncodingFollowsTheNetworkInputCount) {
    const Board b = start_board();
    auto wide = random_network(8, 244, 4);
    auto narrow = random_network(8, 196, 5);
    EXPECT_EQ(NNStrategy(wide).evaluate_probs(b, false), wide->forward(compute_extended_contact_inputs(b).data()));
    EXPECT_EQ(NNStrategy(narrow).evaluate_probs(b, true), narrow->forward(compute_tesauro_inputs(b).data()));
    const NNStrategy s(narrow);
    // The race flag must not change the scalar equity either, and evaluate must equal
    // compute_equity applied to evaluate_probs.
    EXPECT_EQ(s.evaluate(b, true), s.evaluate(b, false));
    EXPECT_EQ(s.evaluate(b, false), NeuralNetwork::compute_equity(s.evaluate_probs(b, false)));
}

TEST(NNStrategy, BatchedChoiceMatchesOneByOne) {
    const NNStrategy s(random_network(16, 244, 6));
    for (int count : {2, 5, 40}) {  // 40 takes the heap bookkeeping
        // Start-board shifts are mixed with crashed and race positions so one batch spans several
        // classes. A count of 40 yields more than 32 boards, which the assertion below confirms.
        Boards c = shifted_candidates(start_board(), count);
        for (const Board& pre : {crashed_board(), race_board()})
            for (const Board& b : shifted_candidates(pre, count / 2)) c.push_back(b);
        if (count == 40) {
            ASSERT_GT(c.size(), 32u);
        }
        // The reference scan replaces only on strictly greater equity, so it keeps the first index
        // on ties, and best_move_index must break ties the same way.
        int best = 0;
        for (size_t i = 1; i < c.size(); ++i)
            if (s.evaluate(c[i], false) > s.evaluate(c[size_t(best)], false)) best = int(i);
        EXPECT_EQ(s.best_move_index(c, false), best) << count;
    }
    // An empty list and a single finished candidate both give index 0.
    EXPECT_EQ(s.best_move_index(Boards{}, false), 0);
    EXPECT_EQ(s.best_move_index(Boards{finished_board(-3)}, false), 0);
}

TEST(NNStrategy, TiesBetweenFinishedAndEvaluatedCandidates) {
    // The network says exactly 1.0 everywhere, as much as a single win.
    const Boards c = {start_board(), finished_board(1)};
    // The start board and the finished win both score 1.0, yet the single-network strategy returns
    // index 1, so here the equal finished candidate displaces the earlier one.
    EXPECT_EQ(NNStrategy(single_win_network(244)).best_move_index(c, false), 1);
    const MultiNNStrategy multi(single_win_network(244), nullptr, single_win_network(196));
    // The multi-network strategy keeps index 0 on the same tie, so the two strategies resolve
    // finished-versus-evaluated equality differently.
    EXPECT_EQ(multi.best_move_index(c, false), 0);
    // Among finished candidates the first of equals wins; a gammon beats any network value below 2.
    const Boards f = {finished_board(-1), finished_board(2), start_board(), finished_board(2)};
    EXPECT_EQ(NNStrategy(single_win_network(244)).best_move_index(f, false), 1);
    EXPECT_EQ(multi.best_move_index(f, false), 1);
}

TEST(MultiNNStrategy, RoutesByPositionClass) {
    // Each class gets a constant network with a distinct first output, so the network that was
    // chosen can be read off the probabilities alone. A forward pass on a zeroed input gives each
    // reference vector.
    auto contact = constant_network(244, {0.1f, 0, 0, 0, 0});
    auto crashed = constant_network(244, {0.2f, 0, 0, 0, 0});
    auto race = constant_network(196, {0.3f, 0, 0, 0, 0});
    const MultiNNStrategy with_crashed(contact, crashed, race);
    const MultiNNStrategy without_crashed(contact, nullptr, race);
    const Probs pc = contact->forward(std::vector<float>(244).data());
    const Probs pk = crashed->forward(std::vector<float>(244).data());
    const Probs pr = race->forward(std::vector<float>(196).data());
    ASSERT_NE(pc, pk);
    ASSERT_NE(pc, pr);

    // Fixture boards are first asserted to sit in their intended classes. The race-and-crashed
    // board is both, and the table expects race to win that overlap.
    ASSERT_TRUE(is_crashed(crashed_board()) && !is_race(crashed_board()));
    ASSERT_TRUE(is_race(race_and_crashed_board()) && is_crashed(race_and_crashed_board()));
    struct Case { const char* name; Board board; Probs with, without; PosType type; };
    const Case cases[] = {
        {"contact", start_board(), pc, pc, PosType::CONTACT},
        {"crashed", crashed_board(), pk, pc, PosType::CRASHED},
        {"race", race_board(), pr, pr, PosType::RACE},
        {"race and crashed", race_and_crashed_board(), pr, pr, PosType::RACE},
    };
    // Without a crashed network, crashed positions fall back to the contact network. Race
    // positions go to the race network either way.
    for (const Case& c : cases) {
        EXPECT_EQ(classify_pos_type(c.board), c.type) << c.name;
        EXPECT_EQ(with_crashed.evaluate_probs(c.board, false), c.with) << c.name;
        EXPECT_EQ(without_crashed.evaluate_probs(c.board, true), c.without) << c.name;
    }
    // select_nn also falls back to contact for a class value outside the enum.
    EXPECT_EQ(without_crashed.select_nn(PosType::CRASHED), contact.get());
    EXPECT_EQ(with_crashed.select_nn(static_cast<PosType>(7)), contact.get());
}

TEST(MultiNNStrategy, EachCandidateUsesItsOwnClassAndEncoding) {
    auto contact = random_network(8, 244, 7);
    auto race = random_network(8, 196, 8);
    const MultiNNStrategy s(contact, nullptr, race);
    const Board rb = race_board();
    // Race boards use the Tesauro encoding with the race network, and contact boards use the
    // extended encoding with the contact network.
    EXPECT_EQ(s.evaluate_probs(rb, false), race->forward(compute_tesauro_inputs(rb).data()));
    const Board cb = start_board();
    EXPECT_EQ(s.evaluate_probs(cb, true), contact->forward(compute_extended_contact_inputs(cb).data()));

    // A race candidate judged by a race network that loves everything wins.
    const MultiNNStrategy biased(constant_network(244, {0, 0, 0, 0, 0}), nullptr, single_win_network(196));
    // Only the race network rates a position as a single win, so picking index 2 shows that each
    // candidate is classified on its own.
    EXPECT_EQ(biased.best_move_index(Boards{start_board(), crashed_board(), race_board()}, false), 2);
}

TEST(NNStrategy, RefusesMissingOrMismatchedNetworks) {
    // Null networks and input counts other than 244 or 196 throw invalid_argument.
    EXPECT_THROW(NNStrategy(std::shared_ptr<NeuralNetwork>()), std::invalid_argument);
    EXPECT_THROW(NNStrategy(random_network(4, 100, 1)), std::invalid_argument);
    // A missing file elsewhere raises runtime_error, so this invalid_argument shows the
    // input-count check happens before the file is opened.
    EXPECT_THROW(NNStrategy("unused.weights", 8, 100), std::invalid_argument);
    auto c244 = random_network(4, 244, 1);
    auto r196 = random_network(4, 196, 2);
    // Rejected cases include a missing contact or race slot, a 244-input race slot and a 196-input
    // crashed slot; contact, null, race is accepted.
    EXPECT_THROW(MultiNNStrategy(nullptr, nullptr, r196), std::invalid_argument);
    EXPECT_THROW(MultiNNStrategy(c244, nullptr, nullptr), std::invalid_argument);
    EXPECT_THROW(MultiNNStrategy(c244, nullptr, c244), std::invalid_argument);
    EXPECT_THROW(MultiNNStrategy(c244, r196, r196), std::invalid_argument);
    EXPECT_NO_THROW(MultiNNStrategy(c244, nullptr, r196));
}

TEST(NNStrategy, LoadErrorsNameTheFirstFailingFile) {
    TempDir dir;
    const std::string net = save(dir, "single.weights", *random_network(12, 196, 9));
    const std::string contact = save(dir, "contact.weights", *random_network(12, 244, 10));
    const std::string race = save(dir, "race.weights", *random_network(12, 196, 11));
    const std::string missing = dir.file("missing.weights");

    EXPECT_NO_THROW(NNStrategy(net, 12, 196));
    // When the file opens but its header disagrees, the detail follows in parentheses. An
    // unopenable file gives the bare path.
    expect_runtime_error([&] { NNStrategy(net, 8, 196); },
                         "Failed to load weights from: " + net + " (the file has 12 hidden units, 8 given)");
    expect_runtime_error([&] { NNStrategy(missing, 12, 196); }, "Failed to load weights from: " + missing);

    // The three-path form takes contact and race files, and the four-path form puts a crashed file
    // between them. Trailing ints are hidden sizes, either one shared value or one per file in
    // contact, crashed, race order.
    EXPECT_NO_THROW(MultiNNStrategy(contact, race, 12));
    EXPECT_NO_THROW(MultiNNStrategy(contact, contact, race, 12));
    // Files are opened contact, crashed, race; the first failure ends construction.
    expect_runtime_error([&] { MultiNNStrategy(missing, missing, 12); },
                         "Failed to load contact weights from: " + missing);
    expect_runtime_error([&] { MultiNNStrategy(race, contact, 12); },  // swapped: sizes do not match
                         "Failed to load contact weights from: " + race + " (the file has 196 inputs, 244 expected)");
    expect_runtime_error([&] { MultiNNStrategy(contact, missing, missing, 12); },
                         "Failed to load crashed weights from: " + missing);
    expect_runtime_error([&] { MultiNNStrategy(contact, contact, missing, 12, 12, 12); },
                         "Failed to load race weights from: " + missing);
    expect_runtime_error([&] { MultiNNStrategy(contact, contact, race, 12, 8, 12); },
                         "Failed to load crashed weights from: " + contact + " (the file has 12 hidden units, 8 given)");
}
