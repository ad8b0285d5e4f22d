#pragma once
// The seventeen game-plan-pair networks plus specialists for back games and
// related structures. The number of weight files and the phased flag choose
// one of six layouts:
//
//   19: back game held by the player (17) or the opponent (18)
//   20: back-game category trio (17 deep, 18 middle, 19 double)
//   21: as 19, with strong back games blended with a second network
//       (1000: networks 17 and 19; 1001: networks 18 and 20)
//   22 phased: trio, early containment (20), containment (21)
//   23 phased: and snake (22), pinned for whole searches by default
//   24 phased: and massive back game (23)
//
// A search rooted in a pinned network's region evaluates its whole tree with
// that network (root_pin_for).

#include <memory>
#include <string>
#include <vector>

#include "board.h"
#include "game_plan.h"
#include "network.h"
#include "rollout_cell.h"
#include "routed_network_strategy.h"

namespace orvane {

class BackgameAwarePairStrategy : public RoutedNetworkStrategy {
public:
    static constexpr int PURERACE_NN = 0;
    static constexpr int ATT_ATT_NN = 6;
    static constexpr int BACKGAME_NN = 17;  // first back-game network (player / deep)
    static constexpr int EARLY_CONTAINMENT_NN = 20;
    static constexpr int CONTAINMENT_NN = 21;
    static constexpr int SNAKE_NN = 22;
    static constexpr int MASSIVE_NN = 23;
    static constexpr int BLEND_PLAYER = 1000;
    static constexpr int BLEND_OPPONENT = 1001;

    // std::runtime_error for counts outside the layouts (before any file is
    // read) and for a file that does not load. Reads VELMORA_NO_ROOT_ROUTING
    // for the 23- and 24-network layouts.
    BackgameAwarePairStrategy(const std::vector<std::string>& weight_paths, const std::vector<int>& hidden_sizes,
                              bool phase_containment);

    int network_count() const { return int(nets_.size()); }
    bool use_blend() const { return use_blend_; }
    bool use_categories() const { return use_categories_; }
    bool use_containment() const { return use_containment_; }
    bool use_snake() const { return use_snake_; }
    bool use_massive() const { return use_massive_; }

    // A network index of the layout, or a blend index on the 21-network layout.
    int select_nn_idx(const Board& board) const;
    Probs blended_backgame_probs(const Board& board, bool player_holds) const;
    // `idx` is a network index of the layout or, on the blend layout, a blend
    // index; anything else is std::out_of_range.
    Probs probs_with_nn(const Board& board, int idx) const;
    double evaluate_with_nn(const Board& board, int idx) const;
    // The network of a layout index (not a blend index); std::out_of_range
    // otherwise.
    const NeuralNetwork& network(int idx) const;

    int root_pin_for(const Board& board) const override;
    // Replaces the pinned list as a whole; safe while other threads ask
    // root_pin_for. An empty list turns pinning off.
    void set_root_pinned(std::vector<int> nn_indices);
    std::vector<int> root_pinned() const;

private:
    using PinnedList = std::vector<int>;

    bool is_blend(int idx) const { return use_blend_ && (idx == BLEND_PLAYER || idx == BLEND_OPPONENT); }
    std::shared_ptr<const PinnedList> pinned_list() const;
    int select_two_network(const Board& board, GamePlan own, GamePlan opponent) const;
    int select_by_category(const Board& board, GamePlan own, GamePlan opponent) const;

    // Routes are network indices; a blend index has no network of its own.
    int route_of(const Board& board) const override { return select_nn_idx(board); }
    int race_route(bool race) const override { return race ? PURERACE_NN : ATT_ATT_NN; }
    const NeuralNetwork* route_network(int route) const override;
    Probs composite_probs(const Board& board, int route) const override;

    std::vector<std::shared_ptr<NeuralNetwork>> nets_;
    bool use_blend_ = false;
    bool use_categories_ = false;
    bool use_containment_ = false;
    bool use_snake_ = false;
    bool use_massive_ = false;
    // Readers take a reference to the whole list, so a list replaced while a
    // search reads it stays alive until that search lets go.
    SharedCell<const PinnedList> root_pinned_;
};

}  // namespace orvane
