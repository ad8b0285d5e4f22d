#pragma once
// Tesauro's linear evaluator: a weighted sum of 122 simple board inputs, with
// one weight vector for contact positions and one for races. The score itself
// is the equity; there is no squashing function.

#include <array>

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

private:
    std::array<double, PUBEVAL_INPUTS> contact_weights_;
    std::array<double, PUBEVAL_INPUTS> race_weights_;
};

}  // namespace orvane
