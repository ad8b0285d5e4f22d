#pragma once
// Pieces shared by the two cubeful recursions and their cache: the cube rules
// of a node, finished-game values, the candidate pre-filter and the per-thread
// result cache.

#include <cstdint>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "board.h"
#include "cube.h"
#include "multiply_strategy.h"
#include "probs.h"
#include "strategy.h"

namespace orvane::detail {

// The evaluators of one call, with the settings of any search among them
// pinned, so that every evaluation of the call, on every thread, agrees.
class CallEvaluators {
public:
    CallEvaluators(const Strategy& strategy, const Strategy* filter)
        : strategy_(strategy), filter_pin_(filter ? pinned_settings(*filter) : nullptr),
          filter_(filter_pin_ ? filter_pin_.get() : filter) {}
    const Strategy& strategy() const { return *strategy_; }
    const Strategy* filter() const { return filter_; }

private:
    CallEvaluator strategy_;
    std::shared_ptr<Strategy> filter_pin_;
    const Strategy* filter_;
};

inline bool possible(const CubeInfo& s) { return s.cube_value >= 1; }
inline bool money_state(const CubeInfo& s) { return s.away1 == 0 && s.away2 == 0; }

// Marks an impossible state; the other fields keep their defaults so that the
// state hashes the same wherever it appears.
inline CubeInfo impossible_state() {
    CubeInfo s;
    s.cube_value = -1;
    return s;
}

inline CubeOwner other_owner(CubeOwner owner) {
    if (owner == CubeOwner::PLAYER) return CubeOwner::OPPONENT;
    if (owner == CubeOwner::OPPONENT) return CubeOwner::PLAYER;
    return CubeOwner::CENTERED;
}

// The same cube seen by the other side; impossible states stay as they are.
inline CubeInfo seen_by_other_side(const CubeInfo& s) {
    if (!possible(s)) return s;
    CubeInfo o = s;
    o.owner = other_owner(s.owner);
    std::swap(o.away1, o.away2);
    return o;
}

inline Probs invert(const Probs& p) { return {1.0f - p[0], p[3], p[4], p[1], p[2]}; }

// out[2i]: no-double child of state i; out[2i + 1]: its double/take child.
// With `flip` the children are seen by the other side.
void child_cube_states(const CubeInfo* states, int n, bool no_double, CubeInfo* out, bool flip);

// From 2n child values (seen by the node's side, like `children`) to the n
// node values: the player doubles when that is not worse, the opponent takes
// or passes, whichever is better for it.
void apply_cube_action(float* out, int n, const float* values, const CubeInfo* children);

// Value of a finished game with probabilities `p` under state `s`.
float finished_value(const Probs& p, const CubeInfo& s);

// Turns 2n sums of weighted child values (seen by the side that moved into
// the children) into the values of the node's own side: per unit of cube in
// money play, 1 - MWC in match play. Impossible children get 0.
void sums_to_node_view(const float* sums, const CubeInfo* children, int count, float* out, bool fused);

// Values of a pre-roll `board` from `moved`, the probabilities of flip(board)
// seen by the side that has just moved: Janowski's conversion of every child
// state, then the node's cube action. `probs` receives the player's cleaned
// probabilities when not null.
void leaf_cubeful_values(const Board& board, const CubeInfo* states, int n, bool no_double, const Probs& moved,
                         float* out, Probs* probs);

// Probabilities of a finished game from the view of the side the result is
// for; {0.5, 0, 0, 0, 0} for a value outside -3..3 or 0.
Probs result_probs(int result);

// Keeps the `keep` best candidates by the pre-filter strategy, best first (a
// finished game before everything, ties to the earlier candidate). `kept_index`
// receives their positions in the original list when not null.
void prefilter_candidates(const Boards& candidates, const Strategy& filter, bool race, int keep,
                          std::vector<std::pair<double, int>>& scores, Boards& kept,
                          std::vector<int>* kept_index);

// The decision rule applied to the no-double and double/take values of a
// state (money: per unit of each root's cube; match: MWCs).
CubeDecision cube_decision_from_values(float nd, float dt, const CubeInfo& s);

// Base-10 integer from the start of `text` (0 when it does not start with
// one, clamped to the int range); `fallback` when `text` is null.
int parse_env_int(const char* text, int fallback);

// Calls fn(i) for i in [0, n): on the worker pool with up to `n_threads`
// stripes when `parallel`, else in order. Nothing escapes a pool share; the
// first failure in item order is rethrown on the calling thread.
template <class Fn>
void for_each_roll(int n, bool parallel, int n_threads, const Fn& fn);

// ---- Per-thread cubeful evaluation cache ----

struct CubefulCacheKey {
    uint64_t key;
    uint64_t cube_hash;
};

// `filter_identity` (the pre-filter strategy's evaluation identity, 0 for
// none) and `below_root` (a deep pre-filter cuts this node's own moves only
// below the root) decide which candidates are searched, so they are part of
// the key.
CubefulCacheKey cubeful_cache_key(const Board& board, const CubeInfo* states, int n, int depth, bool no_double,
                                  int64_t identity, int root_pin, bool deep_prefilter, int64_t filter_identity = 0,
                                  bool below_root = false);
bool cubeful_cache_lookup(const CubefulCacheKey& k, const Board& board, int depth, int n, bool no_double,
                          float* values, Probs& probs);
void cubeful_cache_store(const CubefulCacheKey& k, const Board& board, int depth, int n, bool no_double,
                         const float* values, const Probs& probs);

inline constexpr int CUBEFUL_CACHE_MAX_STATES = 16;
inline constexpr int CUBEFUL_MAX_CHILDREN = 128;

}  // namespace orvane::detail

#include "thread_pool.h"

namespace orvane::detail {

template <class Fn>
void for_each_roll(int n, bool parallel, int n_threads, const Fn& fn) {
    if (!parallel || n_threads <= 1 || n <= 1) {
        for (int i = 0; i < n; ++i) fn(i);
        return;
    }
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    get_thread_pool().parallel_for(n, n_threads < n ? n_threads : n, [&](int i) {
        try {
            fn(i);
        } catch (...) {
            errors[static_cast<size_t>(i)] = std::current_exception();
        }
    });
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

}  // namespace orvane::detail
