// Cube decision that records how every roll and reply plays out. The top two
// plies are played here, one cubeless 1-ply move per roll, and everything
// below them goes to a recursion of its own with a cache that lives for one
// call and profiling counters.

#include <algorithm>
#include <atomic>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>

#include "cube.h"
#include "cubeful.h"
#include "cubeful_detail.h"
#include "gameplan_strategy.h"
#include "match_equity.h"
#include "moves.h"
#include "multiply_strategy.h"

namespace orvane {

namespace {

using namespace detail;

// The per-state arrays below (cache values, child states, sums) are sized by these two bounds, so
// no node may carry more cube states than they allow.
constexpr int MAX_STATES = CUBEFUL_MAX_STATES;
constexpr int MAX_CHILDREN = CUBEFUL_MAX_CHILDREN;
// The distinct dice rolls. Their weights are summed against 36, so doubles must weigh 1 and
// non-doubles 2.
constexpr int N_ROLLS = 21;
// Candidate lists longer than 16 are cut to the filter strategy's best 15 before the move is
// chosen; shorter lists are judged whole.
constexpr int PREFILTER_ABOVE = 16;
constexpr int PREFILTER_KEEP = 15;
// Deeper requests throw before any work is done.
constexpr int MAX_DETAIL_PLIES = 6;

// Each call takes a new generation; entries of other generations are invisible.
std::atomic<uint64_t> recursive_cache_generation{1};

// Counted from every thread: each counter on a cache line of its own, so that
// bumping one does not evict the others from the other threads' caches.
alignas(64) std::atomic<int64_t> leaf_count{0};
// Counts only nodes that are expanded through inner_node. Every node counted here is also counted
// in leaf_count.
alignas(64) std::atomic<int64_t> internal_count{0};
alignas(64) std::atomic<int64_t> cache_hit_count{0};
// Rises by 21 per expanded inner node. Moves generated in player_roll and replies are not counted.
alignas(64) std::atomic<int64_t> move_gen_count{0};
alignas(64) std::atomic<int64_t> total_candidates{0};

// Read-only context that every node of one call shares. A non-null game_plan_strategy switches the
// cubeless choice to its batched scorer. A null filter_strategy turns off the pre-filter.
struct DetailsCtx {
    const Strategy& strategy;
    const GamePlanStrategy* game_plan_strategy;
    const Strategy* filter_strategy;
    // The generation is the only thing that separates entries of different calls that run on the
    // same thread.
    uint64_t generation;  // the call's own, so concurrent calls never share entries
};

// ---- Per-thread cache of one call ----

struct RecursiveCacheEntry {
    // The key is the board, the number of states and the plies left. Generation and the valid flag
    // decide whether the slot counts at all.
    Board board;
    int32_t n_plies;
    int32_t n;
    // Value-initialisation of the table leaves this false in every slot, so a new table starts
    // empty.
    bool valid;
    // True only when probs holds the node's probabilities. A lookup that asks for probs misses
    // without them.
    bool has_probs;
    uint64_t generation;
    // Only the first n values are written and read.
    float values[MAX_STATES];
    Probs probs;
};

constexpr size_t CACHE_SIZE = 8192;
// A key may sit in any of the 4 consecutive slots starting at its home, wrapping past the end.
constexpr int PROBE = 4;

// Each thread gets its own table, allocated on its first use and kept until the thread exits. This
// is why concurrent searches need no locking here.
RecursiveCacheEntry* recursive_cache() {
    thread_local std::unique_ptr<RecursiveCacheEntry[]> entries;
    if (!entries) entries.reset(new RecursiveCacheEntry[CACHE_SIZE]());
    return entries.get();
}

size_t recursive_home(const Board& board, int n, int n_plies) {
    // Mixes n and n_plies first, so the same board at another depth or state count usually lands
    // in another home slot.
    uint64_t h = static_cast<uint64_t>(int64_t{n}) * 0x517cc1b727220a95ULL ^
                 static_cast<uint64_t>(int64_t{n_plies}) * 0x9e3779b97f4a7c15ULL;
    for (int i = 0; i < 26; ++i) {
        // Negative checker counts are reinterpreted as unsigned so that their sign still changes
        // the hash. All 26 board entries take part.
        const uint64_t v = static_cast<uint32_t>(board[static_cast<size_t>(i)]);
        h = std::rotl(h ^ v * (0x9e3779b97f4a7c15ULL + 7ULL * static_cast<uint64_t>(i)), 7);
    }
    return static_cast<size_t>(h % CACHE_SIZE);
}

bool same_key(const RecursiveCacheEntry& e, const Board& board, int n, int n_plies) {
    return e.n_plies == n_plies && e.n == n && e.board == board;
}

// Scans the probe window and stops at the first live entry of this generation with the same key.
// Any other slot is skipped.
bool recursive_cache_lookup(const Board& board, int n, int n_plies, uint64_t generation, float* out,
                            Probs* probs) {
    const RecursiveCacheEntry* t = recursive_cache();
    const size_t home = recursive_home(board, n, n_plies);
    for (int j = 0; j < PROBE; ++j) {
        const RecursiveCacheEntry& e = t[(home + static_cast<size_t>(j)) % CACHE_SIZE];
        if (!e.valid || e.generation != generation || !same_key(e, board, n, n_plies)) continue;
        // When the matching entry lacks probabilities, this reports a miss instead of looking
        // further. The caller then recomputes the node and stores it with probs.
        if (probs && !e.has_probs) return false;
        std::copy(e.values, e.values + n, out);
        if (probs) *probs = e.probs;
        return true;
    }
    return false;
}

// Picks the first probe slot that is empty, belongs to an older generation, or already holds this
// key. If all four hold other live keys of this generation, the home slot is overwritten.
void recursive_cache_store(const Board& board, int n, int n_plies, uint64_t generation, const float* values,
                           const Probs* probs) {
    RecursiveCacheEntry* t = recursive_cache();
    const size_t home = recursive_home(board, n, n_plies);
    RecursiveCacheEntry* slot = &t[home];
    for (int j = 0; j < PROBE; ++j) {
        RecursiveCacheEntry& e = t[(home + static_cast<size_t>(j)) % CACHE_SIZE];
        if (!e.valid || e.generation != generation || same_key(e, board, n, n_plies)) {
            slot = &e;
            break;
        }
    }
    // When the same key is re-stored without probs, the old probabilities stay valid. Example: the
    // key is first stored with probs, then stored again with probs null: has_probs stays true and
    // the probs field is left untouched.
    const bool kept_probs =
        slot->valid && slot->generation == generation && slot->has_probs && same_key(*slot, board, n, n_plies);
    slot->board = board;
    slot->n_plies = n_plies;
    slot->n = n;
    slot->valid = true;
    slot->generation = generation;
    std::copy(values, values + n, slot->values);
    if (probs) {
        slot->probs = *probs;
        slot->has_probs = true;
    } else {
        slot->has_probs = kept_probs;
    }
}

// ---- Move choice ----

struct ChoiceScratch {
    // Reused buffers for the pre-filter. kept holds the surviving boards, and kept_index maps each
    // survivor back to its place in the full candidate list.
    std::vector<std::pair<double, int>> scores;
    Boards kept;
    std::vector<int> kept_index;
};

ChoiceScratch& roll_choice_scratch() {
    thread_local ChoiceScratch s;
    return s;
}

ChoiceScratch& select_choice_scratch() {
    thread_local ChoiceScratch s;
    return s;
}

// Three thread-local lists, one per BoardList role, so the player's, the reply's and the
// recursion's candidates never share storage. The recursion reuses ROLL_CANDIDATES at every depth,
// so a chosen board must be copied out before recursing.
Boards& thread_boards(int which) {
    struct Lists {
        Boards lists[3];
        Lists() {
            for (Boards& b : lists) b.reserve(32);
        }
    };
    thread_local Lists lists;
    return lists.lists[which];
}

enum BoardList { ROLL_CANDIDATES = 0, PLAYER_MOVES = 1, OPPONENT_REPLIES = 2 };

// A finished position scores its result outright; any other position gets the strategy's
// evaluation with the race flag.
Probs mover_probs(const Strategy& strategy, const Board& c) {
    const GameResult r = check_game_over(c);
    return r != 0 ? result_probs(r) : strategy.evaluate_probs(c, is_race(c));
}

// The first candidate with the highest cubeless equity (a finished game
// scores its result), or the game-plan strategy's batched choice.
int cubeless_choice(const Boards& list, const Board& board, const DetailsCtx& ctx) {
    // The batched game-plan path replaces the loop below entirely.
    if (ctx.game_plan_strategy)
        return ctx.game_plan_strategy->batch_evaluate_candidates_best_prob(list, board, nullptr, nullptr);
    float best = -1e30f;
    int index = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const GameResult r = check_game_over(list[i]);
        float score;
        if (r != 0) {
            // The integer result itself is the score, so a finished game outranks any evaluated
            // equity below ±1.
            score = static_cast<float>(r);
        } else {
            const Probs p = ctx.strategy.evaluate_probs(list[i], is_race(list[i]));
            // Cubeless equity from the five probabilities. Example: p = {0.6, 0.1, 0, 0.05, 0}
            // gives (0.1 − 1) + (1.2 − 0.05) = 0.25.
            score = ((p[1] + p[2]) - 1.0f) + (((2.0f * p[0]) - p[3]) - p[4]);
        }
        // A strict comparison keeps the earliest of equal scores.
        if (score > best) {
            best = score;
            index = static_cast<int>(i);
        }
    }
    return index;
}

// Converts each candidate's probabilities to a cubeful value for one cube state. The efficiency is
// taken from the race flag and both pip counts; the highest value wins, and ties go to the first.
int cubeful_choice(const Boards& list, const CubeInfo& state, const Strategy& strategy) {
    float best = -INFINITY;
    int index = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        const Probs q = mover_probs(strategy, list[i]);
        const auto [pips1, pips2] = pip_counts(list[i]);
        const float value = cl2cf(q, state, cube_efficiency(q, is_race(list[i]), pips1, pips2));
        if (value > best) {
            best = value;
            index = static_cast<int>(i);
        }
    }
    return index;
}

// Index into `candidates` (two or more) of the move to play. Long lists are
// cut to the pre-filter's 15 best first.
int choose(const Boards& candidates, const Board& board, const CubeInfo* states, int n, const DetailsCtx& ctx,
           ChoiceScratch& sc, bool cubeful) {
    const Boards* list = &candidates;
    // The cut happens only with a filter strategy and more than 16 candidates. For example, 20
    // candidates become 15 and 12 stay 12.
    const bool cut = ctx.filter_strategy && static_cast<int>(candidates.size()) > PREFILTER_ABOVE;
    if (cut) {
        prefilter_candidates(candidates, *ctx.filter_strategy, is_race(board), PREFILTER_KEEP, sc.scores, sc.kept,
                             &sc.kept_index);
        list = &sc.kept;
    }
    // The cubeful choice needs the caller to ask for it and a first state that is possible. It
    // judges by states[0] alone; otherwise the cubeless choice is used.
    const int i = cubeful && n >= 1 && possible(states[0]) ? cubeful_choice(*list, states[0], ctx.strategy)
                                                           : cubeless_choice(*list, board, ctx);
    // Translates an index into the kept list back to the caller's full list.
    return cut ? sc.kept_index[static_cast<size_t>(i)] : i;
}

// Returns −1 when the roll has no legal move, 0 for a forced move, and otherwise a cubeless pick.
// The caller reads the board from candidates.
int select_move_1ply(const Board& board, int die1, int die2, const DetailsCtx& ctx, Boards& candidates) {
    candidates.clear();
    candidates.reserve(32);
    possible_boards(board, die1, die2, candidates);
    if (candidates.empty()) return -1;
    if (candidates.size() == 1) return 0;
    return choose(candidates, board, nullptr, 0, ctx, select_choice_scratch(), false);
}

// Value for the side to roll after a move that ended the game with `result`
// (seen by the mover).
float terminal_value(int result, const CubeInfo& state) {
    // The result is inverted because the side to roll sees the finished game from the loser's or
    // winner's other side.
    return finished_value(invert(result_probs(result)), state);
}

// ---- The recursion ----

void cubeful_recursive_multi(const Board& board, const CubeInfo* states, int n, const DetailsCtx& ctx, int n_plies,
                             float* out, Probs* probs);

// Expands one node over all 21 rolls. Each roll plays one chosen move, recurses one ply less on
// the flipped position, and adds the roll-weighted child values. The sums are then turned into
// this node's view, and the cube action decides each of the n outputs.
void inner_node(const Board& board, const CubeInfo* states, int n, const DetailsCtx& ctx, int n_plies, float* out,
                Probs* probs) {
    // Each input state gets two child states, so the child arrays hold twice n.
    const int m = 2 * n;
    CubeInfo children[MAX_CHILDREN];
    child_cube_states(states, n, false, children, true);

    float sums[MAX_CHILDREN] = {};
    Probs psum{};
    float values[MAX_CHILDREN];
    Probs child_probs{};
    int64_t generated = 0;  // candidates of the node, counted once it is done
    for (const auto& roll : MultiPlyStrategy::ALL_ROLLS) {
        Boards& candidates = thread_boards(ROLL_CANDIDATES);
        candidates.clear();
        possible_boards(board, roll.die1, roll.die2, candidates);
        generated += static_cast<int64_t>(candidates.size());

        Board next;
        GameResult r = 0;
        // With no legal move, the same position passes to the opponent unchanged.
        if (candidates.empty()) {
            next = flip(board);
        } else {
            const size_t k = candidates.size() == 1
                                 ? 0
                                 : static_cast<size_t>(choose(candidates, board, states, n, ctx,
                                                              roll_choice_scratch(), true));
            r = check_game_over(candidates[k]);
            next = flip(candidates[k]);  // copied before the recursion reuses the list
        }
        if (r != 0) {
            child_probs = invert(result_probs(r));
            // A finished child needs no recursion. Its values come straight from the result for
            // each child state.
            for (int j = 0; j < m; ++j) values[j] = terminal_value(r, children[j]);
        } else {
            cubeful_recursive_multi(next, children, m, ctx, n_plies - 1, values, probs ? &child_probs : nullptr);
        }
        const float w = static_cast<float>(roll.weight);
        for (int j = 0; j < m; ++j) sums[j] += w * values[j];
        if (probs)
            for (int i = 0; i < 5; ++i) psum[i] += w * child_probs[i];
    }

    move_gen_count.fetch_add(N_ROLLS, std::memory_order_relaxed);
    total_candidates.fetch_add(generated, std::memory_order_relaxed);

    float node_values[MAX_CHILDREN];
    sums_to_node_view(sums, children, m, node_values, true);
    if (probs)
        *probs = {1.0f - psum[0] / 36.0f, psum[3] / 36.0f, psum[4] / 36.0f, psum[1] / 36.0f, psum[2] / 36.0f};
    // The children are turned back to the opponent's side so apply_cube_action reads them that
    // way.
    for (int j = 0; j < m; ++j) children[j] = seen_by_other_side(children[j]);
    apply_cube_action(out, n, node_values, children);
}

void cubeful_recursive_multi(const Board& board, const CubeInfo* states, int n, const DetailsCtx& ctx, int n_plies,
                             float* out, Probs* probs) {
    // Zero-state calls skip the lookup, since they have no values to return.
    if (n >= 1 && recursive_cache_lookup(board, n, n_plies, ctx.generation, out, probs)) {
        cache_hit_count.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const GameResult r = check_game_over(board);
    if (r != 0) {
        const Probs p = result_probs(r);
        // A finished board needs no evaluation. Each state's value comes from the result alone,
        // and is cached at once.
        for (int i = 0; i < n; ++i) out[i] = finished_value(p, states[i]);
        if (probs) *probs = p;
        if (n >= 1) recursive_cache_store(board, n, n_plies, ctx.generation, out, &p);
        return;
    }

    // Counts every node that is not cached and not finished, including the ones expanded below.
    leaf_count.fetch_add(1, std::memory_order_relaxed);
    // Nodes with one ply or fewer left are evaluated statically; the rest are expanded.
    if (n_plies <= 1) {
        const Probs moved = ctx.strategy.evaluate_probs(flip(board), is_race(board));
        leaf_cubeful_values(board, states, n, false, moved, out, probs);
    } else {
        internal_count.fetch_add(1, std::memory_order_relaxed);
        inner_node(board, states, n, ctx, n_plies, out, probs);
    }
    recursive_cache_store(board, n, n_plies, ctx.generation, out, probs);
}

// ---- The top two plies ----

struct RootBranch {
    // Child indices of the opponent's no-double and double states in one root branch, and the cube
    // value in play for each.
    int nd_index;
    int dt_index;
    int nd_cube;
    int dt_cube;
};

// Decides the opponent's cube action in one branch and fills the reply
// equities. `children` are seen by the opponent; `reply_values` by the player.
void fill_opponent_rolls(PlayerRollDetail& detail, const float (*reply_values)[8], const float* branch_values,
                         const CubeInfo* children, const RootBranch& b, int base_cube, int away1, int away2,
                         bool is_crawford, bool money) {
    const CubeInfo& ndc = children[b.nd_index];
    bool doubles = false;
    bool passes = false;
    // The opponent can double only when the double state of this branch is possible; otherwise it
    // plays on without doubling.
    if (possible(children[b.dt_index])) {
        const float N = branch_values[b.nd_index];
        const float D = branch_values[b.dt_index];
        // Money with a beaver available and a negative doubled value: the opponent doubles when N
        // ≤ 4D and N ≤ 1.
        if (money && ndc.beaver && 2.0f * D < 0.0f) {
            doubles = N <= 4.0f * D && N <= 1.0f;
        } else if (money) {
            // Money: the opponent doubles unless N exceeds 1 or 2D, and a double is passed when D
            // > 0.5. Example: N = 0.4, D = 0.3 gives a double that is taken.
            doubles = !(N > 1.0f || N > 2.0f * D);
            passes = doubles && D > 0.5f;
        } else {
            const float P = dp_mwc(ndc.away1, ndc.away2, ndc.cube_value, ndc.is_crawford);
            // Match play compares against the drop value P from dp_mwc. The opponent doubles
            // unless D or P is below N, and the double is passed when D > P.
            doubles = !(D < N || P < N);
            passes = doubles && D > P;
        }
    }
    // After a pass no reply is played, so the per-roll list is emptied.
    if (passes) {
        detail.opponent_dp = true;
        detail.opponent_rolls.clear();
        return;
    }
    const int index = doubles ? b.dt_index : b.nd_index;
    const int cube = doubles ? b.dt_cube : b.nd_cube;
    // In money play, reply values are scaled by the cube in play against the base cube. Example:
    // base 1 with the redoubled cube 4 gives ratio 4.
    const float ratio = static_cast<float>(cube) / static_cast<float>(base_cube);
    for (size_t j = 0; j < detail.opponent_rolls.size(); ++j) {
        const float v = reply_values[j][index];
        detail.opponent_rolls[j].cubeful_equity =
            money ? ratio * v : mwc2eq(v, away1, away2, cube, is_crawford);
    }
}

// Holds one call's root data and outputs. player_roll(a) writes only nd[a], dt[a] and slots[a],
// and its board lists are thread-local, so rolls can run on separate threads.
struct DetailsSearch {
    const Board& board;
    const CubeInfo& cube;
    const DetailsCtx& ctx;
    int n_plies;  // 2 or 3..6
    bool money;
    // Index 0 is the cube left alone and index 2 the cube turned to twice its value. Indices 1 and
    // 3 are impossible states.
    CubeInfo root[4];  // seen by the opponent
    TwoPlyDetails& details;
    // Per-roll weighted values for the four root states, summed after all rolls finish.
    float (*slots)[4];

    void entry_equities(PlayerRollDetail& nd, PlayerRollDetail& dt, const float* out) const {
        const int c = cube.cube_value;
        if (money) {
            // out is seen by the opponent, so it is negated. The doubled branch is also scaled by
            // 2.
            nd.cubeful_equity = -out[0];
            dt.cubeful_equity = -2.0f * out[2];
        } else {
            // Match values are complemented to the player's side, then converted to equity at the
            // cube in play, c or 2c.
            nd.cubeful_equity = mwc2eq(1.0f - out[0], cube.away1, cube.away2, c, cube.is_crawford);
            dt.cubeful_equity = mwc2eq(1.0f - out[2], cube.away1, cube.away2, 2 * c, cube.is_crawford);
        }
    }

    void game_over(PlayerRollDetail& nd, PlayerRollDetail& dt, GameResult r, float w, float* slot) const {
        const Probs p = result_probs(r);
        nd.game_over = dt.game_over = true;
        nd.probs = dt.probs = p;
        const int c = cube.cube_value;
        if (money) {
            // Under the Jacoby rule with a centred cube, the undoubled equity keeps only the sign,
            // so a gammon (2) counts as 1. The doubled branch always counts twice the result.
            const bool jacoby = cube.jacoby && cube.owner == CubeOwner::CENTERED;
            nd.cubeful_equity = jacoby ? static_cast<float>((r > 0) - (r < 0)) : static_cast<float>(r);
            dt.cubeful_equity = 2.0f * static_cast<float>(r);
        } else {
            const int a1 = cube.away1;
            const int a2 = cube.away2;
            const bool cr = cube.is_crawford;
            nd.cubeful_equity = mwc2eq(cubeless_mwc(p, a1, a2, c, cr), a1, a2, c, cr);
            dt.cubeful_equity = mwc2eq(cubeless_mwc(p, a1, a2, 2 * c, cr), a1, a2, 2 * c, cr);
        }
        // Fills the roll's slot here because the caller returns straight after this.
        for (int s = 0; s < 4; ++s) slot[s] = w * terminal_value(r, root[s]);
    }

    void replies(PlayerRollDetail& nd, PlayerRollDetail& dt, const Board& opp, float* out) const {
        CubeInfo children[8];
        // Two child states per root state give eight reply columns.
        child_cube_states(root, 4, false, children, true);
        nd.opponent_rolls.resize(N_ROLLS);
        dt.opponent_rolls.resize(N_ROLLS);

        // Every roll's reply values are kept, not just their sum, so fill_opponent_rolls can later
        // read the column of the opponent's chosen action.
        float V[N_ROLLS][8];
        float S[8] = {};
        Probs psum{};
        for (int j = 0; j < N_ROLLS; ++j) {
            const auto& roll = MultiPlyStrategy::ALL_ROLLS[static_cast<size_t>(j)];
            OpponentRollDetail& rn = nd.opponent_rolls[static_cast<size_t>(j)];
            OpponentRollDetail& rd = dt.opponent_rolls[static_cast<size_t>(j)];
            rn.die1 = rd.die1 = roll.die1;
            rn.die2 = rd.die2 = roll.die2;

            Boards& list = thread_boards(OPPONENT_REPLIES);
            const int k = select_move_1ply(opp, roll.die1, roll.die2, ctx, list);
            // When the opponent cannot move, the position stays as it was.
            const Board replied = k < 0 ? opp : list[static_cast<size_t>(k)];
            rn.checkers = rd.checkers = flip(replied);
            const GameResult r = check_game_over(replied);
            Probs rp;
            if (r != 0) {
                for (int s = 0; s < 8; ++s) V[j][s] = terminal_value(r, children[s]);
                rp = invert(result_probs(r));
            } else {
                // The position is handed back to the player, two plies below the root.
                cubeful_recursive_multi(flip(replied), children, 8, ctx, n_plies - 2, V[j], &rp);
            }
            rn.probs = rd.probs = rp;
            const float w = static_cast<float>(roll.weight);
            for (int s = 0; s < 8; ++s) S[s] += w * V[j][s];
            for (int i = 0; i < 5; ++i) psum[i] += w * rp[i];
        }
        // rp is already from the player's side, so the weighted sum only needs dividing by 36.
        for (int i = 0; i < 5; ++i) psum[i] *= 1.0f / 36.0f;
        nd.probs = dt.probs = psum;

        float T[8];
        sums_to_node_view(S, children, 8, T, false);
        for (CubeInfo& c : children) c = seen_by_other_side(c);
        apply_cube_action(out, 4, T, children);

        const int c = cube.cube_value;
        // The undoubled branch uses children 0 and 1 with cubes c and 2c. The doubled branch uses
        // 4 and 5 with cubes 2c and 4c.
        fill_opponent_rolls(nd, V, T, children, {0, 1, c, 2 * c}, c, cube.away1, cube.away2, cube.is_crawford,
                            money);
        fill_opponent_rolls(dt, V, T, children, {4, 5, 2 * c, 4 * c}, c, cube.away1, cube.away2,
                            cube.is_crawford, money);
    }

    void player_roll(int a) const {
        const auto& roll = MultiPlyStrategy::ALL_ROLLS[static_cast<size_t>(a)];
        PlayerRollDetail& nd = details.nd[static_cast<size_t>(a)];
        PlayerRollDetail& dt = details.dt[static_cast<size_t>(a)];
        float* slot = slots[a];
        const float w = static_cast<float>(roll.weight);
        nd.die1 = dt.die1 = roll.die1;
        nd.die2 = dt.die2 = roll.die2;

        Boards& list = thread_boards(PLAYER_MOVES);
        const int k = select_move_1ply(board, roll.die1, roll.die2, ctx, list);
        Board opp;
        // With no legal move, both details show the unchanged board and the opponent rolls from
        // its flipped view.
        if (k < 0) {
            nd.checkers = dt.checkers = board;
            opp = flip(board);
        } else {
            const Board moved = list[static_cast<size_t>(k)];
            nd.checkers = dt.checkers = moved;
            const GameResult r = check_game_over(moved);
            if (r != 0) {
                game_over(nd, dt, r, w, slot);
                return;
            }
            opp = flip(moved);
        }

        float out[4];
        // At two plies the opponent's side is a single static evaluation, so opponent_rolls stay
        // empty. The probabilities are inverted to the player's side.
        if (n_plies == 2) {
            Probs op;
            cubeful_recursive_multi(opp, root, 4, ctx, 1, out, &op);
            nd.probs = dt.probs = invert(op);
        } else {
            replies(nd, dt, opp, out);
        }
        entry_equities(nd, dt, out);
        for (int s = 0; s < 4; ++s) slot[s] = w * out[s];
    }
};

}  // namespace

CubeDecision cube_decision_nply_with_details(const Board& board, const CubeInfo& cube, const Strategy& strategy,
                                             int n_plies, const MoveFilter& /*filter*/, int n_threads,
                                             TwoPlyDetails& details, const Strategy* filter_strategy) {
    // The generation is taken before validation, so a rejected call still uses one up.
    const uint64_t generation = recursive_cache_generation.fetch_add(1) + 1;
    if (n_plies > MAX_DETAIL_PLIES)
        throw depth_limit_error(MAX_DETAIL_PLIES);
    // The upper bound keeps four times the cube, the redoubled branch, within int32.
    if (cube.cube_value < 1 || cube.cube_value > INT32_MAX / 4)
        throw std::invalid_argument("cube decision with details: cube_value out of range");

    const bool money = cube.away1 == 0 && cube.away2 == 0;
    // Depths below 2 are searched as 3.
    const int plies = n_plies < 2 ? 3 : n_plies;
    // Threads are used only for an explicit depth above 2, so a request raised from below 2 runs
    // on one thread.
    const bool parallel = n_threads > 1 && n_plies > 2;
    const CallEvaluators evaluators(strategy, filter_strategy);
    // A strategy that is a GamePlanStrategy switches move choice to its batched scorer.
    const DetailsCtx ctx{evaluators.strategy(), dynamic_cast<const GamePlanStrategy*>(&evaluators.strategy()),
                         evaluators.filter(), generation};

    float slots[N_ROLLS][4] = {};
    DetailsSearch search{board, cube, ctx, plies, money, {}, details, slots};
    search.root[0] = seen_by_other_side(cube);
    search.root[1] = impossible_state();
    search.root[2] = seen_by_other_side(cube);
    // Root state 2 is the position after the player doubles: twice the cube, owned as set here.
    search.root[2].cube_value = 2 * cube.cube_value;
    search.root[2].owner = CubeOwner::PLAYER;
    search.root[3] = impossible_state();

    // Both vectors are sized before the parallel loop, so workers write only their own elements.
    details.nd.assign(N_ROLLS, PlayerRollDetail{});
    details.dt.assign(N_ROLLS, PlayerRollDetail{});
    for_each_roll(N_ROLLS, parallel, n_threads, [&](int a) { search.player_roll(a); });

    float sums[4] = {};
    for (const auto& slot : slots)
        for (int s = 0; s < 4; ++s) sums[s] += slot[s];
    // Averages the 36 weighted outcomes. Money values are negated and match values complemented
    // back to the player. Example: sums[0] = 18 in money play gives nd = −0.5.
    const float nd = money ? sums[0] * (-1.0f / 36.0f) : 1.0f - sums[0] * (1.0f / 36.0f);
    const float dt = money ? sums[2] * (-1.0f / 36.0f) : 1.0f - sums[2] * (1.0f / 36.0f);
    return cube_decision_from_values(nd, dt, cube);
}

// Each counter is zeroed on its own, so a count made by a concurrent search in between can
// survive.
void reset_cubeful_counters() {
    leaf_count.exchange(0);
    internal_count.exchange(0);
    cache_hit_count.exchange(0);
    move_gen_count.exchange(0);
    total_candidates.exchange(0);
}

CubefulCounters get_cubeful_counters() {
    return {leaf_count.load(), internal_count.load(), cache_hit_count.load(), move_gen_count.load(),
            total_candidates.load()};
}

void print_cubeful_counters() {
    const CubefulCounters c = get_cubeful_counters();
    // Average candidates per generated roll, or 0 when nothing was generated.
    const double avg =
        c.move_gen_count > 0 ? static_cast<double>(c.total_candidates) / static_cast<double>(c.move_gen_count) : 0.0;
    std::printf("  Leaf evaluations: %lld\n", static_cast<long long>(c.leaf_count));
    std::printf("  Internal nodes:   %lld\n", static_cast<long long>(c.internal_count));
    std::printf("  Cache hits:       %lld\n", static_cast<long long>(c.cache_hit_count));
    std::printf("  Move gen calls:   %lld\n", static_cast<long long>(c.move_gen_count));
    std::printf("  Total candidates: %lld (avg %.1f)\n", static_cast<long long>(c.total_candidates), avg);
    std::fflush(stdout);
}

}  // namespace orvane
