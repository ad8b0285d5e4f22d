// Rollouts while other threads change, clear and cancel the same strategy.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bearoff.h"
#include "bearoff_strategy.h"
#include "benchmark.h"
#include "cancellation.h"
#include "generated_bearoff.h"
#include "moves.h"
#include "pubeval.h"
#include "rollout.h"

using namespace orvane;

namespace {

// Both sides bearing off: the database answers every position of a trial.
Board bearing_off() {
    Board b{};
    b[1] = 3; b[2] = 3; b[3] = 3; b[4] = 2; b[5] = 2; b[6] = 2;
    b[19] = -2; b[20] = -2; b[21] = -2; b[22] = -3; b[23] = -3; b[24] = -3;
    return b;
}

Board opening_move() {
    Board b{};
    b[24] = 2; b[13] = 5; b[8] = 3; b[6] = 5;
    b[1] = -2; b[12] = -5; b[17] = -3; b[19] = -5;
    return possible_boards(b, 3, 1)[0];
}

// Trials that search 2 plies on four threads, sharing a position table.
RolloutConfig searching_trials(int n_trials, int depth) {
    RolloutConfig c;
    c.n_trials = n_trials;
    c.truncation_depth = depth;
    c.decision_ply = 2;
    c.n_threads = 4;
    c.parallelize_trials = true;
    return c;
}

bool same(const RolloutResult& a, const RolloutResult& b) {
    return a.equity == b.equity && a.std_error == b.std_error && a.mean_probs == b.mean_probs &&
           a.prob_std_errors == b.prob_std_errors;
}

using testing_fixtures::generated_bearoff_db;

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

}  // namespace

// Every rollout that runs while other threads reseed the strategy, attach and
// detach a database, swap the reply pre-filter and empty its caches answers
// with one of the settings in force during it, never a mixture and never
// from freed state.
TEST(RolloutConcurrency, SettersRacingRolloutsAnswerWithOneWholeSetting) {
    const Board pos = opening_move();
    const Board race = flip(bearing_off());
    const auto base = std::make_shared<PubEval>();
    const auto prefilter = std::make_shared<PubEval>();
    const RolloutConfig config = searching_trials(16, 3);

    // Reference results for every combination the setters can leave.
    std::vector<RolloutResult> expected;
    for (uint32_t seed : {7u, 8u}) {
        for (bool with_db : {false, true}) {
            RolloutConfig c = config;
            c.seed = seed;
            RolloutStrategy r(base, c);
            if (with_db) r.set_bearoff_db(&generated_bearoff_db());
            expected.push_back(r.rollout_position(pos));
            expected.push_back(r.rollout_position(race));
        }
    }
    auto known = [&](const RolloutResult& r) {
        for (const RolloutResult& e : expected)
            if (same(r, e)) return true;
        return false;
    };

    RolloutConfig start = config;
    start.seed = 7;
    RolloutStrategy shared(base, start);
    std::atomic<bool> running{true};
    std::vector<std::thread> setters;
    setters.emplace_back([&] {
        for (uint32_t k = 0; running.load(); ++k) shared.set_seed(k % 2 ? 7u : 8u);
    });
    setters.emplace_back([&] {
        for (int k = 0; running.load(); ++k) shared.set_bearoff_db(k % 2 ? &generated_bearoff_db() : nullptr);
    });
    setters.emplace_back([&] {
        for (int k = 0; running.load(); ++k) {
            shared.set_move_filter(k % 2 ? std::make_shared<PubEval>(*prefilter) : nullptr);
            shared.clear_internal_caches();
        }
    });
    int unknown = 0;
    for (int i = 0; i < 24; ++i) {
        if (!known(shared.rollout_position(i % 2 ? race : pos))) ++unknown;
    }
    running = false;
    for (auto& t : setters) t.join();
    EXPECT_EQ(unknown, 0);
}

// A cancel() withdrawn by reset_cancel() while the workers stop still ends
// the call with RolloutCancelled; a call that returns has every trial.
TEST(RolloutConcurrency, CancelThenResetNeverShortensAResult) {
    const Board pos = opening_move();
    RolloutConfig c;
    c.n_trials = 64;
    c.truncation_depth = 2;
    c.n_threads = 2;
    c.seed = 3;
    RolloutStrategy r(std::make_shared<PubEval>(), c);
    const RolloutResult expected = r.rollout_position(pos);
    int cancelled = 0;
    int wrong = 0;
    int interrupted = 0;
    for (int i = 0; i < 60; ++i) {
        std::atomic<bool> started{false};
        std::thread canceller([&] {
            while (!started.load()) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::microseconds(50 * (i % 8)));
            r.cancel();
            std::this_thread::sleep_for(std::chrono::microseconds(20 * (i % 5)));
            r.reset_cancel();
        });
        try {
            const RolloutResult got = r.rollout_position(pos, [&](int, int) { started = true; });
            if (!same(got, expected)) ++wrong;
        } catch (const RolloutCancelled&) {
            ++cancelled;
        } catch (const CallInterrupted&) {
            ++interrupted;
        }
        started = true;
        canceller.join();
        r.reset_cancel();
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(interrupted, 0);
    EXPECT_GT(cancelled, 0) << "no run was stopped: the test did not exercise the race";
}

// The table the workers of a rollout share takes memory only as its slots are
// used, and an emptied one gives its memory back.
TEST(RolloutConcurrency, SharedTableCostsOnlyWhatIsUsed) {
    SharedPosCache cache;
    const long before = resident_kib();
    cache.insert(12345, opening_move(), Probs{0.5f, 0, 0, 0, 0});
    ASSERT_TRUE(cache.allocated());
    EXPECT_LT(resident_kib() - before, 64 * 1024) << "the whole table was written when made";
    for (uint64_t k = 0; k < 20000; ++k) cache.insert(k * 104729, opening_move(), Probs{});
    const long used = resident_kib();
    cache.clear();
    EXPECT_FALSE(cache.allocated());
    EXPECT_LT(resident_kib(), used - 32 * 1024) << "emptying kept the pages";
}

// Searches that use a rollout strategy as their evaluator key cached values
// by its identity: every change of what it computes gives it a new one.
TEST(RolloutConcurrency, SettersThatChangeResultsRenewTheIdentity) {
    RolloutStrategy r(std::make_shared<PubEval>(), searching_trials(8, 2));
    auto renews = [&](auto change) {
        const int64_t before = r.eval_identity();
        change();
        return r.eval_identity() != before;
    };
    EXPECT_TRUE(renews([&] { r.set_seed(99); }));
    EXPECT_TRUE(renews([&] { r.set_move_filter(std::make_shared<PubEval>()); }));
    EXPECT_TRUE(renews([&] { r.set_bearoff_db(&generated_bearoff_db()); }));
    EXPECT_TRUE(renews([&] {
        RolloutConfig c = r.config();
        c.truncation_depth = 5;
        r.set_config(c);
    }));
    EXPECT_TRUE(renews([&] {
        r.draft_config().filter.max_moves = 2;
        r.commit_draft_config();
    }));
    EXPECT_EQ(r.config().filter.max_moves, 2);
    EXPECT_FALSE(renews([&] { r.set_config(r.config()); }));
    EXPECT_FALSE(renews([&] { r.set_bearoff_db(&generated_bearoff_db()); }));
}

// What a rollout computes also changes with the contents of an attached
// database and with its base's identity: a cache keyed by the rollout's
// identity must see a new one, before the next rollout runs.
TEST(RolloutConcurrency, ChangesOutsideTheStrategyRenewTheIdentity) {
    const auto attached = std::make_unique<BearoffDB>();
    RolloutStrategy with_db(std::make_shared<PubEval>(), searching_trials(8, 2));
    with_db.set_bearoff_db(attached.get());
    const auto under_base = std::make_unique<BearoffDB>();
    RolloutStrategy over_db(std::make_shared<BearoffStrategy>(std::make_shared<PubEval>(), under_base.get()),
                            searching_trials(8, 2));
    for (auto [rollout, db] : {std::pair{&with_db, attached.get()}, std::pair{&over_db, under_base.get()}}) {
        const int64_t before = rollout->eval_identity();
        *db = generated_bearoff_db();
        EXPECT_NE(rollout->eval_identity(), before);
    }
}

// A thread reading the settings while another attaches a database, changes
// its contents and detaches it again never brings the detached database back.
TEST(RolloutConcurrency, ReadingTheSettingsNeverUndoesADetach) {
    // Never loaded: copying the empty one over it only renews its contents'
    // stamp, and nothing reads its tables.
    const auto empty = std::make_unique<BearoffDB>();
    const auto db = std::make_unique<BearoffDB>();
    RolloutStrategy r(std::make_shared<PubEval>(), searching_trials(8, 2));
    std::atomic<bool> running{true};
    std::atomic<int64_t> reads{0};
    std::thread reader([&] {
        while (running.load()) {
            r.settings();
            reads.fetch_add(1);
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int undone = 0;
    int rounds = 0;
    for (; rounds < 2000 && std::chrono::steady_clock::now() < deadline; ++rounds) {
        r.set_bearoff_db(db.get());
        *db = *empty;
        r.set_bearoff_db(nullptr);
        // Two reads that started after the detach.
        const int64_t seen = reads.load();
        while (reads.load() < seen + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        if (r.bearoff_db() != nullptr) ++undone;
    }
    running = false;
    reader.join();
    EXPECT_EQ(rounds, 2000) << "the reader stalled";
    EXPECT_EQ(undone, 0) << "of " << rounds;
}

// A pinned copy answers with the settings it was made with, under their
// identity, whatever the strategy is set to later; it takes no settings
// itself, and cancelling the strategy stops a rollout run by the copy.
TEST(RolloutConcurrency, PinnedCopyKeepsItsSettingsAndFollowsCancel) {
    const Board pos = opening_move();
    RolloutStrategy r(std::make_shared<PubEval>(), searching_trials(8, 6));
    const RolloutResult before = r.rollout_position(pos);
    const int64_t identity = r.eval_identity();
    const auto copy = r.pinned();
    r.set_seed(1234);
    EXPECT_TRUE(same(copy->rollout_position(pos), before));
    EXPECT_EQ(copy->eval_identity(), identity);
    EXPECT_EQ(copy->pinned()->eval_identity(), identity);
    EXPECT_FALSE(same(r.rollout_position(pos), before));
    EXPECT_THROW(copy->set_seed(7), std::logic_error);
    r.cancel();
    EXPECT_THROW(copy->rollout_position(pos), RolloutCancelled);
    r.reset_cancel();
    EXPECT_TRUE(same(copy->rollout_position(pos), before));
}

// Benchmark scores given a rollout use one snapshot of its settings for the
// whole call, however often another thread reseeds it meanwhile.
TEST(RolloutConcurrency, BenchmarkScoresUseOneSnapshotOfTheirRollout) {
    RolloutConfig config;
    config.n_trials = 4;
    config.truncation_depth = 6;  // long enough for the dice to matter
    config.n_threads = 1;
    RolloutStrategy r(std::make_shared<PubEval>(), config);
    std::vector<BenchmarkScenario> scenarios;
    for (int d = 1; d <= 6; ++d) {
        BenchmarkScenario s;
        s.start_board = flip(opening_move());
        s.die1 = d;
        s.die2 = std::max(d, 7 - d);
        for (const Board& b : possible_boards(s.start_board, s.die1, s.die2)) {
            s.ranked_boards.push_back(flip(b));
            s.ranked_errors.push_back(0.01 * double(s.ranked_errors.size()));
        }
        scenarios.push_back(s);
    }
    const auto score = [&] {
        std::vector<double> errors(scenarios.size());
        score_benchmarks_per_scenario(r, scenarios, errors.data(), 2);
        return errors;
    };
    std::vector<std::vector<double>> expected;
    for (uint32_t seed : {1u, 2u}) {
        r.set_seed(seed);
        expected.push_back(score());
    }
    ASSERT_NE(expected[0], expected[1]);
    std::atomic<bool> running{true};
    std::thread reseeder([&] {
        for (uint32_t k = 0; running.load(); ++k) r.set_seed(k % 2 ? 1u : 2u);
    });
    int mixed = 0;
    for (int i = 0; i < 10; ++i) {
        const std::vector<double> errors = score();
        if (errors != expected[0] && errors != expected[1]) ++mixed;
    }
    running = false;
    reseeder.join();
    EXPECT_EQ(mixed, 0);
}
