/*
 * Picks which loaded network scores a board, adding back-game routes on top of the game-plan pair
 * slots. The number of weight paths given to the constructor decides which routes exist.
 * select_nn_idx classifies both sides' plans, then uses either the category tests or the
 * two-network holder test. Blend routes have no network of their own: route_network gives null and
 * composite_probs mixes two networks by a weight that grows with the holder's pips. A pinned list,
 * replaced whole by store and read by load, marks the routes root_pin_for reports.
 */
#include "backgame_pair_strategy.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "backgame.h"
#include "encoding.h"
#include "gameplan_pair_strategy.h"

namespace orvane {

namespace {

// A back game seen from its holder (the side the board is seen from).
struct HolderStats {
    int anchors = 0;   // made points in the other side's home board
    int64_t back = 0;  // checkers there and on the bar; 64 bits hold any board's sum
    // The holder's own pip count.
    int pips = 0;
    // True when the holder's pip count exceeds the other side's.
    bool behind = false;
};

HolderStats holder_stats(const Board& board) {
    HolderStats s;
    s.back = int64_t{board[PLAYER_BAR]} + player_checkers(board, 19, 24);
    for (int p = 19; p <= 24; ++p)
        if (board[p] >= 2) ++s.anchors;
    const auto [own, other] = pip_counts(board);
    s.pips = own;
    s.behind = own > other;
    return s;
}

// Strong enough back games get the blend of two networks.
bool strong_backgame(const HolderStats& s) {
    return s.anchors >= 3 || (s.anchors == 2 && s.back >= 7 && s.pips >= 200);
}

// Weight of the blend's second network: grows from c0 at 170 pips to 2 c0 at
// 230, c0 rising with the number of anchors.
float second_network_weight(const HolderStats& s) {
    // 0.016666668 is 1/60, spreading the rise over the 60 pips. Three anchors at 200 pips: c0 =
    // 0.35, factor 1 + 30/60 = 1.5, weight 0.525.
    const float c0 = s.anchors >= 4 ? 0.4f : s.anchors == 3 ? 0.35f : 0.3f;
    if (s.pips <= 170) return c0;
    if (s.pips >= 230) return 2.0f * c0;
    return c0 * std::fma(float(s.pips - 170), 0.016666668f, 1.0f);
}

}  // namespace

BackgameAwarePairStrategy::BackgameAwarePairStrategy(const std::vector<std::string>& weight_paths,
                                                     const std::vector<int>& hidden_sizes, bool phase_containment)
    : root_pinned_(std::make_shared<const PinnedList>()) {
    // g must be 19..21 unphased or 22..24 phased, with one hidden size per path.
    const int g = int(weight_paths.size());
    const int lowest = phase_containment ? 22 : 19;
    if (g < lowest || g > lowest + 2 || hidden_sizes.size() != weight_paths.size())
        throw std::runtime_error(std::string(phase_containment ? "Phased " : "") +
                                 "BackgameAwarePairStrategy requires " + std::to_string(lowest) + ", " +
                                 std::to_string(lowest + 1) + " or " + std::to_string(lowest + 2) +
                                 " weight paths and matching hidden sizes, got " + std::to_string(g) + "/" +
                                 std::to_string(hidden_sizes.size()));

    // Unphased: 19 paths give the plain two-network split, 20 give categories, 21 give the blend.
    // Phased: containment always, snake from 23 paths, massive at 24.
    use_blend_ = !phase_containment && g == 21;
    use_categories_ = phase_containment || g == 20;
    use_containment_ = phase_containment;
    use_snake_ = phase_containment && g >= 23;
    use_massive_ = phase_containment && g == 24;
    // Snake positions are pinned at the root by default unless this environment variable is set.
    if (use_snake_ && std::getenv("VELMORA_NO_ROOT_ROUTING") == nullptr)
        root_pinned_.store(std::make_shared<const PinnedList>(PinnedList{SNAKE_NN}));

    // The callback builds the error text naming the failing index and its path.
    nets_ = load_route_networks(weight_paths, hidden_sizes, [&](int i) {
        return "Failed to load weights for index " + std::to_string(i) + ": " + weight_paths[size_t(i)];
    });
}

int BackgameAwarePairStrategy::select_nn_idx(const Board& board) const {
    const GamePlan own = classify_game_plan(board);
    // A pure race of the player's own goes straight to its network without any back-game test.
    if (own == PURERACE) return PURERACE_NN;
    GamePlan opponent = classify_game_plan(flip(board));
    if (opponent == PURERACE) opponent = RACING;
    return use_categories_ ? select_by_category(board, own, opponent) : select_two_network(board, own, opponent);
}

int BackgameAwarePairStrategy::select_by_category(const Board& board, GamePlan own, GamePlan opponent) const {
    // Tests run in priority order, so a board that is both snake and containment goes to SNAKE_NN.
    if (use_snake_ && snake_category(board)) return SNAKE_NN;
    if (use_containment_ && containment_category(board)) return CONTAINMENT_NN;
    if (use_massive_ && massive_category(board)) return MASSIVE_NN;
    const int category = backgame_category_from_plans(board, own, opponent);
    if (category != BACKGAME_NONE) return BACKGAME_NN + category;
    if (use_containment_ && backgame_phase(board) == PHASE_EARLY_CONTAINMENT) return EARLY_CONTAINMENT_NN;
    return game_plan_pair_slot(own, opponent);
}

int BackgameAwarePairStrategy::select_two_network(const Board& board, GamePlan own, GamePlan opponent) const {
    const bool player_holds = own == ANCHORING && opponent == RACING;
    const bool opponent_holds = own == RACING && opponent == ANCHORING;
    if (!player_holds && !opponent_holds) return game_plan_pair_slot(own, opponent);

    // Stats are taken from the holder's side, flipping the board when the opponent holds.
    const HolderStats s = holder_stats(player_holds ? board : flip(board));
    // Fewer than two anchors, or a holder not behind, falls back to the game-plan slot.
    if (s.anchors < 2 || !s.behind) return game_plan_pair_slot(own, opponent);
    if (use_blend_ && strong_backgame(s)) return player_holds ? BLEND_PLAYER : BLEND_OPPONENT;
    return player_holds ? BACKGAME_NN : BACKGAME_NN + 1;
}

const NeuralNetwork& BackgameAwarePairStrategy::network(int idx) const {
    if (idx < 0 || idx >= int(nets_.size()))
        throw std::out_of_range("BackgameAwarePairStrategy has no network " + std::to_string(idx));
    return *nets_[size_t(idx)];
}

Probs BackgameAwarePairStrategy::blended_backgame_probs(const Board& board, bool player_holds) const {
    if (!use_blend_) throw std::out_of_range("BackgameAwarePairStrategy has no back-game blend");
    const int s = player_holds ? 1 : 0;
    const ExtendedInputs inputs = compute_extended_contact_inputs(board);
    // Player holding uses networks 17 and 19, opponent holding 18 and 20. These exist only with 21
    // paths, which is when use_blend_ is set.
    const Probs first = nets_[size_t(18 - s)]->forward(inputs.data());
    const Probs second = nets_[size_t(20 - s)]->forward(inputs.data());

    const float w2 = second_network_weight(holder_stats(player_holds ? board : flip(board)));
    const float w1 = 1.0f - w2;
    Probs out{};
    // With w2 = 0.525, each output is 0.475 times the first network's value plus 0.525 times the
    // second's.
    for (size_t k = 0; k < out.size(); ++k) out[k] = std::fma(w1, first[k], w2 * second[k]);
    return out;
}

Probs BackgameAwarePairStrategy::probs_with_nn(const Board& board, int idx) const { return route_probs(board, idx); }

const NeuralNetwork* BackgameAwarePairStrategy::route_network(int route) const {
    return is_blend(route) ? nullptr : &network(route);
}

// A blend index has no network of its own: its candidates are scored one by one.
Probs BackgameAwarePairStrategy::composite_probs(const Board& board, int route) const {
    return blended_backgame_probs(board, route == BLEND_PLAYER);
}

double BackgameAwarePairStrategy::evaluate_with_nn(const Board& board, int idx) const {
    return NeuralNetwork::compute_equity(probs_with_nn(board, idx));
}

std::shared_ptr<const BackgameAwarePairStrategy::PinnedList> BackgameAwarePairStrategy::pinned_list() const {
    return root_pinned_.load();
}

int BackgameAwarePairStrategy::root_pin_for(const Board& board) const {
    const std::shared_ptr<const PinnedList> pinned = pinned_list();
    // An empty list pins nothing, skipping route selection entirely.
    if (pinned->empty()) return -1;
    const int idx = select_nn_idx(board);
    // A route is pinned only if select_nn_idx gives a route in the list; otherwise -1.
    return std::find(pinned->begin(), pinned->end(), idx) != pinned->end() ? idx : -1;
}

void BackgameAwarePairStrategy::set_root_pinned(std::vector<int> nn_indices) {
    // Readers already holding the old list keep it alive through their shared_ptr while this swaps
    // in the new one.
    root_pinned_.store(std::make_shared<const PinnedList>(std::move(nn_indices)));
}

std::vector<int> BackgameAwarePairStrategy::root_pinned() const { return *pinned_list(); }

}  // namespace orvane
