/*
 * Maps a type name to a neural base strategy built from weight-file paths and hidden sizes, and
 * registers that mapping as create_strategy.
 */
#include "strategy_by_type.h"

#include <pybind11/stl.h>

#include <stdexcept>

#include "backgame_pair_strategy.h"
#include "gameplan_pair_strategy.h"
#include "gameplan_strategy.h"

namespace orvane {

std::shared_ptr<Strategy> make_strategy_by_type(const std::string& strategy_type,
                                                const std::vector<std::string>& weight_paths,
                                                const std::vector<int>& hidden_sizes) {
    // Names are compared exactly and case-sensitively; the first match wins.
    if (strategy_type == "5nn") return std::make_shared<GamePlanStrategy>(weight_paths, hidden_sizes);
    if (strategy_type == "pair") return std::make_shared<GamePlanPairStrategy>(weight_paths, hidden_sizes);
    if (strategy_type == "backgame_pair")
        return std::make_shared<BackgameAwarePairStrategy>(weight_paths, hidden_sizes, false);
    // The two backgame names build the same class and differ only in the final flag.
    if (strategy_type == "backgame_pair_phased")
        return std::make_shared<BackgameAwarePairStrategy>(weight_paths, hidden_sizes, true);
    // The message lists all four accepted names.
    throw std::invalid_argument("Unknown strategy type: " + strategy_type +
                                ". Valid types: 5nn, pair, backgame_pair, backgame_pair_phased");
}

}  // namespace orvane

void register_strategy_by_type(py::module_& m) {
    m.def("create_strategy", &orvane::make_strategy_by_type, py::arg("strategy_type"), py::arg("weight_paths"),
          py::arg("hidden_sizes"), "Create a base Strategy by type (5nn, pair, backgame_pair)");
}
