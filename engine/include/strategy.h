#pragma once
// The abstract position evaluator. A concrete strategy supplies `evaluate`;
// every other operation has a default built on it, and richer evaluators
// override what they can do better.
//
// Boards handed to the operations are post-move positions seen by the side
// that has just moved, with the other side to roll; results are from that
// side's view. A pre-move board is the position before the move, seen by the
// same side.

#include <array>
#include <atomic>
#include <cstdint>

#include "board.h"
#include "probs.h"

namespace orvane {

struct CubeInfo;

// Exact probabilities of a finished game, by `check_game_over` result.
Probs finished_game_probs(GameResult result);

class Strategy {
public:
    virtual ~Strategy() = default;

    virtual int64_t eval_identity() const { return eval_id_.load(std::memory_order_relaxed); }
    virtual int root_pin_for(const Board& board) const;

    virtual double evaluate(const Board& board, bool race) const = 0;
    virtual Probs evaluate_probs(const Board& board, bool race) const;
    virtual Probs evaluate_probs(const Board& board, const Board& pre_move_board) const;

    virtual int best_move_index(const Boards& candidates, bool race) const;
    virtual int best_move_index(const Boards& candidates, const Board& pre_move_board) const;
    virtual int best_move_index_cubeful(const Boards& candidates, const Board& pre_move_board,
                                        const CubeInfo& cube, float cube_x) const;
    virtual void best_move_index_cubeful_multi(const Boards& candidates, const Board& pre_move_board,
                                               const CubeInfo* cubes, int n_cubes, float cube_x,
                                               int* out_indices) const;

    virtual int evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                           double* out_equities) const;
    virtual int batch_evaluate_candidates_equity(const Boards& candidates, const Board& pre_move_board,
                                                 double* out_equities) const;
    virtual int batch_evaluate_candidates_equity_probs(const Boards& candidates,
                                                       const Board& pre_move_board,
                                                       double* out_equities, Probs* out_probs) const;
    virtual int batch_evaluate_candidates_best_prob(const Boards& candidates,
                                                    const Board& pre_move_board,
                                                    double* out_equities, Probs* out_best_probs) const;

    static int64_t next_eval_id();

protected:
    Strategy() : eval_id_(next_eval_id()) {}
    // A copy is a new evaluator and takes its own identity.
    Strategy(const Strategy&) : eval_id_(next_eval_id()) {}
    Strategy& operator=(const Strategy&) = delete;
    // For a setter that changes what the strategy computes: results cached
    // under the old identity must not answer for the new settings.
    void renew_eval_identity() { eval_id_.store(next_eval_id(), std::memory_order_relaxed); }

private:
    std::atomic<int64_t> eval_id_;
};

// Drops gammon and backgammon chances that the post-move board rules out.
void clean_impossible_gammons(const Board& board, Probs& probs);

}  // namespace orvane
