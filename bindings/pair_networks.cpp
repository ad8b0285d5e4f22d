#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "board_arg.h"
#include "gameplan_pair_strategy.h"
#include "probs_dict.h"
#include "registration.h"
#include "search_functions.h"

using orvane::GamePlanPairStrategy;
using orvane::Strategy;

void register_pair_networks(py::module_& m) {
    py::class_<GamePlanPairStrategy, Strategy, std::shared_ptr<GamePlanPairStrategy>>(m, "GamePlanPairStrategy")
        .def(py::init<const std::vector<std::string>&, const std::vector<int>&>(), py::arg("weight_paths"),
             py::arg("hidden_sizes"),
             "Create 17-NN strategy: weight_paths[0]=purerace, [1-16]=contact pairs; hidden_sizes[0-16] "
             "corresponding hidden layer sizes")
        .def(
            "evaluate_board",
            [](const GamePlanPairStrategy& s, const std::vector<int32_t>& board,
               const std::vector<int32_t>& pre_move_board) {
                const orvane::Board b = orvane::to_board(board);
                const orvane::Board pre = orvane::to_board(pre_move_board);
                return orvane::probs_equity_dict(s.evaluate_probs(b, pre));
            },
            py::arg("board"), py::arg("pre_move_board"), "Evaluate board at 1-ply (raw NN), returns probs and equity");

    register_create_multipy_pair(m);
}
