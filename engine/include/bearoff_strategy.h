#pragma once
// Puts the exact bearoff database in front of another strategy: positions, and
// candidate lists made only of positions, that the database covers are
// answered from it; everything else goes to the fallback unchanged.

#include <memory>

#include "bearoff.h"
#include "strategy.h"

namespace orvane {

class BearoffStrategy : public Strategy {
public:
    // The fallback is shared; the database is not owned and must outlive the
    // wrapper. The wrapper has an identity of its own: its answers are not the
    // fallback's, so results cached under one never answer for the other.
    BearoffStrategy(std::shared_ptr<Strategy> fallback, const BearoffDB* db);

    // The wrapper's own identity combined with what its answers follow: the
    // fallback's identity and the database's contents.
    int64_t eval_identity() const override;

    int root_pin_for(const Board& board) const override;

    double evaluate(const Board& board, bool race) const override;
    Probs evaluate_probs(const Board& board, bool race) const override;
    Probs evaluate_probs(const Board& board, const Board& pre_move_board) const override;

    int best_move_index(const Boards& candidates, bool race) const override;
    int best_move_index(const Boards& candidates, const Board& pre_move_board) const override;
    int best_move_index_cubeful(const Boards& candidates, const Board& pre_move_board,
                                const CubeInfo& cube, float cube_x) const override;
    void best_move_index_cubeful_multi(const Boards& candidates, const Board& pre_move_board,
                                       const CubeInfo* cubes, int n_cubes, float cube_x,
                                       int* out_indices) const override;

    std::shared_ptr<Strategy> fallback;
    const BearoffDB* db;

private:
    bool answers(const Board& board) const;
    bool answers_all(const Boards& candidates) const;
    Probs db_probs(const Board& board) const;
    int best_from_db(const Boards& candidates) const;
};

}  // namespace orvane
