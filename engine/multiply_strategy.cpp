#include "multiply_strategy.h"

#include <algorithm>
#include <limits>
#include <string>
#include <stdexcept>
#include <thread>
#include <utility>

#include "bearoff.h"
#include "bearoff_strategy.h"
#include "cancellation.h"
#include "cubeful.h"
#include "moves.h"
#include "pubeval.h"
#include "rollout.h"
#include "scratch_lease.h"
#include "thread_pool.h"

namespace orvane {

// The 21 distinct rolls as die1, die2 and weight: each double is one of the 36 ordered outcomes
// and each mixed roll two, so the weights sum to 6 x 1 + 15 x 2 = 36, the divisor of the roll
// average in evaluate_probs_nply_impl.
const std::array<MultiPlyStrategy::DiceRoll, 21> MultiPlyStrategy::ALL_ROLLS = {{
    {1, 1, 1}, {2, 2, 1}, {3, 3, 1}, {4, 4, 1}, {5, 5, 1}, {6, 6, 1},
    {1, 2, 2}, {1, 3, 2}, {1, 4, 2}, {1, 5, 2}, {1, 6, 2},
    {2, 3, 2}, {2, 4, 2}, {2, 5, 2}, {2, 6, 2},
    {3, 4, 2}, {3, 5, 2}, {3, 6, 2},
    {4, 5, 2}, {4, 6, 2},
    {5, 6, 2},
}};

namespace {

// Starting value of the best-so-far scans in move selection, below any equity they compare, so the
// first judged candidate replaces it.
constexpr double NO_SCORE = -1e30;

// A cube that has reached its limit: nobody may double anywhere in the tree,
// so the cubeful recursion's values are the cubeless ones.
const CubeInfo CUBELESS_CUBE = [] {
    CubeInfo c;
    c.cube_value = 1;
    c.owner = CubeOwner::CENTERED;
    c.max_cube_value = 1;
    return c;
}();

// Move filter handed to the cubeful recursion (which does not use it to
// choose moves, but keeps it in its interface).
constexpr MoveFilter SEARCH_TINY_FILTER = MOVE_FILTER_TINY;

// std::thread::hardware_concurrency may report 0 when the count is unknown; the search then counts
// one thread.
int hardware_threads() { return std::max(1, int(std::thread::hardware_concurrency())); }

// Turns probabilities to the other side: the win chance becomes 1 - p0 and the winning pair (p1,
// p2) trades places with the losing pair (p3, p4); e.g. {0.6, 0.2, 0.05, 0.1, 0.01} becomes {0.4,
// 0.1, 0.01, 0.2, 0.05}.
Probs inverted(const Probs& p) { return {1.0f - p[0], p[3], p[4], p[1], p[2]}; }

// Takes the probabilities by value and returns them after clean_impossible_gammons has adjusted
// them for this board.
Probs cleaned(const Board& board, Probs p) {
    clean_impossible_gammons(board, p);
    return p;
}

// 2 x p0 - 1 + p1 + p2 - p3 - p4 in double, from single-precision values.
double nply_equity(const Probs& p) {
    // Example: {0.6, 0.2, 0.05, 0.1, 0.01} gives 1.2 - 1 + 0.2 + 0.05 - 0.1 - 0.01 = 0.34.
    return 2.0 * double(p[0]) - 1.0 + double(p[1]) + double(p[2]) - double(p[3]) - double(p[4]);
}

// Near-tie breaks of the cubeful choice work in single precision.
float screening_cubeless_equity(const Probs& p) { return ((p[1] + p[2]) - 1.0f) + ((2.0f * p[0] - p[3]) - p[4]); }
// The same sum as the screening version, added in another order; in single precision the two may
// round differently, and each tie-break keeps its own order.
float final_cubeless_equity(const Probs& p) { return ((2.0f * p[0] - 1.0f) - p[3]) + ((p[2] + p[1]) - p[4]); }

// The cube as the other side sees it.
CubeInfo opponent_view(CubeInfo c) {
    // Whoever owns the cube from one side is the other owner from the other side; any other owner
    // value becomes centered.
    switch (c.owner) {
        case CubeOwner::PLAYER: c.owner = CubeOwner::OPPONENT; break;
        case CubeOwner::OPPONENT: c.owner = CubeOwner::PLAYER; break;
        default: c.owner = CubeOwner::CENTERED; break;
    }
    // The away counts belong to the sides too, so they swap along with the view.
    std::swap(c.away1, c.away2);
    return c;
}

// Scratch of the roll step; contents never outlive one roll step. Each level
// of recursion on a thread leases its own (ScratchLease).
struct RollScratch {
    // Up-front room for 32 boards in each reply vector; roll_step only clears them, which keeps
    // the capacity for later steps on the same scratch.
    RollScratch() {
        replies.reserve(32);
        cut.reserve(32);
    }
    Boards replies;
    Boards cut;
    std::vector<std::pair<double, int>> scores;
    std::vector<double> equities;
};

}  // namespace

// ---- Construction and settings ----

std::vector<MoveFilterStep> build_filter_chain(int n_plies, const MoveFilter& filter) {
    // Builds the screening steps of move selection: none at one ply, a 1-ply step with the given
    // limits from two plies on, and from four plies a tighter step at n_plies - 1.
    std::vector<MoveFilterStep> chain;
    if (n_plies <= 1) return chain;
    chain.push_back({1, filter.max_moves, filter.threshold});
    if (n_plies >= 4) {
        // Example: max_moves 8 keeps (2 x 8) / 5 = 3 at the second step; max_moves of 7 or fewer
        // keeps 2.
        const int m2 = filter.max_moves <= 7 ? 2 : (2 * filter.max_moves) / 5;
        // Example: threshold 0.16 narrows to 0.04; any threshold up to 0.04, zero included,
        // becomes 0.01.
        const float t2 = filter.threshold > 0.04f ? filter.threshold * 0.25f : 0.01f;
        chain.push_back({n_plies - 1, m2, t2});
    }
    return chain;
}

// The same search with no separate filter strategy (plain_filter_ stays null).
MultiPlyStrategy::MultiPlyStrategy(std::shared_ptr<Strategy> base, int n_plies, MoveFilter filter,
                                   bool full_depth_opponent, bool parallel_evaluate, int parallel_threads)
    : MultiPlyStrategy(std::move(base), nullptr, n_plies, filter, full_depth_opponent, parallel_evaluate,
                       parallel_threads) {}

namespace {

using SettingsNode = MultiPlyStrategy::SettingsNode;

// A published word holds the node's address in its low 48 bits and the count of searches reading
// it through the word in the high 16.
constexpr int NODE_BITS = 48;
constexpr uint64_t NODE_MASK = (uint64_t{1} << NODE_BITS) - 1;
// Adding this to the word counts one more reader without touching the address.
constexpr uint64_t ONE_READER = uint64_t{1} << NODE_BITS;
// A search that finds this many others counted in the word counts itself on
// the node instead, so the word's count never reaches its top bit.
constexpr uint64_t CROWDED = uint64_t{1} << 15;

uint64_t readers_in(uint64_t word) { return word >> NODE_BITS; }

// A word of 0 yields a null node, as after the destructor has emptied the word.
const SettingsNode* node_in(uint64_t word) { return reinterpret_cast<const SettingsNode*>(uintptr_t(word & NODE_MASK)); }

// Drops one hold counted on the node; the last one frees it.
void drop(const SettingsNode* node) {
    // fetch_sub returns the count before subtracting, so 1 means this was the last hold.
    if (node->holds.fetch_sub(1, std::memory_order_acq_rel) == 1) delete node;
}

// A node taken out of the word: its searches now count on the node, which
// stops counting its publication.
void retire(uint64_t word) {
    const SettingsNode* node = node_in(word);
    if (!node) return;
    // The word's readers move onto the node while the node stops counting its publication; e.g.
    // with 3 readers in the word, holds gains 3 - PUBLISHED, and the node is freed right here if
    // that leaves none.
    const int64_t moved = int64_t(word >> NODE_BITS) - SettingsNode::PUBLISHED;
    if (node->holds.fetch_add(moved, std::memory_order_acq_rel) + moved == 0) delete node;
}

}  // namespace

MultiPlyStrategy::MultiPlyStrategy(std::shared_ptr<Strategy> base, std::shared_ptr<Strategy> filter_strategy,
                                   int n_plies, MoveFilter filter, bool full_depth_opponent,
                                   bool parallel_evaluate, int parallel_threads)
    : plain_base_(std::move(base)),
      plain_filter_(std::move(filter_strategy)),
      n_plies_(std::max(1, n_plies)),
      filter_(filter),
      full_depth_opponent_(full_depth_opponent),
      parallel_evaluate_(parallel_evaluate),
      parallel_threads_(parallel_threads) {
    // Every path evaluates through the base, so a missing one fails at construction rather than
    // inside a search.
    if (!plain_base_) throw std::invalid_argument("MultiPlyStrategy needs a base strategy");
    // A step keeping no move or using a negative window would leave nothing to search; they are
    // raised to 1 and 0.
    filter_.max_moves = std::max(1, filter_.max_moves);
    if (filter_.threshold < 0.0f) filter_.threshold = 0.0f;
    filter_chain_ = build_filter_chain(n_plies_, filter_);
    // Set before the first settings are built, since cache_identity_of hashes it.
    base_address_ = uint64_t(reinterpret_cast<uintptr_t>(plain_base_.get()));
    Settings initial;
    initial.base = plain_base_;
    initial.filter_strategy = plain_filter_;
    initial.evaluator_identities = evaluator_identities_of(initial);
    initial.cache_identity = cache_identity_of(initial);
    // The node records the strategy's identity at publication; update_settings refreshes it
    // together with the cache identity.
    initial.eval_identity = Strategy::eval_identity();
    publish(std::make_unique<SettingsNode>(initial));
}

// A pinned copy shares the configuration and reads `held` directly, bypassing the published word;
// the caller has already added the hold this copy gives back in its destructor.
MultiPlyStrategy::MultiPlyStrategy(const MultiPlyStrategy& other, const SettingsNode* held)
    : Strategy(other),
      plain_base_(other.plain_base_),
      plain_filter_(other.plain_filter_),
      base_address_(other.base_address_),
      n_plies_(other.n_plies_),
      filter_(other.filter_),
      filter_chain_(other.filter_chain_),
      full_depth_opponent_(other.full_depth_opponent_),
      parallel_evaluate_(other.parallel_evaluate_),
      parallel_threads_(other.parallel_threads_),
      pinned_(held) {}

// A pinned copy gives back its one hold; the original empties the word and retires the node it
// held, which the searches still counting on it keep alive until they release it.
MultiPlyStrategy::~MultiPlyStrategy() {
    filter_chain_ = {};
    if (pinned_) {
        drop(pinned_);
    } else {
        retire(published_.exchange(0, std::memory_order_acq_rel));
    }
    plain_filter_.reset();
    plain_base_.reset();
}

// Counts a reader in the word and returns the node the word showed at that moment; that count
// keeps the node from being freed.
const SettingsNode* MultiPlyStrategy::acquire() const {
    const uint64_t word = published_.fetch_add(ONE_READER, std::memory_order_acq_rel);
    const SettingsNode* node = node_in(word);
    // readers_in(word) is the count before this search added its own; past CROWDED the new reader
    // re-homes its hold on the node and gives back the one just added to the word, so the 16-bit
    // field stops growing.
    if (readers_in(word) >= CROWDED) {
        // Alive: the word counts this search. One hold moves onto the node.
        node->holds.fetch_add(1, std::memory_order_relaxed);
        release(node);
    }
    return node;
}

// A hold is given back on the word while it shows the node and counts
// anyone, else on the node. Either way the node's holders, counted in both
// places, drop by one: holds counted on the node may be given back on the
// word and the other way round.
void MultiPlyStrategy::release(const SettingsNode* node) const {
    uint64_t word = published_.load(std::memory_order_relaxed);
    // While this search holds the node it cannot be freed, so its address
    // cannot come back as a new node's.
    while (node_in(word) == node && readers_in(word) > 0) {
        // Succeeds only if no publish or other release changed the word in between; on failure
        // compare_exchange_weak reloads `word` and the test runs again.
        if (published_.compare_exchange_weak(word, word - ONE_READER, std::memory_order_acq_rel,
                                             std::memory_order_relaxed))
            return;
    }
    // Otherwise the hold is counted on the node, moved there by retire or by acquire, and is given
    // back there.
    drop(node);
}

void MultiPlyStrategy::publish(std::unique_ptr<SettingsNode> node) const {
    // An address above 48 bits cannot share the word with a reader count, so it is refused; the
    // unique_ptr still owns the node and frees it as the exception leaves.
    if (uint64_t(reinterpret_cast<uintptr_t>(node.get())) & ~NODE_MASK)
        throw std::runtime_error("N-ply search: settings placed beyond the address range it can publish");
    // Ownership passes to the word; the node it replaces is retired rather than freed outright,
    // because searches may still be reading it.
    retire(published_.exchange(uint64_t(reinterpret_cast<uintptr_t>(node.release())), std::memory_order_acq_rel));
}

MultiPlyStrategy::Snapshot::Snapshot(const MultiPlyStrategy& owner) : owner_(owner), counted_(!owner.pinned_) {
    // A pinned owner reads its fixed node without counting, and the destructor then skips release
    // too.
    if (!counted_) {
        node_ = owner.pinned_;
        return;
    }
    // Repeats until the node read is up to date: a stale one is given back, follow_changes
    // publishes fresh settings and the read starts over.
    for (;;) {
        node_ = owner_.acquire();
        if (owner_.up_to_date(node_->settings)) return;
        owner_.release(node_);
        owner_.follow_changes();
    }
}

MultiPlyStrategy::Snapshot::~Snapshot() {
    if (counted_) owner_.release(node_);
}

std::shared_ptr<MultiPlyStrategy> MultiPlyStrategy::pinned() const {
    const Snapshot now(*this);
    const SettingsNode* node = now.node();
    node->holds.fetch_add(1, std::memory_order_relaxed);  // alive: `now` holds it
    // The copy keeps reading this node however the settings change later; the Snapshot's own hold
    // ends with this function and the extra one passes to the copy.
    return std::shared_ptr<MultiPlyStrategy>(new MultiPlyStrategy(*this, node));
}

// Taken from the settings node, so it changes together with the settings it names.
int64_t MultiPlyStrategy::eval_identity() const { return settings()->eval_identity; }

// Everything that decides a node's result besides its board and depth: the
// evaluators (the filter and pre-filter choose the replies), the pre-filter's
// limits and the bear-off database with its contents. The base's address
// separates wrappers of one evaluator; its identity, never reused, keeps a
// strategy built later at a freed address from reading stale entries in tables
// nobody cleared (the pool workers').
uint64_t MultiPlyStrategy::cache_identity_of(const Settings& s) const {
    // Starts from the base's address mixed with its identity; each optional part is folded in only
    // when present.
    uint64_t h = base_address_ ^ (uint64_t(s.evaluator_identities[0]) * 0x9e3779b97f4a7c15ULL);
    // A hash-combine step: it adds a constant and shifted copies of h, so the order of folding
    // matters.
    auto fold = [&h](uint64_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    if (s.filter_strategy) fold(uint64_t(s.filter_strategy->eval_identity()) * 0xbf58476d1ce4e5b9ULL);
    if (s.prefilter) {
        fold(uint64_t(s.prefilter->eval_identity()) * 0x94d049bb133111ebULL);
        // Packs the threshold into the high 32 bits and the keep count into the low 32, so
        // changing either changes the key.
        fold(uint64_t(uint32_t(s.prefilter_threshold)) << 32 | uint32_t(s.prefilter_keep));
    }
    // bearoff_generation is 0 without a database, so then nothing is folded; with one, both the
    // attachment and its contents are hashed.
    if (s.bearoff_generation) {
        fold(s.bearoff_generation * 0xd6e8feb86659fd93ULL);
        fold(s.bearoff_content * 0x9fb21c651e98df25ULL);
    }
    return h;
}

template <class Change>
void MultiPlyStrategy::update_settings(Change&& change) const {
    // A pinned copy reads one node for good, so changing settings there is refused.
    if (pinned_) throw std::logic_error("N-ply search: a pinned copy takes no settings");
    std::lock_guard<ForkSafeLock> lock(setters_mutex_);
    // Copies the current settings and gives the hold back at once; the setters' lock keeps any
    // other setter from publishing in between.
    const SettingsNode* current = acquire();
    Settings next = current->settings;
    release(current);
    // The change reports whether it altered anything; if not, nothing is published and the
    // identities stay as they were.
    if (!change(next)) return;  // nothing changes
    // Recomputed after every change, so a published node carries its evaluators' identities as of
    // publication.
    next.evaluator_identities = evaluator_identities_of(next);
    const uint64_t before = next.cache_identity;
    next.cache_identity = cache_identity_of(next);
    // Renewed before the settings are published, so that nobody sees the new
    // settings under the old identity.
    if (next.cache_identity != before) const_cast<MultiPlyStrategy*>(this)->renew_eval_identity();
    // Taken after any renewal, so the node records the identity in force from now on.
    next.eval_identity = Strategy::eval_identity();
    publish(std::make_unique<SettingsNode>(next));
}

namespace {

// Tells attachments apart, also two of the same database.
std::atomic<uint64_t> next_bearoff_generation{1};

std::shared_ptr<Strategy> with_bearoff(const std::shared_ptr<Strategy>& plain, const BearoffDB* db) {
    // Null evaluators, no database, or an evaluator that already is a BearoffStrategy come back
    // unchanged, so wrappers never nest.
    if (!plain || !db || dynamic_cast<const BearoffStrategy*>(plain.get())) return plain;
    return std::make_shared<BearoffStrategy>(plain, db);
}

}  // namespace

// bearoff_owner stays empty here, so nothing in the settings keeps this database alive.
void MultiPlyStrategy::set_bearoff_db(const BearoffDB* db) { attach_bearoff_db(db, nullptr); }

// The shared pointer is stored as bearoff_owner, so every settings node holding it keeps the
// database alive.
void MultiPlyStrategy::set_bearoff_db(std::shared_ptr<const BearoffDB> db) {
    const BearoffDB* plain = db.get();
    attach_bearoff_db(plain, std::move(db));
}

void MultiPlyStrategy::attach_bearoff_db(const BearoffDB* db, std::shared_ptr<const BearoffDB> owner) {
    update_settings([&](Settings& s) {
        if (s.bearoff_db == db) {
            // The same database again: at most who keeps it alive changes.
            if (!owner) return false;
            s.bearoff_owner = std::move(owner);
            return true;
        }
        // A new or removed database: the wrappers are rebuilt from the unwrapped evaluators, so
        // switching databases never wraps a wrapper.
        s.bearoff_db = db;
        s.bearoff_owner = std::move(owner);
        // Each attachment that reaches here draws a fresh generation, so detaching and reattaching
        // the same database still changes the cache identity; null sets both counters to 0.
        s.bearoff_generation = db ? next_bearoff_generation.fetch_add(1) : 0;
        // Records the contents as of now; up_to_date compares it later to notice a database that
        // changed under the same pointer.
        s.bearoff_content = db ? db->content_generation() : 0;
        s.base = with_bearoff(plain_base_, db);
        s.filter_strategy = with_bearoff(plain_filter_, db);
        return true;
    });
}

std::array<int64_t, 3> MultiPlyStrategy::evaluator_identities_of(const Settings& s) const {
    // Identities of the unwrapped base and filter and of the pre-filter, 0 for an absent one;
    // up_to_date compares them with the values stored at publication.
    return {plain_base_->eval_identity(), plain_filter_ ? plain_filter_->eval_identity() : 0,
            s.prefilter ? s.prefilter->eval_identity() : 0};
}

bool MultiPlyStrategy::up_to_date(const Settings& s) const {
    if (s.bearoff_db && s.bearoff_db->content_generation() != s.bearoff_content) return false;
    return s.evaluator_identities == evaluator_identities_of(s);
}

// Applied to the settings current under the setters' lock, never to what a
// reader saw before taking it: a setter that ran in between stays in force.
void MultiPlyStrategy::follow_changes() const {
    update_settings([this](Settings& s) {
        // Another thread may already have published fresh settings; then nothing is published and
        // the Snapshot's next read sees them.
        if (up_to_date(s)) return false;
        if (s.bearoff_db) s.bearoff_content = s.bearoff_db->content_generation();
        return true;  // the evaluators' identities are taken anew by every update
    });
}

// threshold is the reply count above which roll_step pre-filters, keep how many replies it
// retains; both enter the cache identity.
void MultiPlyStrategy::set_prefilter_params(int threshold, int keep) {
    update_settings([&](Settings& s) {
        if (s.prefilter_threshold == threshold && s.prefilter_keep == keep) return false;
        s.prefilter_threshold = threshold;
        s.prefilter_keep = keep;
        return true;
    });
}

// Compared by pointer: setting the same object again publishes nothing.
void MultiPlyStrategy::set_prefilter(std::shared_ptr<Strategy> prefilter) {
    update_settings([&](Settings& s) {
        if (s.prefilter == prefilter) return false;
        s.prefilter = prefilter;
        return true;
    });
}

// Turns both position caches on or off for later searches; this flag is not part of the cache
// identity.
void MultiPlyStrategy::set_cache_enabled(bool enabled) {
    update_settings([&](Settings& s) {
        if (s.cache_enabled == enabled) return false;
        s.cache_enabled = enabled;
        return true;
    });
}

int MultiPlyStrategy::parallel_thread_count(int plies) const {
    if (!parallel_evaluate_) return 1;
    const int hw = hardware_threads();
    int t = parallel_threads_ > 0 ? std::min(parallel_threads_, hw) : hw;
    // At most four threads per ply below this one; e.g. with 16 hardware threads, 3 plies allow
    // min(16, 8) = 8. A positive parallel_threads_ is first capped by the hardware count.
    if (plies > 1) t = std::min(t, 4 * (plies - 1));
    return t;
}

void MultiPlyStrategy::refuse_unfinishable_depth(int plies) {
    if (plies > MAX_PLIES)
        throw depth_limit_error(MAX_PLIES);
}

// ---- Cubeless evaluation ----

double MultiPlyStrategy::evaluate(const Board& board, bool race) const {
    const auto s = settings();
    // One ply is the base evaluator itself, without the depth check or the n-ply routing.
    if (n_plies_ == 1) return s->base->evaluate(board, race);
    refuse_unfinishable_depth(n_plies_);
    return nply_equity(evaluate_probs_nply(*s, board, board, n_plies_));
}

Probs MultiPlyStrategy::evaluate_probs(const Board& board, bool race) const {
    const auto s = settings();
    if (n_plies_ == 1) return s->base->evaluate_probs(board, race);
    refuse_unfinishable_depth(n_plies_);
    return evaluate_probs_nply(*s, board, board, n_plies_);
}

Probs MultiPlyStrategy::evaluate_probs(const Board& board, const Board& pre_move_board) const {
    const auto s = settings();
    if (n_plies_ == 1) return s->base->evaluate_probs(board, pre_move_board);
    refuse_unfinishable_depth(n_plies_);
    return evaluate_probs_nply(*s, board, pre_move_board, n_plies_);
}

// The public steps take their depth from the caller: it meets the same limit.
Probs MultiPlyStrategy::evaluate_probs_nply(const Board& board, const Board& pre_move_board, int plies) const {
    refuse_unfinishable_depth(plies);
    return evaluate_probs_nply(*settings(), board, pre_move_board, plies);
}

Probs MultiPlyStrategy::evaluate_probs_nply_impl(const Board& board, const Board& pre_move_board, int plies,
                                                 bool parallel) const {
    refuse_unfinishable_depth(plies);
    return evaluate_probs_nply_impl(*settings(), board, pre_move_board, plies, parallel);
}

Probs MultiPlyStrategy::cubeless_tree_probs(const Board& board, const Board& pre_move_board, int plies,
                                            int n_threads, bool deep_prefilter) const {
    refuse_unfinishable_depth(plies);
    return cubeless_tree_probs(*settings(), board, pre_move_board, plies, n_threads, deep_prefilter);
}

uint64_t MultiPlyStrategy::cache_key_for(const Board& board, int plies) const {
    return cache_key_for(*settings(), board, plies);
}

Probs MultiPlyStrategy::evaluate_probs_nply(const Settings& s, const Board& board, const Board& pre_move_board,
                                            int plies) const {
    // Threads are used only when the depth asked for is the strategy's full depth and above two
    // plies.
    const bool spread = parallel_evaluate_ && plies == n_plies_ && plies > 2;
    // A filter strategy or full-depth opponent replies need the roll-by-roll recursion; otherwise
    // the cubeful recursion walks the tree with a cube that cannot move.
    if (s.filter_strategy || full_depth_opponent_)
        return evaluate_probs_nply_impl(s, board, pre_move_board, plies, spread);
    return cubeless_tree_probs(s, board, pre_move_board, plies, spread ? parallel_thread_count(plies) : 1, false);
}

Probs MultiPlyStrategy::cubeless_tree_probs(const Settings& s, const Board& board, const Board& pre_move_board,
                                            int plies, int n_threads, bool deep_prefilter) const {
    // Bear-off positions are read from the database at any depth, ending the branch.
    if (s.bearoff_db && s.bearoff_db->is_bearoff(board))
        return cleaned(board, s.bearoff_db->lookup_probs(board, true));
    if (plies <= 1) return cleaned(board, s.base->evaluate_probs(board, pre_move_board));
    // A finished game needs no search; its probabilities follow from the result alone.
    if (GameResult r = check_game_over(board)) return finished_game_probs(r);
    float unused_equity = 0.0f;
    Probs on_roll{};
    // The recursion evaluates the side to roll, the opponent, so it gets the flipped board; its
    // equity is discarded and only the on-roll probabilities are used.
    cubeful_equity_nply_multi(flip(board), &CUBELESS_CUBE, 1, *s.base, plies, &unused_equity, SEARCH_TINY_FILTER,
                              n_threads, s.prefilter.get(), false, &on_roll, deep_prefilter, &pre_move_board);
    // Turned back to the side that moved into the position, then cleaned for this board.
    return cleaned(board, inverted(on_roll));
}

Probs MultiPlyStrategy::evaluate_probs_nply_impl(const Settings& s, const Board& board, const Board& pre_move_board,
                                                 int plies, bool parallel) const {
    if (s.bearoff_db && s.bearoff_db->is_bearoff(board))
        return cleaned(board, s.bearoff_db->lookup_probs(board, true));
    if (plies <= 1) return cleaned(board, s.base->evaluate_probs(board, pre_move_board));
    if (GameResult r = check_game_over(board)) return finished_game_probs(r);

    PosCache& cache = get_cache();
    uint64_t key = 0;
    // With caching off, key stays 0 and neither cache is consulted or filled.
    if (s.cache_enabled) {
        key = cache_key_for(s, board, plies);
        if (const Probs* hit = cache.find(key, board)) {
            PosCache::global_hits.fetch_add(1, std::memory_order_relaxed);
            return *hit;
        }
    }
    // Counted as a miss whenever the local cache did not answer, caching on or off.
    PosCache::global_misses.fetch_add(1, std::memory_order_relaxed);

    SharedPosCache* shared = s.cache_enabled ? get_shared_cache() : nullptr;
    SharedPosCache::Slot* claim = nullptr;
    if (shared) {
        Probs found;
        // lookup may set claim on a miss; when it does, the result is handed back through complete
        // below rather than insert.
        if (shared->lookup(key, board, found, claim) == SharedPosCache::Lookup::HIT) {
            cache.store(key, board, found);
            return found;
        }
    }

    // The opponent rolls next, so every roll is played on the flipped board.
    const Board f = flip(board);
    std::array<Probs, 21> per_roll;
    auto run_roll = [&](int k) {
        throw_if_cancelled();
        per_roll[size_t(k)] = roll_step(s, f, ALL_ROLLS[size_t(k)], plies, s.prefilter_threshold, s.prefilter_keep);
    };
    const int t = parallel ? parallel_thread_count(plies) : 1;
    if (t >= 2) {
        // Each call writes only its own per_roll entry, so the rolls need no locking between them.
        get_thread_pool().parallel_for(21, t, run_roll);
    } else {
        for (int k = 0; k < 21; ++k) run_roll(k);
    }

    // Weighted average over the 36 outcomes: weight times probability in float, summed in double,
    // then divided by 36; e.g. a win chance of 0.5 after every roll gives 36 x 0.5 / 36 = 0.5.
    std::array<double, 5> sum{};
    for (size_t k = 0; k < 21; ++k) {
        const float w = float(ALL_ROLLS[k].weight);
        for (size_t j = 0; j < 5; ++j) sum[j] += double(w * per_roll[k][j]);
    }
    Probs result;
    for (size_t j = 0; j < 5; ++j) result[j] = float(sum[j] * (1.0 / 36.0));
    clean_impossible_gammons(board, result);

    // Stored in the local cache, then either the claimed shared slot is completed or the result is
    // inserted into the shared cache.
    if (s.cache_enabled) {
        cache.store(key, board, result);
        if (claim) {
            SharedPosCache::complete(claim, result);
        } else if (shared) {
            shared->insert(key, board, result);
        }
    }
    return result;
}

// One roll of the opponent O on the flipped position f; the result is seen by
// the side that moved into the node.
Probs MultiPlyStrategy::roll_step(const Settings& settings, const Board& f, const DiceRoll& roll, int plies,
                                  int threshold, int keep) const {
    const ScratchLease<RollScratch> lease;
    RollScratch& s = *lease;
    s.replies.clear();
    // possible_boards returns the opponent's distinct replies sorted and never an empty list,
    // since a roll with no legal move yields the unchanged board, so index 0 always exists.
    possible_boards(f, roll.die1, roll.die2, s.replies);
    // Points at s.replies throughout; the swap below moves the cut list into that same vector.
    Boards* replies = &s.replies;

    const int n_generated = int(replies->size());
    // Pre-filtering starts only when the roll has more replies than the threshold; e.g. with
    // threshold 10, a roll with 8 replies is left unscored.
    if (settings.prefilter && n_generated > threshold) {
        const bool race = is_race(f);
        s.scores.clear();
        const ReplyScorer score(*settings.prefilter);
        // Each pair holds a reply's score and its index, so sorting the pairs keeps track of which
        // board scored what.
        for (int i = 0; i < n_generated; ++i) s.scores.emplace_back(score((*replies)[size_t(i)], race), i);
        // A keep count below 1 would leave the roll without a reply.
        const int m = std::min(n_generated, std::max(1, keep));
        // Puts the m smallest (score, index) pairs first, ascending; equal scores keep the lower
        // index first.
        std::partial_sort(s.scores.begin(), s.scores.begin() + m, s.scores.end());
        s.cut.clear();
        for (int i = 0; i < m; ++i) s.cut.push_back((*replies)[size_t(s.scores[size_t(i)].second)]);
        std::swap(s.replies, s.cut);
    }

    const int n = int(replies->size());
    // With full-depth opponent replies every reply is searched to plies - 1 and the opponent's
    // pick is the one worst for this side; a single reply or two plies use the cheaper choice
    // below.
    if (n > 1 && full_depth_opponent_ && plies > 2) {
        const Boards& own = *replies;
        std::vector<Probs> probs(static_cast<size_t>(n));
        std::vector<double> equities(static_cast<size_t>(n));
        auto judge = [&](int i) {
            const Board& r = own[size_t(i)];
            if (GameResult g = check_game_over(r)) {
                probs[size_t(i)] = inverted(finished_game_probs(g));
                equities[size_t(i)] = -double(g);
            } else {
                // Each result is turned to the side that moved into the node, so a lower equity
                // means a better reply for the opponent.
                probs[size_t(i)] = inverted(evaluate_probs_nply_impl(settings, r, f, plies - 1, false));
                equities[size_t(i)] = nply_equity(probs[size_t(i)]);
            }
        };
        // Threads are counted at the depth below; each reply's own search runs on one thread.
        const int t = parallel_thread_count(plies - 1);
        if (t > 1) {
            get_thread_pool().parallel_for(n, t, judge);
        } else {
            for (int i = 0; i < n; ++i) judge(i);
        }
        // Strict < keeps the earliest of equally low replies.
        size_t chosen = 0;
        for (size_t i = 1; i < size_t(n); ++i)
            if (equities[i] < equities[chosen]) chosen = i;
        return probs[chosen];
    }

    int chosen = 0;
    if (n > 1) {
        s.equities.resize(size_t(n));
        // The reply is chosen at one ply by the filter strategy, else by the base; equities land
        // in s.equities and the returned index is the pick.
        if (settings.filter_strategy) {
            chosen = settings.filter_strategy->batch_evaluate_candidates_equity(*replies, f, s.equities.data());
        } else if (plies == 2) {
            Probs best{};
            chosen = settings.base->batch_evaluate_candidates_best_prob(*replies, f, nullptr, &best);
            return inverted(cleaned((*replies)[size_t(chosen)], best));
        } else {
            chosen = settings.base->batch_evaluate_candidates_equity(*replies, f, s.equities.data());
        }
    }
    const Board reply = (*replies)[size_t(chosen)];
    if (GameResult g = check_game_over(reply)) return inverted(finished_game_probs(g));
    return inverted(evaluate_probs_nply_impl(settings, reply, f, plies - 1, false));
}

// ---- Move selection ----

double MultiPlyStrategy::candidate_nply_equity(const Settings& s, const Board& candidate,
                                               const Board& pre_move_board, int plies) const {
    // The same routing as evaluate_probs_nply, without threads, and with the cubeful tree's deeper
    // pre-filtering turned on.
    if (s.filter_strategy || full_depth_opponent_)
        return nply_equity(evaluate_probs_nply_impl(s, candidate, pre_move_board, plies, false));
    return nply_equity(cubeless_tree_probs(s, candidate, pre_move_board, plies, 1, true));
}

void MultiPlyStrategy::screen(const Settings& s, const Boards& candidates, const Board& pre_move_board,
                              const MoveFilterStep& step, std::vector<int>& survivors,
                              std::vector<double>& equities) const {
    // The 1-ply step scores every candidate in one batch, survivor or not; deeper steps search
    // only the survivors, at the step's depth.
    if (step.ply == 1) {
        const Strategy& scorer = s.filter_strategy ? *s.filter_strategy : *s.base;
        scorer.batch_evaluate_candidates_equity(candidates, pre_move_board, equities.data());
    } else {
        for (int c : survivors) {
            throw_if_cancelled();
            equities[size_t(c)] = candidate_nply_equity(s, candidates[size_t(c)], pre_move_board, step.ply);
        }
    }
    // Best first, so the cut below walks down from the top.
    std::sort(survivors.begin(), survivors.end(),
              [&](int a, int b) { return equities[size_t(a)] > equities[size_t(b)]; });
    const double best = equities[size_t(survivors[0])];
    const double window = double(step.threshold);
    size_t kept = 0;
    // Keeps survivors while fewer than max_moves are kept and each lies within the window of the
    // best; e.g. equities 0.30, 0.25 and 0.10 with window 0.16 keep two, since 0.30 - 0.10 = 0.20
    // exceeds it.
    while (kept < survivors.size() && int(kept) < step.max_moves &&
           !(best - equities[size_t(survivors[kept])] > window))
        ++kept;
    // At least the best survivor is kept, whatever the limits.
    survivors.resize(std::max<size_t>(kept, 1));
}

int MultiPlyStrategy::best_move_index(const Boards& candidates, const Board& pre_move_board) const {
    return best_move_index_impl(*settings(), candidates, pre_move_board);
}

int MultiPlyStrategy::best_move_index_impl(const Boards& candidates, const Board& pre_move_board) const {
    refuse_unfinishable_depth(n_plies_);
    return best_move_index_impl(*settings(), candidates, pre_move_board);
}

int MultiPlyStrategy::best_move_index_impl(const Settings& s, const Boards& candidates,
                                           const Board& pre_move_board) const {
    const size_t n = candidates.size();
    // Zero or one candidate needs no search; index 0 is returned either way.
    if (n <= 1) return 0;
    if (n_plies_ == 1) return s.base->best_move_index(candidates, pre_move_board);
    refuse_unfinishable_depth(n_plies_);

    std::vector<int> survivors(n);
    for (size_t i = 0; i < n; ++i) survivors[i] = int(i);
    std::vector<double> equities(n, 0.0);
    // Each step narrows the survivors; the loop stops once one is left.
    for (const MoveFilterStep& step : filter_chain_) {
        if (survivors.size() <= 1) break;
        screen(s, candidates, pre_move_board, step, survivors, equities);
    }
    if (survivors.size() == 1) return survivors[0];

    const int m = int(survivors.size());
    // NO_SCORE marks entries not yet judged; judge fills entry j for survivors[j].
    std::vector<double> final_equity(size_t(m), NO_SCORE);
    auto judge = [&](int j) {
        throw_if_cancelled();
        const int c = survivors[size_t(j)];
        final_equity[size_t(j)] = candidate_nply_equity(s, candidates[size_t(c)], pre_move_board, n_plies_);
    };
    // Candidates go to threads only at more than two plies and with at least two workers; w never
    // exceeds the survivor count.
    const int w = std::min(m, parallel_thread_count(n_plies_));
    if (parallel_evaluate_ && n_plies_ > 2 && w >= 2) {
        get_thread_pool().parallel_for(m, w, judge);
    } else {
        for (int j = 0; j < m; ++j) judge(j);
    }
    double best = NO_SCORE;
    int choice = survivors[0];
    // Strict > keeps the earliest of equal scores, and survivors come best-first from the last
    // screening step.
    for (int j = 0; j < m; ++j) {
        if (final_equity[size_t(j)] > best) {
            best = final_equity[size_t(j)];
            choice = survivors[size_t(j)];
        }
    }
    return choice;
}

int MultiPlyStrategy::best_move_index(const Boards& candidates, bool race) const {
    const size_t n = candidates.size();
    if (n < 2) return 0;
    const auto s = settings();
    if (n_plies_ == 1) return s->base->best_move_index(candidates, race);
    refuse_unfinishable_depth(n_plies_);

    // Screening uses evaluate(board, race) with the given filter limits only, not the deeper steps
    // of filter_chain_; each kept candidate is then searched with itself as the pre-move board.
    const Strategy& scorer = s->filter_strategy ? *s->filter_strategy : *s->base;
    std::vector<double> e(n);
    double best = NO_SCORE;
    for (size_t i = 0; i < n; ++i) {
        e[i] = scorer.evaluate(candidates[i], race);
        best = std::max(best, e[i]);
    }
    std::vector<int> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = int(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) { return e[size_t(a)] > e[size_t(b)]; });
    size_t kept = 0;
    while (kept < n && int(kept) < filter_.max_moves && best - e[size_t(order[kept])] <= double(filter_.threshold))
        ++kept;
    // A single candidate inside the window is the choice without any search.
    if (kept <= 1) return order[0];

    double best_nply = NO_SCORE;
    int choice = order[0];
    for (size_t j = 0; j < kept; ++j) {
        throw_if_cancelled();
        const Board& c = candidates[size_t(order[j])];
        const double eq = nply_equity(evaluate_probs_nply(*s, c, c, n_plies_));
        if (eq > best_nply) {
            best_nply = eq;
            choice = order[j];
        }
    }
    return choice;
}

int MultiPlyStrategy::best_move_index_cubeful(const Boards& candidates, const Board& pre_move_board,
                                              const CubeInfo& cube, float cube_x) const {
    int out = 0;
    best_move_index_cubeful_multi(candidates, pre_move_board, &cube, 1, cube_x, &out);
    return out;
}

void MultiPlyStrategy::best_move_index_cubeful_multi(const Boards& candidates, const Board& pre_move_board,
                                                     const CubeInfo* cubes, int n_cubes, float cube_x,
                                                     int* out_indices) const {
    const size_t n = candidates.size();
    // With no candidates or no cube states, out_indices is left untouched.
    if (n == 0 || n_cubes < 1) return;
    auto answer_all = [&](int index) { std::fill(out_indices, out_indices + n_cubes, index); };
    // A single candidate answers every cube state.
    if (n == 1) return answer_all(0);
    const auto settings_now = settings();
    const Settings& s = *settings_now;
    if (n_plies_ == 1)
        return s.base->best_move_index_cubeful_multi(candidates, pre_move_board, cubes, n_cubes, cube_x,
                                                     out_indices);
    refuse_unfinishable_depth(n_plies_);
    // The cubeful recursion's capacity is checked up front for the cube states it will carry, at
    // most CUBEFUL_MAX_STATES, at full depth.
    check_cubeful_capacity(std::min(n_cubes, CUBEFUL_MAX_STATES), n_plies_);

    // 1-ply screening, per cube state, on probabilities computed once.
    const Strategy& screener = s.filter_strategy ? *s.filter_strategy : *s.base;
    std::vector<double> scratch(n);
    std::vector<Probs> probs(n, Probs{});
    // One batch gives each candidate's 1-ply probabilities; the per-state rankings below convert
    // them with cl2cf instead of evaluating again.
    screener.batch_evaluate_candidates_equity_probs(candidates, pre_move_board, scratch.data(), probs.data());
    for (size_t i = 0; i < n; ++i) clean_impossible_gammons(candidates[i], probs[i]);

    // n_plies_ is at least 2 here, so the chain's first entry is the 1-ply step.
    const MoveFilterStep& first = filter_chain_[0];
    std::vector<std::pair<float, int>> ranked(n);
    std::vector<bool> kept(n, false);
    std::vector<int> survivors;
    // Survivors are the union over cube states of each state's top candidates, in the order first
    // kept, so a move strong under any one cube state goes on.
    for (int k = 0; k < n_cubes; ++k) {
        for (size_t i = 0; i < n; ++i) ranked[i] = {cl2cf(probs[i], cubes[k], cube_x), int(i)};
        std::sort(ranked.begin(), ranked.end(), [&](const auto& a, const auto& b) {
            // Equal cubeful equities fall back to the cubeless 1-ply equity, best first.
            if (a.first != b.first) return a.first > b.first;
            return screening_cubeless_equity(probs[size_t(a.second)]) >
                   screening_cubeless_equity(probs[size_t(b.second)]);
        });
        const float top = ranked[0].first;
        // Takes at most max_moves from the top of this state's ranking, stopping at the first one
        // more than the threshold below the best.
        for (size_t j = 0; j < n && int(j) < first.max_moves; ++j) {
            if (top - ranked[j].first > first.threshold) break;
            const int c = ranked[j].second;
            if (!kept[size_t(c)]) {
                kept[size_t(c)] = true;
                survivors.push_back(c);
            }
        }
    }
    if (survivors.size() == 1) return answer_all(survivors[0]);

    std::vector<double> equities(n, 0.0);
    for (size_t k = 1; k < filter_chain_.size(); ++k) {
        if (survivors.size() <= 1) break;
        screen(s, candidates, pre_move_board, filter_chain_[k], survivors, equities);
    }
    if (survivors.size() == 1) return answer_all(survivors[0]);

    // Final pass: the opponent's cubeful equity after each survivor, for every state.
    std::vector<CubeInfo> seen_by_opponent(static_cast<size_t>(n_cubes));
    // The recursion is run from the side to roll after each candidate, so it gets the cube states
    // as that side sees them.
    for (int k = 0; k < n_cubes; ++k) seen_by_opponent[size_t(k)] = opponent_view(cubes[k]);
    const int m = int(survivors.size());
    std::vector<std::vector<float>> opp(size_t(m), std::vector<float>(size_t(n_cubes), 0.0f));
    auto judge = [&](int j) {
        throw_if_cancelled();
        const Board f = flip(candidates[size_t(survivors[size_t(j)])]);
        // Writes the opponent's cubeful equity for every cube state into this survivor's own row;
        // each search is single-threaded and threads spread over survivors.
        cubeful_equity_nply_multi(f, seen_by_opponent.data(), n_cubes, *s.base, n_plies_, opp[size_t(j)].data(),
                                  SEARCH_TINY_FILTER, 1, s.prefilter.get(), false, nullptr, true, &pre_move_board);
    };
    const int w = std::min(parallel_thread_count(n_plies_), m);
    if (parallel_evaluate_ && n_plies_ > 2 && w > 1) {
        multipy_parallel_for(m, w, judge);
    } else {
        for (int j = 0; j < m; ++j) judge(j);
    }

    // Near-ties go to the better 1-ply cubeless equity by the base strategy.
    std::vector<float> tie_break(size_t(m), 0.0f);
    std::vector<bool> tie_known(size_t(m), false);
    // Computed lazily and shared by all cube states, so a survivor's tie-break equity is evaluated
    // at most once.
    auto tie_equity = [&](int j) {
        if (!tie_known[size_t(j)]) {
            const Board& c = candidates[size_t(survivors[size_t(j)])];
            GameResult r = check_game_over(c);
            Probs p = r != 0 ? finished_game_probs(r) : cleaned(c, s.base->evaluate_probs(c, pre_move_board));
            tie_break[size_t(j)] = final_cubeless_equity(p);
            tie_known[size_t(j)] = true;
        }
        return tie_break[size_t(j)];
    };
    // Per cube state, the chosen move leaves the opponent the lowest cubeful equity.
    for (int k = 0; k < n_cubes; ++k) {
        float low = std::numeric_limits<float>::infinity();
        int low_j = 0;
        for (int j = 0; j < m; ++j) {
            if (opp[size_t(j)][size_t(k)] < low) {
                low = opp[size_t(j)][size_t(k)];
                low_j = j;
            }
        }
        // Survivors within 1e-6 of that minimum count as tied; e.g. opponent equities -0.2500000
        // and -0.2499995 tie, and the one with the higher 1-ply cubeless equity wins.
        const float limit = low + 1e-6f;
        int near = 0;
        for (int j = 0; j < m; ++j) near += opp[size_t(j)][size_t(k)] <= limit;
        if (near > 1) {
            float best = -1e30f;
            for (int j = 0; j < m; ++j) {
                if (opp[size_t(j)][size_t(k)] > limit) continue;
                const float e = tie_equity(j);
                if (e > best) {
                    best = e;
                    low_j = j;
                }
            }
        }
        out_indices[k] = survivors[size_t(low_j)];
    }
}

// Returns a copy that keeps the evaluator's present settings, or null for an evaluator of any
// other kind.
std::shared_ptr<Strategy> pinned_settings(const Strategy& evaluator) {
    if (const auto* search = dynamic_cast<const MultiPlyStrategy*>(&evaluator)) return search->pinned();
    if (const auto* rollout = dynamic_cast<const RolloutStrategy*>(&evaluator)) return rollout->pinned();
    // A bear-off wrapper is pinned by pinning its fallback and wrapping that over the same
    // database; without a fallback that can be pinned, the result is null.
    if (const auto* wrapper = dynamic_cast<const BearoffStrategy*>(&evaluator)) {
        if (std::shared_ptr<Strategy> fallback = wrapper->fallback ? pinned_settings(*wrapper->fallback) : nullptr)
            return std::make_shared<BearoffStrategy>(std::move(fallback), wrapper->db);
    }
    return nullptr;
}

}  // namespace orvane
