#pragma once
// Cubeful N-ply search: cubeful equities, cubeless probabilities and cube
// decisions of a position before a roll, for money and match play, found by an
// expectimax over the 21 rolls with a cube action at every level and Janowski's
// conversion at the leaves.
//
// The position is seen by the side on roll (the player); so are the cube
// states. Money equities are per unit of each state's own cube; match equities
// are the match winning chances found by the search turned into equities at the
// state's cube. A state whose cube value is below 1 is impossible: its equity
// is 0 and its decision all zeros.
//
// A node holds at most 64 cube states and every ply doubles them, so the
// number of root states times 2^(plies - 1) must stay at or below 64;
// larger requests are refused with std::invalid_argument.

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "board.h"
#include "cube.h"
#include "move_filter.h"
#include "probs.h"
#include "strategy.h"

namespace orvane {

inline constexpr int CUBEFUL_MAX_STATES = 64;

// Deepest search that `n_states` root states allow (at most 7 plies): every
// ply doubles the states and a node holds 64.
int max_cubeful_plies(int n_states);

// The refusal of a search deeper than `limit` plies: one text wherever a
// depth is checked, "n_plies must not exceed <limit>".
std::invalid_argument depth_limit_error(int limit);

// Refuses, with depth_limit_error, a search of `n_states` root states to
// `n_plies` plies that the nodes cannot hold.
void check_cubeful_capacity(int n_states, int n_plies);

// Writes min(n, 64) equities, and the player's N-ply cubeless probabilities to
// `out_probs` when it is not null. `filter` is accepted and not used: the
// search chooses one move per roll at 1 ply. `filter_strategy`, when not null,
// cuts long candidate lists; `deep_prefilter` cuts them harder below the root.
// `root_board`, when not null, lets the strategy pin a network for the tree.
void cubeful_equity_nply_multi(const Board& board, const CubeInfo* states, int n, const Strategy& strategy,
                               int n_plies, float* out_equities, const MoveFilter& filter, int n_threads,
                               const Strategy* filter_strategy, bool no_double, Probs* out_probs,
                               bool deep_prefilter, const Board* root_board);

// Writes min(n, 32) decisions; the no-double and double/take trees of every
// state are searched together.
void cube_decision_nply_multi(const Board& board, const CubeInfo* states, int n, const Strategy& strategy,
                              int n_plies, CubeDecision* out, const MoveFilter& filter, int n_threads,
                              const Strategy* filter_strategy, bool deep_prefilter);

// Money play, cube value 1 owned by `owner`.
float cubeful_equity_nply(const Board& board, CubeOwner owner, const Strategy& strategy, int n_plies,
                          const MoveFilter& filter, int n_threads, const Strategy* filter_strategy);
float cubeful_equity_nply(const Board& board, const CubeInfo& state, const Strategy& strategy, int n_plies,
                          const MoveFilter& filter, int n_threads, const Strategy* filter_strategy);
Probs cubeful_probs_nply(const Board& board, const CubeInfo& state, const Strategy& strategy, int n_plies,
                         const MoveFilter& filter, int n_threads, const Strategy* filter_strategy);
std::pair<Probs, float> cubeful_probs_and_equity_nply(const Board& board, const CubeInfo& state,
                                                      const Strategy& strategy, int n_plies,
                                                      const MoveFilter& filter, int n_threads,
                                                      const Strategy* filter_strategy, const Board* root_board);
CubeDecision cube_decision_nply(const Board& board, const CubeInfo& state, const Strategy& strategy, int n_plies,
                                const MoveFilter& filter, int n_threads, const Strategy* filter_strategy);

// ---- Cube decision with the play of every roll and reply recorded ----

struct OpponentRollDetail {
    int32_t die1 = 0;
    int32_t die2 = 0;
    Board checkers{};        // after the opponent's reply, seen by the player
    float cubeful_equity = 0.0f;  // the player's, in units of the given cube (money) or from mwc2eq (match)
    Probs probs{};           // the player's cubeless probabilities after the reply
};

struct PlayerRollDetail {
    int32_t die1 = 0;
    int32_t die2 = 0;
    Board checkers{};        // after the player's move (unchanged when it cannot move)
    float cubeful_equity = 0.0f;  // after the move and the opponent's cube action
    Probs probs{};
    bool game_over = false;
    bool opponent_dp = false;  // the opponent would double and the player pass
    std::vector<OpponentRollDetail> opponent_rolls;  // 21 replies in roll order, or none
};

// nd: the game after the player does not double; dt: after double and take.
// Entry a describes roll a of the roll table in both.
struct TwoPlyDetails {
    std::vector<PlayerRollDetail> nd;
    std::vector<PlayerRollDetail> dt;
};

// Plays the top two plies itself (one cubeless 1-ply move per roll and reply)
// and searches below them; 2 to 6 plies (below 2 searches 3), anything deeper
// is std::invalid_argument, and so is a cube value below 1. Replaces the
// contents of `details`.
CubeDecision cube_decision_nply_with_details(const Board& board, const CubeInfo& cube, const Strategy& strategy,
                                             int n_plies, const MoveFilter& filter, int n_threads,
                                             TwoPlyDetails& details, const Strategy* filter_strategy);

// Profiling counters of the details search, shared by all threads.
struct CubefulCounters {
    int64_t leaf_count = 0;
    int64_t internal_count = 0;
    int64_t cache_hit_count = 0;
    int64_t move_gen_count = 0;
    int64_t total_candidates = 0;
};

void reset_cubeful_counters();
CubefulCounters get_cubeful_counters();
void print_cubeful_counters();

// ---- Cubeful evaluation cache ----

// Hash of a list of cube states (every field counts, in order).
uint64_t cube_state_fingerprint(const CubeInfo* states, int n);

// Empties the calling thread's cubeful evaluation cache; other threads keep
// theirs.
void clear_cubeful_eval_cache();
// Whether the calling thread's cubeful evaluation cache has been allocated
// (by its first store).
bool cubeful_eval_cache_allocated();

}  // namespace orvane
