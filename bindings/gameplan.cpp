#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "board_arg.h"
#include "gameplan_strategy.h"
#include "probs_dict.h"
#include "registration.h"

namespace {

using orvane::GamePlanStrategy;
using orvane::Strategy;

py::dict evaluate_post_move(const Strategy& s, const std::vector<int32_t>& board,
                            const std::vector<int32_t>& pre_move_board) {
    const orvane::Board b = orvane::to_board(board);
    const orvane::Board pre = orvane::to_board(pre_move_board);
    return orvane::probs_equity_dict(s.evaluate_probs(b, pre));
}

}  // namespace

void register_gameplan_networks(py::module_& m) {
    py::class_<Strategy, std::shared_ptr<Strategy>>(m, "Strategy")
        .def("evaluate_board", &evaluate_post_move, py::arg("board"), py::arg("pre_move_board"),
             "Evaluate post-move board, returns probs and equity (polymorphic).");

    py::class_<GamePlanStrategy, Strategy, std::shared_ptr<GamePlanStrategy>>(m, "GamePlanStrategy")
        .def(py::init<const std::string&, const std::string&, const std::string&, const std::string&,
                      const std::string&, int, int, int, int, int>(),
             py::arg("purerace_weights"), py::arg("racing_weights"), py::arg("attacking_weights"),
             py::arg("priming_weights"), py::arg("anchoring_weights"), py::arg("n_hidden_purerace") = 80,
             py::arg("n_hidden_racing") = 120, py::arg("n_hidden_attacking") = 120,
             py::arg("n_hidden_priming") = 120, py::arg("n_hidden_anchoring") = 120)
        .def(
            "evaluate_board",
            [](const GamePlanStrategy& s, const std::vector<int32_t>& board,
               const std::vector<int32_t>& pre_move_board) { return evaluate_post_move(s, board, pre_move_board); },
            py::arg("board"), py::arg("pre_move_board"), "Evaluate board at 1-ply (raw NN), returns probs and equity");
}
