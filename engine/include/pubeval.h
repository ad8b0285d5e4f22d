#pragma once
// Tesauro's linear evaluator: a weighted sum of 122 simple board inputs, with
// one weight vector for contact positions and one for races. The score itself
// is the equity; there is no squashing function.

#include <array>
#include <cstdint>
#include <typeinfo>

#include "strategy.h"

namespace orvane {

inline constexpr int PUBEVAL_INPUTS = 122;

extern const std::array<double, PUBEVAL_INPUTS> PUBEVAL_TESAURO_CONTACT;
extern const std::array<double, PUBEVAL_INPUTS> PUBEVAL_TESAURO_RACE;
extern const std::array<double, PUBEVAL_INPUTS> PUBEVAL_LISTNET_CONTACT;
extern const std::array<double, PUBEVAL_INPUTS> PUBEVAL_LISTNET_RACE;

class PubEval : public Strategy {
public:
    enum WeightSource { TESAURO = 0, LISTNET = 1 };

    explicit PubEval(WeightSource source = TESAURO);

    // Inputs 5k..5k+4 describe point 24 - k; 120 the opponent's bar, 121 the
    // player's borne-off checkers.
    void compute_inputs(const Board& board, double* out) const;

    double evaluate(const Board& board, bool race) const override;

    // What a reply pre-filter ranks by: `FINISHED_SCORE` when check_game_over
    // is not 0, else minus evaluate(); one pass counts the checkers for both.
    static constexpr double FINISHED_SCORE = -1e30;
    double reply_score(const Board& board, bool race) const;

private:
    double score(const Board& board, bool race, int64_t mine, int64_t theirs) const;

    std::array<double, PUBEVAL_INPUTS> contact_weights_;
    std::array<double, PUBEVAL_INPUTS> race_weights_;
};

// Scores replies for a search's pre-filter: `PubEval::FINISHED_SCORE` for a
// finished game, else minus the filter's evaluate(). A plain PubEval does
// both in one pass.
class ReplyScorer {
public:
    explicit ReplyScorer(const Strategy& filter)
        : filter_(filter),
          pubeval_(typeid(filter) == typeid(PubEval) ? static_cast<const PubEval*>(&filter) : nullptr) {}

    double operator()(const Board& board, bool race) const {
        if (pubeval_) return pubeval_->reply_score(board, race);
        return check_game_over(board) != 0 ? PubEval::FINISHED_SCORE : -filter_.evaluate(board, race);
    }

private:
    const Strategy& filter_;
    const PubEval* pubeval_;
};

}  // namespace orvane
