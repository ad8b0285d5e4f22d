#pragma once
// The plainest neural evaluators: one network for every position, or one per
// position class (contact, crashed, race).

#include <memory>
#include <string>

#include "network.h"
#include "strategy.h"

namespace orvane {

enum class PosType : int { CONTACT = 0, CRASHED = 1, RACE = 2 };

PosType classify_pos_type(const Board& board);

class NNStrategy : public Strategy {
public:
    // The network must have 196 or 244 inputs (std::invalid_argument otherwise,
    // and for a null network); 244 inputs take the extended encoding.
    explicit NNStrategy(std::shared_ptr<NeuralNetwork> nn);
    NNStrategy(const std::string& weights_path, int n_hidden, int n_inputs);

    double evaluate(const Board& board, bool race) const override;
    Probs evaluate_probs(const Board& board, bool race) const override;
    int best_move_index(const Boards& candidates, bool race) const override;
    using Strategy::best_move_index;
    using Strategy::evaluate_probs;

    const std::shared_ptr<NeuralNetwork>& network() const { return nn_; }

private:
    std::shared_ptr<NeuralNetwork> nn_;
};

class MultiNNStrategy : public Strategy {
public:
    // `crashed` may be null (crashed positions then use the contact network);
    // contact and crashed need 244 inputs, race 196 (std::invalid_argument).
    MultiNNStrategy(std::shared_ptr<NeuralNetwork> contact, std::shared_ptr<NeuralNetwork> crashed,
                    std::shared_ptr<NeuralNetwork> race);
    MultiNNStrategy(const std::string& contact_weights, const std::string& race_weights, int n_hidden);
    MultiNNStrategy(const std::string& contact_weights, const std::string& crashed_weights,
                    const std::string& race_weights, int n_hidden);
    MultiNNStrategy(const std::string& contact_weights, const std::string& crashed_weights,
                    const std::string& race_weights, int n_hidden_contact, int n_hidden_crashed,
                    int n_hidden_race);

    const NeuralNetwork* select_nn(PosType type) const;
    double evaluate_with_nn(const Board& board, PosType type) const;
    Probs probs_with_nn(const Board& board, PosType type) const;

    double evaluate(const Board& board, bool race) const override;
    Probs evaluate_probs(const Board& board, bool race) const override;
    int best_move_index(const Boards& candidates, bool race) const override;
    using Strategy::best_move_index;
    using Strategy::evaluate_probs;

private:
    std::shared_ptr<NeuralNetwork> contact_nn_;
    std::shared_ptr<NeuralNetwork> crashed_nn_;
    std::shared_ptr<NeuralNetwork> race_nn_;
};

}  // namespace orvane
