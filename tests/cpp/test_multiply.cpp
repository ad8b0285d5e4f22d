/*
 * Tests a multi-ply backgammon search strategy: its settings (screening chain, thread count,
 * bear-off wrapping, roll table), its per-thread and shared position caches, its evaluations
 * against a plainly written expectimax, its cubeless and cubeful move choices, and how settings
 * changed during searches are snapshotted and freed. Two search roads are compared throughout:
 * built with a separate filter strategy (called own recursion here), or built without one, when
 * evaluation goes through the cubeful tree. Many tests clear the calling thread's cache or disable
 * caching first, because entries outlive a search and would otherwise answer a later comparison.
 * Helpers build fixed boards, record or script the candidate lists a filter ranks, and refuse any
 * evaluation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <functional>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "bearoff.h"
#include "bearoff_strategy.h"
#include "cubeful.h"
#include "board.h"
#include "moves.h"
#include "multiply_strategy.h"
#include "nn_fixtures.h"
#include "nn_strategy.h"
#include "pubeval.h"
#include "thread_pool.h"

using namespace orvane;
using testing_fixtures::random_network;
using testing_fixtures::start_board;

namespace {

// Number of hardware threads, at least 1 because hardware_concurrency may report 0 when it cannot
// tell.
int hw_threads() { return std::max(1, int(std::thread::hardware_concurrency())); }

// Turns probabilities into the other side's view. The layout follows from equity_of: index 0 is
// the win chance, 1 and 2 the gammon and backgammon wins, 3 and 4 the gammon and backgammon
// losses. Win becomes 1 - win and the two pairs swap, e.g. {0.6, 0.2, 0.05, 0.1, 0.01} becomes
// {0.4, 0.1, 0.01, 0.2, 0.05}.
Probs invert(const Probs& p) { return {1.0f - p[0], p[3], p[4], p[1], p[2]}; }

// Cubeless equity: 2*win - 1, plus the gammon and backgammon wins, minus the losses. For {0.6,
// 0.2, 0.05, 0.1, 0.01}: 0.2 + 0.25 - 0.11 = 0.34.
double equity_of(const Probs& p) {
    return 2.0 * double(p[0]) - 1.0 + double(p[1]) + double(p[2]) - double(p[3]) - double(p[4]);
}

// Checks all five entries with one tolerance, tagging any failure with its index.
void expect_probs_near(const Probs& a, const Probs& b, float tol) {
    for (size_t k = 0; k < 5; ++k) EXPECT_NEAR(a[k], b[k], tol) << "entry " << k;
}

// A middle-game position after a move, other side to roll.
Board middle_game() {
    // Fifteen checkers a side: positive counts for one side, negative for the other (1+1+4+3+4+2
    // and 2+1+4+3+3+2).
    Board b{};
    b[24] = 1; b[22] = 1; b[13] = 4; b[8] = 3; b[6] = 4; b[5] = 2;
    b[1] = -2; b[3] = -1; b[12] = -4; b[17] = -3; b[19] = -3; b[20] = -2;
    return b;
}

// A race with few checkers left: cheap deep trees.
Board short_race() {
    // Six checkers a side, so possible_boards lists stay short and 3-ply trees stay quick.
    Board b{};
    b[1] = 2; b[3] = 2; b[5] = 1; b[8] = 1;
    b[24] = -2; b[22] = -2; b[19] = -1; b[17] = -1;
    return b;
}

// Expectimax written out plainly: the opponent answers each roll with its best
// reply by 1-ply equity (or, with `full_depth`, by equity at the depth below).
Probs plain_nply(const Strategy& s, const Board& board, const Board& pre, int plies, bool full_depth) {
    // At one ply the leaf is the strategy's own view, with gammon chances this board rules out
    // removed.
    if (plies <= 1) {
        Probs p = s.evaluate_probs(board, pre);
        clean_impossible_gammons(board, p);
        return p;
    }
    // Only reached above one ply: a finished game needs no search, its result gives the
    // probabilities directly.
    if (GameResult r = check_game_over(board)) return finished_game_probs(r);
    // The opponent moves next, so its replies are generated on the flipped board.
    const Board f = flip(board);
    double sum[5] = {0, 0, 0, 0, 0};
    // The 21 distinct rolls with d1 <= d2; non-doubles weigh 2 below, so the weights total 6*1 +
    // 15*2 = 36.
    for (int d1 = 1; d1 <= 6; ++d1) {
        for (int d2 = d1; d2 <= 6; ++d2) {
            const Boards replies = possible_boards(f, d1, d2);
            Probs mine{};
            // Full depth ranks replies by the deeper search itself. At plies == 2 the depth below
            // is one ply, which the 1-ply ranking in the else branch already uses, and a single
            // reply needs no ranking at all.
            if (full_depth && plies > 2 && replies.size() > 1) {
                double worst = 1e30;
                for (const Board& r : replies) {
                    GameResult g = check_game_over(r);
                    // q is in this side's view; a reply that ends the game scores -g here because
                    // the result g belongs to the opponent who just moved.
                    Probs q = g ? invert(finished_game_probs(g)) : invert(plain_nply(s, r, f, plies - 1, true));
                    double eq = g ? -double(g) : equity_of(q);
                    // The opponent keeps the reply that is worst for this side, the lowest equity
                    // in this view.
                    if (eq < worst) {
                        worst = eq;
                        mine = q;
                    }
                }
            } else {
                // Ranked in the opponent's own view: the highest 1-ply equity wins, and the strict
                // > keeps the first such reply on ties.
                double best = -1e30;
                size_t chosen = 0;
                for (size_t i = 0; i < replies.size(); ++i) {
                    GameResult g = check_game_over(replies[i]);
                    Probs q = g ? finished_game_probs(g) : s.evaluate_probs(replies[i], f);
                    // The same equity as equity_of, written out inline on the opponent's
                    // probabilities.
                    double eq = g ? double(g) : 2.0 * q[0] + ((q[1] + double(q[2])) - 1.0) - (q[3] + double(q[4]));
                    if (eq > best) {
                        best = eq;
                        chosen = i;
                    }
                }
                // Only the chosen reply is searched deeper; its value is turned back into this
                // side's view.
                const Board& r = replies[chosen];
                GameResult g = check_game_over(r);
                mine = g ? invert(finished_game_probs(g)) : invert(plain_nply(s, r, f, plies - 1, full_depth));
            }
            // Doubles occur once in 36 rolls, other rolls twice (either die first).
            const float w = d1 == d2 ? 1.0f : 2.0f;
            for (size_t k = 0; k < 5; ++k) sum[k] += double(w * mine[k]);
        }
    }
    Probs out;
    // Dividing by 36 turns the weighted sum into the average over all ordered rolls.
    for (size_t k = 0; k < 5; ++k) out[k] = float(sum[k] / 36.0);
    // The average is cleaned against this board the same way the leaf was.
    clean_impossible_gammons(board, out);
    return out;
}

// Wraps a strategy and records the candidate lists it is asked to rank.
class RecordingStrategy : public Strategy {
public:
    // Single evaluations go straight to the wrapped strategy; only batch ranking is observed.
    explicit RecordingStrategy(std::shared_ptr<Strategy> inner) : inner_(std::move(inner)) {}
    double evaluate(const Board& b, bool race) const override { return inner_->evaluate(b, race); }
    Probs evaluate_probs(const Board& b, bool race) const override { return inner_->evaluate_probs(b, race); }
    // May be called from several search threads at once; the mutex guards the record.
    int batch_evaluate_candidates_equity(const Boards& c, const Board& pre, double* out) const override {
        {
            std::lock_guard<std::mutex> lock(m_);
            lists_.push_back(c);
        }
        // The answer comes from Strategy's default batch ranking, not from the wrapped strategy's
        // own batch method.
        return Strategy::batch_evaluate_candidates_equity(c, pre, out);
    }
    // Returns a copy taken under the lock, so a reader never sees a list being appended.
    std::vector<Boards> lists() const {
        std::lock_guard<std::mutex> lock(m_);
        return lists_;
    }

private:
    std::shared_ptr<Strategy> inner_;
    // Mutable because recording happens inside const evaluation methods.
    mutable std::mutex m_;
    mutable std::vector<Boards> lists_;
};

// Scores the listed boards at 1 ply from a table, everything else by PubEval.
class ScriptedScreen : public Strategy {
public:
    // A fixed score table lets a test decide exactly which candidates pass the 1-ply screen.
    explicit ScriptedScreen(std::map<Board, double> scores) : scores_(std::move(scores)) {}
    double evaluate(const Board& b, bool race) const override { return pub_.evaluate(b, race); }
    // Writes one score per candidate and returns the index of the highest, the first one on ties;
    // on an empty list it writes nothing and returns 0.
    int batch_evaluate_candidates_equity(const Boards& c, const Board& pre, double* out) const override {
        int best = 0;
        for (size_t i = 0; i < c.size(); ++i) {
            auto it = scores_.find(c[i]);
            // Boards missing from the table fall back to PubEval, with the race flag taken from
            // the pre-move board.
            out[i] = it != scores_.end() ? it->second : pub_.evaluate(c[i], is_race(pre));
            if (out[i] > out[size_t(best)]) best = int(i);
        }
        return best;
    }

private:
    std::map<Board, double> scores_;
    PubEval pub_;
};

// A new PubEval on every call: distinct instances give distinct cache keys (see HashAndKeys), so
// tests that want equal keys reuse one instance.
std::shared_ptr<Strategy> pubeval() { return std::make_shared<PubEval>(); }

}  // namespace

// ---- Construction and settings ----

TEST(MultiPlySettings, FilterChainFollowsDepthAndFilter) {
    struct Case {
        int plies;
        MoveFilter filter;
        std::vector<MoveFilterStep> chain;
    };
    // Rows: depth, filter given, screening steps expected. Depth 1 or less has no steps; depths 2
    // and 3 screen once at ply 1 with the filter as given; depth 4 adds a step at ply 3, depth 5
    // at ply 4. In every row the later step's threshold is a quarter of the first, floored at 0.01
    // (0.08 -> 0.02, 0.44 -> 0.11, 0 -> 0.01), and its count shrinks (5 -> 2, 8 -> 3, 16 -> 6, 20
    // -> 8). The filter {0, -0.5} is clamped to {1, 0} first; its later step still keeps 2.
    const std::vector<Case> cases = {
        {0, {5, 0.08f}, {}},
        {-2, {5, 0.08f}, {}},
        {1, {5, 0.08f}, {}},
        {2, {5, 0.08f}, {{1, 5, 0.08f}}},
        {3, {5, 0.08f}, {{1, 5, 0.08f}}},
        {4, {5, 0.08f}, {{1, 5, 0.08f}, {3, 2, 0.02f}}},
        {4, {8, 0.16f}, {{1, 8, 0.16f}, {3, 3, 0.04f}}},
        {5, {20, 0.44f}, {{1, 20, 0.44f}, {4, 8, 0.11f}}},
        {4, {16, 0.32f}, {{1, 16, 0.32f}, {3, 6, 0.08f}}},
        {4, {7, 0.04f}, {{1, 7, 0.04f}, {3, 2, 0.01f}}},
        {4, {0, -0.5f}, {{1, 1, 0.0f}, {3, 2, 0.01f}}},
    };
    for (const Case& c : cases) {
        // Arguments after the filter are full depth, parallel search and requested threads, as the
        // other tests use them.
        MultiPlyStrategy s(pubeval(), c.plies, c.filter, false, false, 0);
        // Depths below 1 are raised to 1.
        EXPECT_EQ(s.n_plies(), std::max(1, c.plies));
        ASSERT_EQ(s.filter_chain().size(), c.chain.size()) << c.plies;
        for (size_t i = 0; i < c.chain.size(); ++i) {
            EXPECT_EQ(s.filter_chain()[i].ply, c.chain[i].ply);
            EXPECT_EQ(s.filter_chain()[i].max_moves, c.chain[i].max_moves);
            EXPECT_FLOAT_EQ(s.filter_chain()[i].threshold, c.chain[i].threshold);
        }
    }
    // The filter stored on the strategy is clamped too, not only the chain built from it.
    MultiPlyStrategy clamped(pubeval(), 2, {0, -0.5f}, false, false, 0);
    EXPECT_EQ(clamped.filter().max_moves, 1);
    EXPECT_EQ(clamped.filter().threshold, 0.0f);
}

TEST(MultiPlySettings, ThreadCountRule) {
    // Expected counts with parallel search on: an unset or negative request uses all hardware
    // threads at 1 ply, at most 4 at 2 plies and at most 8 at 3 plies; an explicit request is
    // capped by the same depth limit (16 at 3 plies gives at most 8) and by the hardware count.
    // With parallel off every row gives 1.
    const int hw = hw_threads();
    struct Case {
        int requested, plies, expected;
    };
    const std::vector<Case> cases = {
        {0, 2, std::min(hw, 4)},  {0, 3, std::min(hw, 8)}, {16, 3, std::min(hw, 8)},
        {3, 4, std::min(hw, 3)},  {0, 1, hw},              {-1, 1, hw},
        {hw + 5, 9, hw},
    };
    for (const Case& c : cases) {
        // The strategy's own depth of 3 plays no part: the count follows the plies passed to
        // parallel_thread_count.
        MultiPlyStrategy on(pubeval(), 3, MOVE_FILTER_TINY, false, true, c.requested);
        EXPECT_EQ(on.parallel_thread_count(c.plies), c.expected) << c.requested << " " << c.plies;
        MultiPlyStrategy off(pubeval(), 3, MOVE_FILTER_TINY, false, false, c.requested);
        EXPECT_EQ(off.parallel_thread_count(c.plies), 1);
    }
}

TEST(MultiPlySettings, BearoffDatabaseWrapsOnceAndDetaches) {
    auto db = std::make_unique<BearoffDB>();
    auto base = pubeval();
    auto filter = pubeval();
    MultiPlyStrategy s(base, filter, 2, MOVE_FILTER_TINY, false, false, 0);
    // Key and identity before attaching, to compare against afterwards.
    const uint64_t key = s.cache_key_for(start_board(), 2);
    const int64_t identity = s.eval_identity();
    // Attaching wraps both the base and the filter strategy in BearoffStrategy, each original kept
    // as the fallback.
    s.set_bearoff_db(db.get());
    auto* wrapped = dynamic_cast<const BearoffStrategy*>(s.base().get());
    ASSERT_NE(wrapped, nullptr);
    EXPECT_EQ(wrapped->fallback, base);
    ASSERT_NE(dynamic_cast<const BearoffStrategy*>(s.filter_strategy().get()), nullptr);
    // What the search computes changed: so does what identifies its results.
    const uint64_t attached_key = s.cache_key_for(start_board(), 2);
    EXPECT_NE(attached_key, key);
    EXPECT_NE(s.eval_identity(), identity);
    // Attaching the same database again must not wrap a second time: same wrapper, same key.
    s.set_bearoff_db(db.get());
    EXPECT_EQ(s.base().get(), wrapped);
    EXPECT_EQ(s.cache_key_for(start_board(), 2), attached_key);
    // Detaching restores the original objects and, with them, the original key.
    s.set_bearoff_db(nullptr);
    EXPECT_EQ(s.bearoff_db(), nullptr);
    EXPECT_EQ(s.base(), base);
    EXPECT_EQ(s.filter_strategy(), filter);
    EXPECT_EQ(s.cache_key_for(start_board(), 2), key);

    // A base that already is a bearoff strategy is the caller's and stays.
    auto own = std::make_shared<BearoffStrategy>(base, db.get());
    // A BearoffStrategy supplied as base stays that exact object through attaching and detaching.
    MultiPlyStrategy t(own, 2, MOVE_FILTER_TINY, false, false, 0);
    t.set_bearoff_db(db.get());
    EXPECT_EQ(t.base(), own);
    t.set_bearoff_db(nullptr);
    EXPECT_EQ(t.base(), own);
}

// The search walks ALL_ROLLS, so its shape is pinned: 21 entries, each unordered roll once with
// die1 <= die2, the six doubles first with weight 1, the rest weight 2, totalling 36.
TEST(MultiPlySettings, RollTableHasEveryRollOnceDoublesFirst) {
    std::set<std::pair<int, int>> seen;
    int total = 0;
    for (size_t k = 0; k < 21; ++k) {
        const auto& r = MultiPlyStrategy::ALL_ROLLS[k];
        EXPECT_LE(r.die1, r.die2);
        EXPECT_EQ(r.weight, r.die1 == r.die2 ? 1 : 2);
        EXPECT_EQ(r.die1 == r.die2, k < 6);
        seen.insert({r.die1, r.die2});
        total += r.weight;
    }
    EXPECT_EQ(seen.size(), 21u);
    EXPECT_EQ(total, 36);
}

// ---- Caches ----

TEST(PosCache, HashAndKeys) {
    // A fixed expected hash for the empty board, so any change to hash_board shows here.
    EXPECT_EQ(MultiPlyStrategy::hash_board(Board{}), 0xf1a10297ff9f38d0ULL);
    auto base = pubeval();
    // Filter, parallel flag and thread request leave the key equal; depth, full-depth mode and a
    // different base instance change it.
    MultiPlyStrategy a(base, 2, MOVE_FILTER_TINY, false, false, 0);
    MultiPlyStrategy same(base, 2, MOVE_FILTER_NORMAL, false, true, 4);
    MultiPlyStrategy full(base, 2, MOVE_FILTER_TINY, true, false, 0);
    MultiPlyStrategy other(pubeval(), 2, MOVE_FILTER_TINY, false, false, 0);
    const Board b = middle_game();
    EXPECT_EQ(a.cache_key_for(b, 2), same.cache_key_for(b, 2));
    EXPECT_NE(a.cache_key_for(b, 2), a.cache_key_for(b, 3));
    EXPECT_NE(a.cache_key_for(b, 2), full.cache_key_for(b, 2));
    EXPECT_NE(a.cache_key_for(b, 2), other.cache_key_for(b, 2));

    // Entries store key OR 1: no two depths of one board may meet there.
    int collisions = 0;
    // Over every position one roll away, the keys for depths 1 to MAX_PLIES must stay distinct
    // even with the low bit forced to 1.
    for (const auto& roll : MultiPlyStrategy::ALL_ROLLS) {
        for (const Board& c : possible_boards(b, roll.die1, roll.die2)) {
            std::set<uint64_t> stored;
            for (int plies = 1; plies <= MultiPlyStrategy::MAX_PLIES; ++plies) stored.insert(a.cache_key_for(c, plies) | 1);
            collisions += MultiPlyStrategy::MAX_PLIES - int(stored.size());
        }
    }
    EXPECT_EQ(collisions, 0);
}

TEST(PosCache, ProbeRunWrapsAndNeverEvicts) {
    auto cache = std::make_unique<MultiPlyStrategy::PosCache>();
    const uint64_t key = 0x3ffff;  // probes 262143, 0, 1, ..., 6
    // Nine boards differing in one point, all stored under one key so they compete for one probe
    // run.
    std::vector<Board> boards(9, Board{});
    for (size_t i = 0; i < boards.size(); ++i) boards[i][1] = int32_t(i + 1);
    // Entry 0 of each result holds the insertion index, so each lookup can be matched to its
    // board.
    for (size_t i = 0; i < boards.size(); ++i) cache->store(key, boards[i], Probs{float(i), 0, 0, 0, 0});
    // A run is 8 slots here: the ninth store finds no free slot and is dropped rather than
    // evicting an entry.
    EXPECT_EQ(cache->count, 8u);
    // Slot 262143 is the home slot and the run continues at slots 0 to 6, so probing wraps at the
    // table's end.
    EXPECT_EQ(cache->entries[262143].board, boards[0]);
    for (size_t i = 1; i < 8; ++i) EXPECT_EQ(cache->entries[i - 1].board, boards[i]);
    for (size_t i = 0; i < 8; ++i) {
        ASSERT_NE(cache->find(key, boards[i]), nullptr);
        EXPECT_EQ((*cache->find(key, boards[i]))[0], float(i));
    }
    EXPECT_EQ(cache->find(key, boards[8]), nullptr);  // the run was full: not stored
    // Same key, same board: the result is replaced in place.
    cache->store(key, boards[3], Probs{0.5f, 0, 0, 0, 0});
    EXPECT_EQ((*cache->find(key, boards[3]))[0], 0.5f);
    EXPECT_EQ(cache->count, 8u);
}

TEST(PosCache, KeyZeroIsStoredAsOneAndCollidingBoardsStayApart) {
    auto cache = std::make_unique<MultiPlyStrategy::PosCache>();
    // Two boards under key 0, which the table stores as key 1, landing in slot 1.
    Board a{};
    Board b{};
    b[7] = 1;
    cache->store(0, a, Probs{0.25f, 0, 0, 0, 0});
    EXPECT_EQ(cache->entries[1].key, 1u);
    // Same key, other board: a miss, because entries match on key and board together.
    EXPECT_EQ(cache->find(0, b), nullptr);
    // The colliding board is stored as well, and both stay findable under the shared key.
    cache->store(0, b, Probs{0.75f, 0, 0, 0, 0});
    EXPECT_EQ((*cache->find(0, a))[0], 0.25f);
    EXPECT_EQ((*cache->find(0, b))[0], 0.75f);
}

// Tables of a thread that never searched cost nothing: allocated by the first
// store, and wiped only when something was stored since the last wipe.
TEST(PosCache, TablesAreAllocatedByTheFirstStore) {
    // A new thread, so its thread-local tables start unallocated.
    std::thread([] {
        const Board b = middle_game();
        // get_cache returns the calling thread's table; in a fresh thread its entries vector is
        // still empty.
        MultiPlyStrategy::PosCache& own = MultiPlyStrategy::get_cache();
        EXPECT_TRUE(own.entries.empty());
        EXPECT_EQ(own.find(5, b), nullptr);
        // Clearing an unallocated table must not allocate it.
        own.clear();
        EXPECT_TRUE(own.entries.empty());
        own.store(5, b, Probs{0.5f, 0, 0, 0, 0});
        // The first store allocates all N_ENTRIES at once.
        EXPECT_EQ(own.entries.size(), MultiPlyStrategy::PosCache::N_ENTRIES);
        ASSERT_NE(own.find(5, b), nullptr);
        own.clear();
        EXPECT_EQ(own.find(5, b), nullptr);

        // The cubeful evaluation cache follows the same rule: cleared and unallocated, then
        // allocated by a 2-ply cubeful evaluation.
        clear_cubeful_eval_cache();
        EXPECT_FALSE(cubeful_eval_cache_allocated());
        auto base = pubeval();
        cubeful_equity_nply(b, CubeInfo{}, *base, 2, MOVE_FILTER_TINY, 1, nullptr);
        EXPECT_TRUE(cubeful_eval_cache_allocated());

        // The shared table also allocates on its first insert; after a clear a known node is a
        // miss that hands the caller a claim.
        SharedPosCache shared;
        shared.clear();
        EXPECT_FALSE(shared.allocated());
        shared.insert(5, b, Probs{0.25f, 0, 0, 0, 0});
        EXPECT_TRUE(shared.allocated());
        Probs out{};
        SharedPosCache::Slot* claim = nullptr;
        EXPECT_EQ(shared.lookup(5, b, out, claim), SharedPosCache::Lookup::HIT);
        shared.clear();
        EXPECT_EQ(shared.lookup(5, b, out, claim), SharedPosCache::Lookup::CLAIMED);
    }).join();
}

TEST(PosCache, WipesOnceThreeQuartersFull) {
    auto cache = std::make_unique<MultiPlyStrategy::PosCache>();
    Board b{};
    // 196608 is three quarters of the 262144 slots the wrap test shows; filling to exactly this
    // count does not wipe.
    for (uint64_t i = 0; i < 196608; ++i) {
        b[2] = int32_t(i);
        cache->store(i * 2, b, Probs{});  // distinct home entries, no collisions
    }
    EXPECT_EQ(cache->count, 196608u);
    b[2] = 1;
    ASSERT_NE(cache->find(2, b), nullptr);
    b[2] = -1;
    // The next store of a new entry wipes first and then stores, so the count restarts at 1 and
    // only the new board is findable.
    cache->store(77, b, Probs{});
    EXPECT_EQ(cache->count, 1u);
    EXPECT_NE(cache->find(77, b), nullptr);
    b[2] = 1;
    EXPECT_EQ(cache->find(2, b), nullptr);
}

namespace {
// One shared table for all SharedCache tests, allocated once and never destroyed; each test clears
// it first so its counters start at zero.
SharedPosCache& shared_cache() {
    static auto* cache = new SharedPosCache();
    return *cache;
}
}  // namespace

TEST(SharedCache, ClaimPublishAndWaitingReader) {
    SharedPosCache& sc = shared_cache();
    sc.clear();
    Board b = middle_game();
    const uint64_t key = 0x1fffff;  // first slot 0x1fffff, then wraps to 0
    Probs out{};
    SharedPosCache::Slot* claim = nullptr;
    // The first lookup of an unseen node claims it: the slot is marked COMPUTING, claim points at
    // it, and one insert is counted.
    ASSERT_EQ(sc.lookup(key, b, out, claim), SharedPosCache::Lookup::CLAIMED);
    ASSERT_EQ(claim, &sc.slots[0x1fffff]);
    EXPECT_EQ(claim->state.load(), SharedPosCache::COMPUTING);
    EXPECT_EQ(sc.inserts.load(), 1u);

    // A reader that finds the node being computed waits for it.
    std::atomic<bool> reader_started{false};
    SharedPosCache::Lookup reader_result{};
    Probs reader_probs{};
    // The reader passes no claim of its own; it finds the slot COMPUTING and waits on it.
    std::thread reader([&] {
        SharedPosCache::Slot* none = nullptr;
        reader_started = true;
        reader_result = sc.lookup(key, b, reader_probs, none);
    });
    while (!reader_started) std::this_thread::yield();
    // complete stores the probabilities in the claimed slot and marks it ready.
    SharedPosCache::complete(claim, Probs{0.6f, 0.1f, 0, 0, 0});
    reader.join();
    // The publication may come within the reader's wait or after it gave up.
    if (reader_result == SharedPosCache::Lookup::HIT) {
        EXPECT_EQ(reader_probs[0], 0.6f);
        EXPECT_EQ(sc.hits.load(), 1u);
    } else {
        EXPECT_EQ(reader_result, SharedPosCache::Lookup::GAVE_UP);
        EXPECT_EQ(sc.give_ups.load(), 1u);
    }
    SharedPosCache::Slot* none = nullptr;
    // Whatever the reader saw, the published node is now a hit.
    ASSERT_EQ(sc.lookup(key, b, out, none), SharedPosCache::Lookup::HIT);
    EXPECT_EQ(out[0], 0.6f);
}

TEST(SharedCache, AbandonedClaimCostsAGiveUpAndInsertLeavesItAlone) {
    SharedPosCache& sc = shared_cache();
    sc.clear();
    Board b = middle_game();
    Probs out{};
    SharedPosCache::Slot* claim = nullptr;
    // The node is claimed and never completed.
    ASSERT_EQ(sc.lookup(42, b, out, claim), SharedPosCache::Lookup::CLAIMED);
    SharedPosCache::Slot* none = nullptr;
    // A lookup of a node still COMPUTING returns GAVE_UP after its wait, hands out no claim and
    // counts one give-up.
    EXPECT_EQ(sc.lookup(42, b, out, none), SharedPosCache::Lookup::GAVE_UP);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(sc.give_ups.load(), 1u);
    // Inserting over the claimed slot counts no insert and leaves the claim COMPUTING.
    sc.insert(42, b, Probs{0.9f, 0, 0, 0, 0});
    EXPECT_EQ(sc.inserts.load(), 1u);
    EXPECT_EQ(claim->state.load(), SharedPosCache::COMPUTING);

    // A privately computed node goes straight to ready.
    Board c = short_race();
    // Same key, different board: a privately computed result goes in as its own ready node and
    // counts one insert.
    sc.insert(42, c, Probs{0.3f, 0, 0, 0, 0});
    EXPECT_EQ(sc.inserts.load(), 2u);
    EXPECT_EQ(sc.lookup(42, c, out, none), SharedPosCache::Lookup::HIT);
    EXPECT_EQ(out[0], 0.3f);
    // clear zeroes the counters and empties the slots, so the node can be claimed afresh.
    sc.clear();
    EXPECT_EQ(sc.inserts.load(), 0u);
    EXPECT_EQ(sc.lookup(42, c, out, claim), SharedPosCache::Lookup::CLAIMED);
    sc.clear();
}

TEST(SharedCache, ThreadsOfOneSearchShareNodes) {
    SharedPosCache& sc = shared_cache();
    sc.clear();
    auto base = pubeval();
    // Own-recursion road with caching on; the expected value is computed on this thread after
    // clearing its table.
    MultiPlyStrategy s(base, base, 3, MOVE_FILTER_TINY, false, false, 0);
    const Board b = short_race();
    s.clear_cache();
    const Probs expected = s.evaluate_probs(b, b);
    // Fresh threads (empty private tables) attached to one shared table.
    std::vector<Probs> got(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
        threads.emplace_back([&, i] {
            // set_shared_cache is per thread: each worker attaches, searches and detaches, so the
            // main thread stays unattached.
            MultiPlyStrategy::set_shared_cache(&sc);
            got[i] = s.evaluate_probs(b, b);
            MultiPlyStrategy::set_shared_cache(nullptr);
        });
    }
    for (auto& t : threads) t.join();
    // Sharing nodes must not change results: every thread matches the single-thread value exactly.
    for (const Probs& p : got) EXPECT_EQ(p, expected);
    EXPECT_GT(sc.inserts.load(), 0u);
    // At least one lookup was served from the shared table.
    EXPECT_GT(sc.hits.load(), 0u);
    EXPECT_EQ(MultiPlyStrategy::get_shared_cache(), nullptr);
    sc.clear();
}

TEST(PosCache, CountersAndSwitch) {
    auto base = pubeval();
    MultiPlyStrategy s(base, base, 2, MOVE_FILTER_TINY, false, false, 0);
    const Board b = middle_game();
    s.clear_cache();
    // A 2-ply evaluation stores only its root here: one miss, one entry.
    const Probs first = s.evaluate_probs(b, b);
    EXPECT_EQ(s.cache_misses(), 1);
    EXPECT_EQ(s.cache_hits(), 0);
    EXPECT_EQ(s.cache_size(), 1u);
    EXPECT_EQ(s.evaluate_probs(b, start_board()), first);  // the pre-move board is not in the key
    EXPECT_EQ(s.cache_hits(), 1);

    // Finished positions touch no cache.
    Board won{};
    // A finished position; the expected result is a win with gammon and backgammon for the side
    // that just moved.
    won[OPPONENT_BAR] = 1;
    won[20] = -14;
    EXPECT_EQ(s.evaluate_probs(won, won), (Probs{1, 1, 1, 0, 0}));
    EXPECT_EQ(s.cache_misses(), 1);

    // With caching off every evaluation is a miss, nothing is stored or hit, and the entry from
    // before stays.
    s.set_cache_enabled(false);
    EXPECT_EQ(s.evaluate_probs(b, b), first);
    EXPECT_EQ(s.evaluate_probs(b, b), first);
    EXPECT_EQ(s.cache_misses(), 3);
    EXPECT_EQ(s.cache_hits(), 1);
    EXPECT_EQ(s.cache_size(), 1u);

    // clear_cache empties the table and zeroes both counters.
    s.clear_cache();
    EXPECT_EQ(s.cache_size(), 0u);
    EXPECT_EQ(s.cache_hits(), 0);
    EXPECT_EQ(s.cache_misses(), 0);
}

TEST(PosCache, ClearTouchesOnlyTheCallingThread) {
    auto base = pubeval();
    MultiPlyStrategy s(base, base, 2, MOVE_FILTER_TINY, false, false, 0);
    const Board b = short_race();
    std::mutex m;
    std::condition_variable cv;
    bool filled = false, cleared = false;
    uint64_t other_after = 0;
    // The other thread fills its own table, signals, then waits until the main thread has cleared
    // before reading its size.
    std::thread other([&] {
        s.evaluate_probs(b, b);
        std::unique_lock<std::mutex> lock(m);
        filled = true;
        cv.notify_all();
        cv.wait(lock, [&] { return cleared; });
        other_after = s.cache_size();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return filled; });
    }
    // The main thread fills and then clears its own table; the other thread's entry must survive.
    s.evaluate_probs(b, b);
    s.clear_cache();
    EXPECT_EQ(s.cache_size(), 0u);
    {
        std::lock_guard<std::mutex> lock(m);
        cleared = true;
    }
    cv.notify_all();
    other.join();
    // One entry remained in the other thread, so clear_cache touched only the caller's table.
    EXPECT_EQ(other_after, 1u);
}

// ---- Evaluation ----

TEST(MultiPlyEval, OnePlyIsTheBaseStrategy) {
    auto base = std::make_shared<NNStrategy>(random_network(8, 196, 5));
    // Plies 1 and 0, with full depth and parallel flags set, must delegate exactly to the base at
    // every entry point.
    MultiPlyStrategy s(base, 1, MOVE_FILTER_TINY, false, true, 0);
    MultiPlyStrategy zero(base, 0, MOVE_FILTER_TINY, true, true, 0);
    const Board b = middle_game();
    const Board pre = start_board();
    for (const MultiPlyStrategy* m : {&s, &zero}) {
        EXPECT_EQ(m->evaluate(b, true), base->evaluate(b, true));
        EXPECT_EQ(m->evaluate(b, false), base->evaluate(b, false));
        EXPECT_EQ(m->evaluate_probs(b, true), base->evaluate_probs(b, true));
        EXPECT_EQ(m->evaluate_probs(b, pre), base->evaluate_probs(b, pre));
        const Boards cands = possible_boards(start_board(), 6, 5);
        EXPECT_EQ(m->best_move_index(cands, pre), base->best_move_index(cands, pre));
        EXPECT_EQ(m->best_move_index(cands, false), base->best_move_index(cands, false));
    }
}

TEST(MultiPlyEval, TwoPlyMatchesPlainExpectimax) {
    const std::vector<std::shared_ptr<Strategy>> bases = {
        pubeval(), std::make_shared<NNStrategy>(random_network(8, 196, 11))};
    for (const auto& base : bases) {
        for (const Board& b : {middle_game(), short_race()}) {
            // Reference: plain 2-ply expectimax with replies ranked at 1 ply, which both roads
            // must match.
            const Probs expected = plain_nply(*base, b, b, 2, false);
            // Own recursion with the base also as filter, and the tree road in full-depth mode; at
            // 2 plies both rank replies at 1 ply.
            MultiPlyStrategy with_filter(base, base, 2, MOVE_FILTER_TINY, false, false, 0);
            MultiPlyStrategy full_depth(base, 2, MOVE_FILTER_TINY, true, false, 0);
            // Cleared so the result is computed, not read from an entry an earlier case left in
            // this thread.
            with_filter.clear_cache();
            expect_probs_near(with_filter.evaluate_probs(b, b), expected, 1e-6f);
            expect_probs_near(full_depth.evaluate_probs(b, true), expected, 1e-6f);
            // evaluate returns the cubeless equity of the same probabilities.
            EXPECT_NEAR(with_filter.evaluate(b, false), equity_of(expected), 1e-5);
        }
    }
}

TEST(MultiPlyEval, ThreePlyFullDepthMatchesPlainExpectimaxAndParallelEqualsSerial) {
    auto base = std::make_shared<NNStrategy>(random_network(6, 196, 3));
    const Board b = short_race();
    // full_depth=true: the reference ranks replies by the 2-ply value below them, as the
    // full-depth strategy does.
    const Probs expected = plain_nply(*base, b, b, 3, true);
    MultiPlyStrategy serial(base, 3, MOVE_FILTER_TINY, true, false, 0);
    MultiPlyStrategy parallel(base, 3, MOVE_FILTER_TINY, true, true, 0);
    serial.clear_cache();
    const Probs s = serial.evaluate_probs(b, b);
    expect_probs_near(s, expected, 1e-6f);
    // The key ignores the parallel flag, so without clearing and disabling, the parallel strategy
    // could simply read serial's entry.
    serial.clear_cache();
    parallel.set_cache_enabled(false);
    // Exact equality: splitting the search over threads must leave the result bit for bit the
    // same.
    EXPECT_EQ(parallel.evaluate_probs(b, b), s);
}

TEST(MultiPlyEval, ThreePlyOwnRecursionParallelEqualsSerial) {
    auto base = pubeval();
    const Board b = middle_game();
    MultiPlyStrategy serial(base, base, 3, MOVE_FILTER_TINY, false, false, 0);
    MultiPlyStrategy parallel(base, base, 3, MOVE_FILTER_TINY, false, true, 0);
    // Disabled so the parallel search computes rather than reading entries serial leaves in this
    // thread.
    parallel.set_cache_enabled(false);
    serial.clear_cache();
    const Probs s = serial.evaluate_probs(b, b);
    expect_probs_near(s, plain_nply(*base, b, b, 3, false), 1e-6f);
    EXPECT_EQ(parallel.evaluate_probs(b, b), s);
    // Many threads searching the same strategy at once.
    std::vector<Probs> got(6);
    // Six concurrent searches of one strategy, each writing its own slot of got.
    multipy_parallel_for(6, 6, [&](int i) { got[size_t(i)] = parallel.evaluate_probs(b, b); });
    for (const Probs& p : got) EXPECT_EQ(p, s);
}

TEST(MultiPlyEval, ReplyPrefilterCutsLongListsOnly) {
    // The recorder is the filter strategy, so it sees every reply list the filter ranks.
    auto recorder = std::make_shared<RecordingStrategy>(pubeval());
    MultiPlyStrategy s(pubeval(), recorder, 2, MOVE_FILTER_TINY, false, false, 0);
    // The pre-filter cuts long reply lists before the filter ranks them.
    s.set_prefilter(pubeval());
    s.set_cache_enabled(false);
    const Board b = middle_game();
    s.evaluate_probs(b, b);
    const Board f = flip(b);
    std::vector<size_t> expected;
    std::vector<bool> was_cut;
    // Expected sizes in ALL_ROLLS order: lists of one are skipped, lists over 20 are cut to 15,
    // the rest pass whole.
    for (const auto& roll : MultiPlyStrategy::ALL_ROLLS) {
        size_t n = possible_boards(f, roll.die1, roll.die2).size();
        if (n > 1) {
            expected.push_back(n > 20 ? 15 : n);
            was_cut.push_back(n > 20);
        }
    }
    // The board must produce at least one cut, or the checks below prove nothing.
    ASSERT_NE(std::count(was_cut.begin(), was_cut.end(), true), 0);
    const auto lists = recorder->lists();
    std::vector<size_t> seen;
    for (const Boards& l : lists) seen.push_back(l.size());
    ASSERT_EQ(seen, expected);
    // A cut keeps the pre-filter's best replies, best first.
    PubEval pub;
    // Within a cut list PubEval scores never rise, so the kept replies are the pre-filter's best,
    // best first.
    for (size_t k = 0; k < lists.size(); ++k) {
        if (!was_cut[k]) continue;
        for (size_t i = 1; i < lists[k].size(); ++i)
            EXPECT_GE(pub.evaluate(lists[k][i - 1], is_race(f)), pub.evaluate(lists[k][i], is_race(f)));
    }

    // A keep count below 1 still leaves every roll one reply.
    MultiPlyStrategy tight(pubeval(), pubeval(), 2, MOVE_FILTER_TINY, false, false, 0);
    tight.set_prefilter(pubeval());
    // Keep counts of 0 still leave one reply per roll; the result stays a probability.
    tight.set_prefilter_params(0, 0);
    tight.set_cache_enabled(false);
    const Probs p = tight.evaluate_probs(b, b);
    EXPECT_GE(p[0], 0.0f);
    EXPECT_LE(p[0], 1.0f);
}

TEST(MultiPlyEval, SingleReplyIsPlayedWithoutRanking) {
    // The opponent is on the bar against a closed board: every roll has one
    // reply (no move), so nothing is ranked.
    Board b{};
    // Six made points block every entry for the opponent's checker on the bar.
    for (int p = 1; p <= 6; ++p) b[p] = 2;
    b[13] = 3;
    b[OPPONENT_BAR] = 1;
    b[20] = -14;
    auto recorder = std::make_shared<RecordingStrategy>(pubeval());
    // Recorder as filter: any ranking would leave a recorded list.
    MultiPlyStrategy s(pubeval(), recorder, 2, MOVE_FILTER_TINY, false, false, 0);
    s.set_cache_enabled(false);
    const Probs p = s.evaluate_probs(b, b);
    // No list was recorded, so single replies skip ranking.
    EXPECT_TRUE(recorder->lists().empty());
    // Every roll leaves the board unchanged with the side that moved to roll.
    PubEval pub;
    // Expected: the flipped board evaluated at one ply from the opponent's side, cleaned there,
    // inverted and cleaned from this side; it is the same for all 21 rolls, so the average equals
    // it.
    const Board f = flip(b);
    Probs q = pub.evaluate_probs(f, f);
    clean_impossible_gammons(f, q);
    Probs leaf = invert(q);
    clean_impossible_gammons(b, leaf);
    expect_probs_near(p, leaf, 1e-6f);
}

// ---- Move selection ----

TEST(MultiPlyMoves, SingleOrNoCandidateNeedsNoEvaluation) {
    auto recorder = std::make_shared<RecordingStrategy>(pubeval());
    MultiPlyStrategy s(recorder, recorder, 3, MOVE_FILTER_TINY, false, false, 0);
    // One candidate or none returns index 0 without evaluating; the empty recorder shows it.
    const Boards one = {middle_game()};
    EXPECT_EQ(s.best_move_index(one, start_board()), 0);
    EXPECT_EQ(s.best_move_index(one, false), 0);
    EXPECT_EQ(s.best_move_index(Boards{}, true), 0);
    CubeInfo cube;
    EXPECT_EQ(s.best_move_index_cubeful(one, start_board(), cube, 0.6f), 0);
    // Sentinels: a single candidate writes 0 for every requested state; an empty list or zero
    // states leave out untouched.
    int out[2] = {7, 7};
    CubeInfo cubes[2];
    s.best_move_index_cubeful_multi(one, start_board(), cubes, 2, 0.6f, out);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    out[0] = 7;
    s.best_move_index_cubeful_multi(Boards{}, start_board(), cubes, 2, 0.6f, out);
    s.best_move_index_cubeful_multi(one, start_board(), cubes, 0, 0.6f, out);
    EXPECT_EQ(out[0], 7);
    EXPECT_TRUE(recorder->lists().empty());
}

TEST(MultiPlyMoves, ScreeningKeepsTheWindowAndTheCount) {
    const Board pre = start_board();
    // The 6-4 candidates from the start position; at least 8 so the third case has room.
    const Boards cands = possible_boards(pre, 6, 4);
    ASSERT_GE(cands.size(), 8u);
    struct Case {
        std::vector<double> scores;  // 1-ply scores of the first candidates; the rest -1
        MoveFilter filter;
        std::vector<int> survivors;
    };
    // Survivors are candidates within the threshold of the best 1-ply score, at most max_moves of
    // them, listed best first. In the third case the best is 0.8 and every score from 0.7 up is
    // within 0.5, so the five highest pass: 0.8, 0.75, 0.74, 0.73, 0.72, indices 1, 3, 6, 7, 4. In
    // the fourth only one may pass.
    const std::vector<Case> cases = {
        // 0.22 is 0.08 behind in double, just beyond the float threshold widened to double.
        {{0.30, 0.25, 0.23, 0.22, 0.10}, {5, 0.08f}, {0, 1, 2}},
        {{0.30, 0.25, 0.23, 0.21, 0.10}, {5, 0.08f}, {0, 1, 2}},
        {{0.1, 0.8, 0.7, 0.75, 0.72, 0.71, 0.74, 0.73}, {5, 0.5f}, {1, 3, 6, 7, 4}},
        {{0.1, 0.2, 0.3}, {1, 0.5f}, {2}},
    };
    auto base = pubeval();
    for (const Case& c : cases) {
        std::map<Board, double> scores;
        for (size_t i = 0; i < cands.size(); ++i) scores[cands[i]] = i < c.scores.size() ? c.scores[i] : -1.0;
        auto screen = std::make_shared<ScriptedScreen>(scores);
        // The screen is the filter strategy; the base searches the survivors at two plies.
        MultiPlyStrategy s(base, screen, 2, c.filter, false, false, 0);
        s.clear_cache();
        const int chosen = s.best_move_index(cands, pre);
        // The survivors are exactly the candidates searched at two plies.
        std::vector<int> searched;
        // A 2-ply entry in this thread's cache marks each candidate the search reached; the clear
        // above makes this exact.
        for (size_t i = 0; i < cands.size(); ++i)
            if (MultiPlyStrategy::get_cache().find(s.cache_key_for(cands[i], 2), cands[i])) searched.push_back(int(i));
        std::vector<int> expected = c.survivors;
        std::sort(expected.begin(), expected.end());
        // A lone survivor is chosen with no 2-ply search.
        if (expected.size() == 1) {
            EXPECT_TRUE(searched.empty());
            EXPECT_EQ(chosen, expected[0]);
            continue;
        }
        EXPECT_EQ(searched, expected);
        // Among survivors the choice has the highest 2-ply equity, the earliest index on ties;
        // evaluate_probs here reads the cached values.
        int best = expected[0];
        for (int i : expected)
            if (equity_of(s.evaluate_probs(cands[size_t(i)], pre)) >
                equity_of(s.evaluate_probs(cands[size_t(best)], pre)))
                best = i;
        EXPECT_EQ(chosen, best);
    }
}

TEST(MultiPlyMoves, ParallelFinalPassChoosesLikeSerial) {
    auto base = pubeval();
    const Board pre = middle_game();
    // 3-1 candidates on the flipped middle game; serial and parallel must pick alike with a
    // pre-move board and with a race flag.
    const Boards cands = possible_boards(flip(pre), 3, 1);
    MultiPlyStrategy serial(base, base, 3, MOVE_FILTER_NORMAL, false, false, 0);
    MultiPlyStrategy parallel(base, base, 3, MOVE_FILTER_NORMAL, false, true, 0);
    const Board mover_pre = flip(pre);
    EXPECT_EQ(parallel.best_move_index(cands, mover_pre), serial.best_move_index(cands, mover_pre));
    EXPECT_EQ(parallel.best_move_index(cands, false), serial.best_move_index(cands, false));
}

// ---- Through the cubeful recursion ----

TEST(MultiPlyEval, DeadCubeRoadGivesCubelessProbabilities) {
    auto base = std::make_shared<NNStrategy>(random_network(8, 196, 21));
    for (const Board& b : {middle_game(), short_race()}) {
        // Built without a filter strategy, so evaluation goes through the cubeful recursion under
        // a dead cube.
        MultiPlyStrategy tree(base, 2, MOVE_FILTER_TINY, false, false, 0);
        tree.clear_cache();
        const Probs p = tree.evaluate_probs(b, b);
        // The recursion picks replies by cubeful equity under a dead cube, so
        // it may differ from the plain cubeless choice only on close calls.
        expect_probs_near(p, plain_nply(*base, b, b, 2, false), 2e-3f);
        EXPECT_EQ(tree.cache_size(), 0u);  // this road keeps no position-cache entries
        Board won{};
        won[OPPONENT_BAR] = 1;
        won[20] = -14;
        EXPECT_EQ(tree.evaluate_probs(won, won), (Probs{1, 1, 1, 0, 0}));
    }
    auto pub = pubeval();
    const Board b = middle_game();
    // At 3 plies parallel must equal serial exactly, and evaluate must equal the cubeless equity
    // of those probabilities.
    MultiPlyStrategy serial(pub, 3, MOVE_FILTER_TINY, false, false, 0);
    MultiPlyStrategy parallel(pub, 3, MOVE_FILTER_TINY, false, true, 0);
    serial.clear_cache();
    const Probs s = serial.evaluate_probs(b, b);
    serial.clear_cache();
    EXPECT_EQ(parallel.evaluate_probs(b, b), s);
    EXPECT_NEAR(parallel.evaluate(b, true), equity_of(s), 1e-12);
}

TEST(MultiPlyMoves, CubefulChoiceMinimisesTheOpponentsCubefulEquity) {
    auto base = std::make_shared<NNStrategy>(random_network(8, 196, 33));
    const Board pre = start_board();
    const Boards cands = possible_boards(pre, 6, 4);
    ASSERT_GE(cands.size(), 5u);
    std::vector<CubeInfo> cubes(3);
    // Three cube states: default, a 2-cube owned by the player, and a match at 3 and 5 away.
    cubes[1].cube_value = 2;
    cubes[1].owner = CubeOwner::PLAYER;
    cubes[2].away1 = 3;
    cubes[2].away2 = 5;
    // A wide filter lets every candidate reach the cubeful pass.
    MultiPlyStrategy s(base, 2, MoveFilter{64, 10.0f}, false, false, 0);
    std::vector<int> got(cubes.size(), -1);
    s.best_move_index_cubeful_multi(cands, pre, cubes.data(), int(cubes.size()), -1.0f, got.data());
    for (size_t k = 0; k < cubes.size(); ++k) {
        // The opponent's view: ownership and away scores swap.
        CubeInfo theirs = cubes[k];
        if (theirs.owner == CubeOwner::PLAYER) theirs.owner = CubeOwner::OPPONENT;
        std::swap(theirs.away1, theirs.away2);
        std::vector<float> opp(cands.size());
        // Each candidate is valued by the opponent's 2-ply cubeful equity, given the mover's
        // pre-move board.
        for (size_t i = 0; i < cands.size(); ++i)
            cubeful_equity_nply_multi(flip(cands[i]), &theirs, 1, *base, 2, &opp[i], MOVE_FILTER_TINY, 1, nullptr,
                                      false, nullptr, false, &pre);
        // Near-ties (here the opponent's cash in the match state) go to the
        // better 1-ply cubeless equity.
        const float low = *std::min_element(opp.begin(), opp.end());
        int expected = -1;
        double best = -1e30;
        for (size_t i = 0; i < cands.size(); ++i) {
            // Candidates within 1e-6 of the lowest opponent equity tie; among them the best 1-ply
            // cubeless equity, first on ties, is expected.
            if (opp[i] > low + 1e-6f) continue;
            Probs q = base->evaluate_probs(cands[i], pre);
            clean_impossible_gammons(cands[i], q);
            if (equity_of(q) > best) {
                best = equity_of(q);
                expected = int(i);
            }
        }
        EXPECT_EQ(got[k], expected) << "state " << k;
        // The single-state entry point must agree with the multi-state one.
        EXPECT_EQ(s.best_move_index_cubeful(cands, pre, cubes[k], -1.0f), got[k]) << "state " << k;
    }
    // At one ply the cubeful choice is exactly the base strategy's.
    MultiPlyStrategy one_ply(base, 1, MOVE_FILTER_TINY, false, false, 0);
    std::vector<int> base_choice(cubes.size()), mine(cubes.size());
    base->best_move_index_cubeful_multi(cands, pre, cubes.data(), 3, 0.6f, base_choice.data());
    one_ply.best_move_index_cubeful_multi(cands, pre, cubes.data(), 3, 0.6f, mine.data());
    EXPECT_EQ(mine, base_choice);
}

TEST(MultiPlyMoves, ThreePlyChoicesInParallelEqualSerial) {
    auto base = pubeval();
    const Board pre = flip(short_race());
    // 2-1 candidates in the short race from the mover's side; at least 3 so there is a choice.
    const Boards cands = possible_boards(pre, 2, 1);
    ASSERT_GE(cands.size(), 3u);
    MultiPlyStrategy serial(base, 3, MOVE_FILTER_NORMAL, false, false, 0);
    MultiPlyStrategy parallel(base, 3, MOVE_FILTER_NORMAL, false, true, 0);
    EXPECT_EQ(parallel.best_move_index(cands, pre), serial.best_move_index(cands, pre));
    CubeInfo cubes[2];
    // The second state has the cube owned by the opponent.
    cubes[1].owner = CubeOwner::OPPONENT;
    int a[2], b[2];
    serial.best_move_index_cubeful_multi(cands, pre, cubes, 2, -1.0f, a);
    parallel.best_move_index_cubeful_multi(cands, pre, cubes, 2, -1.0f, b);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
}

TEST(MultiPlyEval, BearoffPositionsComeFromTheDatabaseAtAnyDepth) {
    auto db = std::make_unique<BearoffDB>();
    // generate fills the database, so bear-off positions get exact answers.
    db->generate();
    // Both sides home; the side that has just moved has borne off five.
    Board b{};
    b[1] = 3; b[2] = 3; b[4] = 2; b[6] = 2;
    b[24] = -4; b[23] = -4; b[21] = -4; b[19] = -3;
    // Guards that the board is in the database before relying on it.
    ASSERT_TRUE(db->is_bearoff(b));
    Probs expected = db->lookup_probs(b, true);
    clean_impossible_gammons(b, expected);
    // No gammon losses, because the side that moved has already borne off.
    EXPECT_EQ(expected[3], 0.0f);
    EXPECT_EQ(expected[4], 0.0f);
    auto base = pubeval();
    for (int plies : {1, 2, 3}) {
        MultiPlyStrategy own(base, base, plies, MOVE_FILTER_TINY, false, false, 0);
        MultiPlyStrategy tree(base, plies, MOVE_FILTER_TINY, false, false, 0);
        // Both roads, at every depth including 1, must return the database value untouched by
        // search.
        own.set_bearoff_db(db.get());
        tree.set_bearoff_db(db.get());
        EXPECT_EQ(own.evaluate_probs(b, b), expected) << plies;
        EXPECT_EQ(tree.evaluate_probs(b, b), expected) << plies;
    }
}

// Any evaluation is a failure: the search was to be refused first.
class NoEvaluationStrategy : public Strategy {
public:
    // Every entry point throws logic_error, so a refusal raised after any evaluation would surface
    // as the wrong exception.
    double evaluate(const Board&, bool) const override { throw std::logic_error("evaluated"); }
    Probs evaluate_probs(const Board&, bool) const override { throw std::logic_error("evaluated"); }
    Probs evaluate_probs(const Board&, const Board&) const override { throw std::logic_error("evaluated"); }
    int batch_evaluate_candidates_equity(const Boards&, const Board&, double*) const override {
        throw std::logic_error("evaluated");
    }
    int batch_evaluate_candidates_equity_probs(const Boards&, const Board&, double*, Probs*) const override {
        throw std::logic_error("evaluated");
    }
    int batch_evaluate_candidates_best_prob(const Boards&, const Board&, double*, Probs*) const override {
        throw std::logic_error("evaluated");
    }
};

TEST(MultiPlyMoves, DepthsThatCannotFinishAreRefusedBeforeAnyEvaluation) {
    auto none = std::make_shared<NoEvaluationStrategy>();
    const Board pre = flip(middle_game());
    const Boards cands = possible_boards(pre, 6, 5);
    ASSERT_GE(cands.size(), 2u);
    CubeInfo cubes[2];
    int out[2];
    for (bool own_recursion : {false, true}) {
        // Own recursion uses the refusing strategy as filter as well; the tree road has none.
        const std::shared_ptr<Strategy> filter = own_recursion ? none : nullptr;
        // Eight plies exceed what the search allows; every public entry point must throw
        // invalid_argument before evaluating.
        const MultiPlyStrategy deep(none, filter, 8, MOVE_FILTER_TINY, false, false, 0);
        EXPECT_THROW(deep.evaluate_probs(cands[0], pre), std::invalid_argument) << own_recursion;
        EXPECT_THROW(deep.evaluate(cands[0], false), std::invalid_argument) << own_recursion;
        EXPECT_THROW(deep.best_move_index(cands, pre), std::invalid_argument) << own_recursion;
        EXPECT_THROW(deep.best_move_index(cands, false), std::invalid_argument) << own_recursion;
        EXPECT_THROW(deep.best_move_index_cubeful_multi(cands, pre, cubes, 1, -1.0f, out), std::invalid_argument);
        // The public steps of the search, which take the depth from their caller.
        EXPECT_THROW(deep.best_move_index_impl(cands, pre), std::invalid_argument);
        EXPECT_THROW(deep.evaluate_probs_nply(cands[0], pre, 8), std::invalid_argument);
        EXPECT_THROW(deep.evaluate_probs_nply_impl(cands[0], pre, 8, false), std::invalid_argument);
        EXPECT_THROW(deep.cubeless_tree_probs(cands[0], pre, 8, 1, false), std::invalid_argument);
        // Seven plies fit one cube state, not two.
        const MultiPlyStrategy seven(none, filter, 7, MOVE_FILTER_TINY, false, false, 0);
        EXPECT_THROW(seven.best_move_index_cubeful_multi(cands, pre, cubes, 2, -1.0f, out), std::invalid_argument);
    }
    // A single candidate needs no search at any depth.
    MultiPlyStrategy deep(none, 8, MOVE_FILTER_TINY, false, false, 0);
    EXPECT_EQ(deep.best_move_index(Boards{cands[0]}, pre), 0);
}

TEST(MultiPlySettings, SearchesSeeOneSnapshotOfSettingsChangedMeanwhile) {
    auto db = std::make_unique<BearoffDB>();
    db->generate();
    // The opponent has one checker left outside its home board.
    Board race{};
    // The bear-off database changes this board's answers, so toggling it shows in results.
    race[2] = 2; race[3] = 2; race[5] = 1;
    race[16] = -1; race[19] = -1; race[21] = -2; race[23] = -1;
    auto base = std::make_shared<NNStrategy>(random_network(6, 196, 3));
    struct Case {
        const char* name;
        Board board;
        std::function<void(MultiPlyStrategy&, bool)> set;
    };
    // Two settings that change results on their board: the pre-filter cut parameters and the
    // bear-off database.
    const std::vector<Case> cases = {
        {"prefilter params", middle_game(),
         [](MultiPlyStrategy& s, bool on) { s.set_prefilter_params(on ? 5 : 20, on ? 1 : 15); }},
        {"bearoff database", race, [&](MultiPlyStrategy& s, bool on) { s.set_bearoff_db(on ? db.get() : nullptr); }},
    };
    for (const Case& c : cases) {
        // Each strategy has a pre-filter and no cache, so every evaluation is computed under the
        // settings it reads.
        auto make = [&](bool on) {
            auto s = std::make_unique<MultiPlyStrategy>(base, base, 3, MOVE_FILTER_TINY, false, false, 0);
            s->set_prefilter(pubeval());
            s->set_cache_enabled(false);
            c.set(*s, on);
            return s;
        };
        const Probs off = make(false)->evaluate_probs(c.board, c.board);
        const Probs on = make(true)->evaluate_probs(c.board, c.board);
        // The setting must matter here, or a mixed result could not be told apart.
        ASSERT_NE(off, on) << c.name;
        auto s = make(false);
        std::atomic<bool> done{false};
        // Toggles the setting as fast as it can while the main thread searches.
        std::thread setter([&] {
            for (bool flag = true; !done.load(); flag = !flag) c.set(*s, flag);
        });
        int mixed = 0;
        for (int i = 0; i < 20; ++i) {
            const Probs p = s->evaluate_probs(c.board, c.board);
            // A result matching neither pure setting would mean one search read a mix of old and
            // new settings.
            mixed += p != off && p != on;
        }
        done.store(true);
        setter.join();
        EXPECT_EQ(mixed, 0) << c.name;
    }
}

namespace {

// Installs a new pre-filter and returns a watch on it: it expires when no
// settings snapshot holds it any more.
std::weak_ptr<Strategy> replace_prefilter(MultiPlyStrategy& s) {
    // The strategy takes the only strong reference; the watch expires once every holder lets go.
    auto prefilter = pubeval();
    std::weak_ptr<Strategy> watch = prefilter;
    s.set_prefilter(std::move(prefilter));
    return watch;
}

}  // namespace

TEST(MultiPlySettings, ReplacedSettingsAreFreedByTheirLastReader) {
    MultiPlyStrategy s(pubeval(), 2, MOVE_FILTER_TINY, false, false, 0);
    // held is the pre-filter current when stuck is taken.
    const std::weak_ptr<Strategy> held = replace_prefilter(s);
    // A search that never leaves, as one in flight when the process forked.
    auto stuck = std::make_unique<MultiPlyStrategy::Snapshot>(s);
    // unread is installed and replaced with no snapshot taking it, so it must be freed at once.
    const std::weak_ptr<Strategy> unread = replace_prefilter(s);
    replace_prefilter(s);
    EXPECT_FALSE(held.expired());
    EXPECT_TRUE(unread.expired());
    // The snapshot still reads the settings of its moment.
    EXPECT_EQ((*stuck)->prefilter, held.lock());
    // Dropping the last snapshot frees the settings it held.
    stuck.reset();
    EXPECT_TRUE(held.expired());
}

// More searches at once than the settings word can count in its own bits.
TEST(MultiPlySettings, SettingsHeldByAnyNumberOfSearchesStayAliveUntilTheLastLeaves) {
    MultiPlyStrategy s(pubeval(), 2, MOVE_FILTER_TINY, false, false, 0);
    const std::weak_ptr<Strategy> held = replace_prefilter(s);
    std::deque<MultiPlyStrategy::Snapshot> searches;
    // All 70,000 snapshots are taken before any replacement, so all hold the same settings; a
    // deque grows without moving its elements.
    for (int i = 0; i < 70'000; ++i) searches.emplace_back(s);
    std::weak_ptr<Strategy> latest;
    for (int i = 0; i < 3; ++i) latest = replace_prefilter(s);
    // The strategy reads the latest replacement while every snapshot still reads held.
    EXPECT_EQ(s.prefilter(), latest.lock());
    const auto reads_held = [&](const MultiPlyStrategy::Snapshot& search) { return search->prefilter == held.lock(); };
    EXPECT_TRUE(std::all_of(searches.begin(), searches.end(), reads_held));
    while (searches.size() > 1) searches.pop_front();
    ASSERT_FALSE(held.expired());
    EXPECT_TRUE(reads_held(searches.front()));
    searches.clear();
    EXPECT_TRUE(held.expired());
}

TEST(MultiPlySettings, SettingsReplacedWhileSearchesOverlapDoNotPileUp) {
    const Board board = middle_game();
    MultiPlyStrategy s(pubeval(), pubeval(), 2, MOVE_FILTER_TINY, false, false, 0);
    std::atomic<bool> searching{true};
    std::atomic<int> searches{0};
    std::vector<std::thread> searchers;
    // Four threads search without pause, each taking snapshots while the main thread replaces the
    // pre-filter.
    for (int t = 0; t < 4; ++t) {
        searchers.emplace_back([&] {
            while (searching.load()) {
                s.evaluate_probs(board, board);
                searches.fetch_add(1);
            }
        });
    }
    // Replaces at least 2000 times and until 200 searches have finished, keeping a watch on each.
    std::vector<std::weak_ptr<Strategy>> replaced;
    while (searches.load() < 200 || replaced.size() < 2000) replaced.push_back(replace_prefilter(s));
    // Counted while searches still run, so replaced settings must be freed as they go, not only
    // when searching stops.
    const size_t alive = size_t(std::count_if(replaced.begin(), replaced.end(), [](const auto& w) { return !w.expired(); }));
    searching.store(false);
    for (std::thread& t : searchers) t.join();
    // At most one snapshot per running search besides the current one.
    EXPECT_LE(alive, 5u);
}

TEST(MultiPlySettings, ForkedChildFreesSettingsThatItsParentsSearchesNeverRead) {
    MultiPlyStrategy s(pubeval(), 2, MOVE_FILTER_TINY, false, false, 0);
    std::mutex m;
    std::condition_variable cv;
    bool holding = false, release = false;
    // This thread holds a snapshot and stays parked, so a search is in flight at the fork.
    std::thread search([&] {
        const MultiPlyStrategy::Snapshot in_flight(s);
        std::unique_lock<std::mutex> lock(m);
        holding = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return holding; });
    }
    // The child has only the forking thread: the parked search does not exist there and never
    // releases its snapshot.
    const pid_t pid = fork();
    if (pid == 0) {
        // first is installed and replaced in the child with no search reading it; exit status 0
        // reports that it was freed.
        const std::weak_ptr<Strategy> first = replace_prefilter(s);
        replace_prefilter(s);
        // _exit leaves the child without running exit handlers or flushing inherited stdio
        // buffers.
        _exit(first.expired() ? 0 : 1);
    }
    {
        // The parent releases the parked thread, then checks the child's exit status.
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    search.join();
    // Asserted only after the join: leaving the test with the thread still joinable would call
    // std::terminate.
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MultiPlySettings, PinnedCopyKeepsItsSettingsAndTheirIdentity) {
    const Board board = middle_game();
    auto base = std::make_shared<NNStrategy>(random_network(6, 196, 3));
    MultiPlyStrategy s(base, base, 2, MOVE_FILTER_TINY, false, false, 0);
    s.set_prefilter(pubeval());
    s.set_cache_enabled(false);
    const Probs before = s.evaluate_probs(board, board);
    const int64_t identity = s.eval_identity();
    // pinned copies the current settings, identity included.
    const std::shared_ptr<MultiPlyStrategy> pinned = s.pinned();
    EXPECT_EQ(pinned->eval_identity(), identity);

    // Changing the original alters its identity and result; the pinned copy keeps both, and its
    // setters throw logic_error.
    s.set_prefilter_params(5, 1);
    EXPECT_NE(s.eval_identity(), identity);
    EXPECT_NE(s.evaluate_probs(board, board), before);
    EXPECT_EQ(pinned->eval_identity(), identity);
    EXPECT_EQ(pinned->evaluate_probs(board, board), before);
    EXPECT_THROW(pinned->set_prefilter_params(20, 15), std::logic_error);

    // A bear-off wrapper around a search is pinned through; other evaluators have nothing to pin.
    BearoffDB db;
    // A no-op deleter lets the wrapper refer to the stack strategy without owning it.
    const BearoffStrategy wrapper(std::shared_ptr<Strategy>(&s, [](Strategy*) {}), &db);
    // Pinning through the wrapper yields a new BearoffStrategy over the same database, whose
    // fallback has the search's identity.
    const auto wrapped_pin = std::dynamic_pointer_cast<BearoffStrategy>(pinned_settings(wrapper));
    ASSERT_TRUE(wrapped_pin);
    EXPECT_EQ(wrapped_pin->db, &db);
    EXPECT_EQ(wrapped_pin->fallback->eval_identity(), s.eval_identity());
    // A plain network strategy has no settings to pin, so pinned_settings returns null.
    EXPECT_EQ(pinned_settings(*base), nullptr);
}

TEST(MultiPlySettings, DatabaseFilledAfterAttachingApplies) {
    // The opponent has one checker left outside its home board.
    Board race{};
    race[2] = 2; race[3] = 2; race[5] = 1;
    race[16] = -1; race[19] = -1; race[21] = -2; race[23] = -1;
    auto base = std::make_shared<NNStrategy>(random_network(6, 196, 3));
    auto filled = std::make_shared<BearoffDB>();
    filled->generate();
    struct Road {
        const char* name;
        std::shared_ptr<Strategy> filter;
    };
    // Both roads: tree (no filter) and own recursion (base as filter).
    for (const Road& road : {Road{"tree", nullptr}, Road{"own recursion", base}}) {
        auto make = [&] { return std::make_unique<MultiPlyStrategy>(base, road.filter, 2, MOVE_FILTER_TINY, false, false, 0); };
        // Reference: a search with the filled database attached from the start.
        auto exact_search = make();
        exact_search->set_bearoff_db(filled.get());
        const Probs exact = exact_search->evaluate_probs(race, race);

        // An empty database is attached, then filled in place; the same strategy must then use its
        // contents and change identity.
        BearoffDB db;
        auto s = make();
        s->set_bearoff_db(&db);
        const Probs plain = s->evaluate_probs(race, race);
        ASSERT_NE(plain, exact) << road.name;
        const int64_t identity = s->eval_identity();
        // Copy-assignment keeps the database's address, so only its contents change.
        db = *filled;
        EXPECT_EQ(s->evaluate_probs(race, race), exact) << road.name;
        EXPECT_NE(s->eval_identity(), identity) << road.name;
    }
    // A wrapper's identity follows its database's contents.
    BearoffDB db;
    // Even a bare wrapper's identity changes when its database's contents change.
    const BearoffStrategy wrapper(base, &db);
    const int64_t identity = wrapper.eval_identity();
    EXPECT_EQ(wrapper.eval_identity(), identity);
    db.generate_gammon_distributions();
    EXPECT_NE(wrapper.eval_identity(), identity);
}

TEST(MultiPlySettings, BaseWhoseAnswersChangeAfterConstructionIsFollowed) {
    Board race{};
    race[2] = 2; race[3] = 2; race[5] = 1;
    race[16] = -1; race[19] = -1; race[21] = -2; race[23] = -1;
    // PubEval with the TESAURO option, wrapped by hand in a BearoffStrategy over an empty
    // database.
    auto pubeval = std::make_shared<PubEval>(PubEval::TESAURO);
    auto filled = std::make_shared<BearoffDB>();
    filled->generate();
    for (const bool own_recursion : {false, true}) {
        for (const int plies : {2, 3}) {
            SCOPED_TRACE(testing::Message() << (own_recursion ? "own recursion" : "tree") << ", " << plies << " plies");
            BearoffDB db;
            auto base = std::make_shared<BearoffStrategy>(pubeval, &db);
            auto make = [&] {
                return std::make_unique<MultiPlyStrategy>(base, own_recursion ? pubeval : nullptr, plies,
                                                          MOVE_FILTER_TINY, false, false, 0);
            };
            // before and identity are taken while the database is still empty.
            auto search = make();
            const Probs before = search->evaluate_probs(race, race);
            const int64_t identity = search->eval_identity();
            // Filled through the same object the base points to, after the search was built.
            db = *filled;
            // A search built after the fill gives the reference the earlier search must now match.
            const Probs exact = make()->evaluate_probs(race, race);
            ASSERT_NE(before, exact);
            EXPECT_EQ(search->evaluate_probs(race, race), exact);
            EXPECT_NE(search->eval_identity(), identity);
        }
    }
}

TEST(MultiPlySettings, SharedDatabaseIsHeldExactlyWhileAttachedOrRead) {
    // The shared_ptr overload: the strategy holds a reference only while attached, or while a
    // snapshot reads it.
    auto db = std::make_shared<BearoffDB>();
    MultiPlyStrategy s(pubeval(), 2, MOVE_FILTER_TINY, false, false, 0);
    const std::shared_ptr<const BearoffDB> none;
    // Many attach and detach cycles must leave no reference behind.
    for (int i = 0; i < 20000; ++i) {
        s.set_bearoff_db(db);
        s.set_bearoff_db(none);
    }
    EXPECT_EQ(db.use_count(), 1);
    // Attaching the same database twice holds one reference: use_count is the test's plus one.
    s.set_bearoff_db(db);
    s.set_bearoff_db(db);
    EXPECT_EQ(db.use_count(), 2);
    // A snapshot keeps the database referenced after detaching, until the snapshot goes.
    auto reading = std::make_unique<MultiPlyStrategy::Snapshot>(s);
    s.set_bearoff_db(none);
    EXPECT_EQ(db.use_count(), 2);
    reading.reset();
    EXPECT_EQ(db.use_count(), 1);
}
