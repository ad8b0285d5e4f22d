/*
 * Registers the bearoff database and the strategy that wraps another strategy with it as Python
 * classes, then the set-database functions from the search and rollout areas. Boards arrive as
 * integer lists and go through to_board, which checks only their length. Position indices are
 * converted to and from six-entry checker arrays by two helpers. The database is held by shared
 * pointer so that Python and C++ owners can share one object, and generation runs inside
 * run_interruptible.
 */
#include <pybind11/stl.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backgame_pair_strategy.h"
#include "bearoff.h"
#include "bearoff_strategy.h"
#include "board_arg.h"
#include "interruptible.h"
#include "registration.h"
#include "rollout_functions.h"
#include "search_functions.h"

using orvane::BearoffDB;
using orvane::BearoffStrategy;
using orvane::Strategy;

namespace {

// The size is checked before the database reads six counts through the raw pointer. An index of
// N_POSITIONS or more is taken as outside the table and reported as invalid_argument.
uint32_t checkers_index(const std::vector<int>& checkers) {
    if (checkers.size() != 6) throw std::runtime_error("checkers must have exactly 6 elements");
    const uint32_t index = BearoffDB::position_index(checkers.data());
    if (index >= BearoffDB::N_POSITIONS)
        throw std::invalid_argument("checkers must be non-negative and total at most 15");
    return index;
}

// This is the inverse of checkers_index: index_to_position fills the six counts in place. The
// index is passed on as given, with no range check here.
std::vector<int> position_of(uint32_t index) {
    std::vector<int> c(6);
    BearoffDB::index_to_position(index, c.data());
    return c;
}

void register_bearoff_db(py::module_& m) {
    // The class is held by shared_ptr, so a BearoffDbArg parameter and a Python variable can refer
    // to the same database.
    py::class_<BearoffDB, std::shared_ptr<BearoffDB>>(m, "BearoffDB")
        .def(py::init([] { return std::make_shared<BearoffDB>(); }))
        .def("load", &BearoffDB::load, py::arg("path"), "Load bearoff database from file")
        .def("save", &BearoffDB::save, py::arg("path"), "Save bearoff database to file")
        .def(
            "generate", [](BearoffDB& db) { run_interruptible([&] { db.generate(); }); },
            "Generate the database via backward induction")
        .def("is_loaded", &BearoffDB::is_loaded)
        .def(
            "is_bearoff",
            [](const BearoffDB& db, const std::vector<int32_t>& board) {
                // Only the length is checked here, so any 26-entry board reaches is_bearoff, even
                // an impossible one.
                return db.is_bearoff(orvane::to_board(board));
            },
            py::arg("board"), "Check if a board position is covered by the bearoff DB")
        .def(
            "lookup_probs",
            [](const BearoffDB& db, const std::vector<int32_t>& board, bool post_move) {
                // post_move chooses which side rolls first. The fixed-size Probs array is then
                // copied into a Python list of floats.
                const orvane::Probs p = db.lookup_probs(orvane::to_board(board), post_move);
                return std::vector<float>(p.begin(), p.end());
            },
            py::arg("board"), py::arg("post_move") = false,
            "Compute exact cubeless probabilities for a bearoff position.\n"
            "post_move=False: player on points 1-6 rolls first (on-roll/pre-roll).\n"
            "post_move=True: opponent rolls first (post-move, matches NN semantics).")
        .def(
            "lookup_epc",
            [](const BearoffDB& db, const std::vector<int32_t>& board, int player) {
                return db.lookup_epc(orvane::to_board(board), player);
            },
            py::arg("board"), py::arg("player") = 0, "Get EPC (Effective Pip Count) for one side")
        .def(
            "get_mean_rolls",
            [](const BearoffDB& db, const std::vector<int32_t>& board, int player) {
                return db.get_mean_rolls(orvane::to_board(board), player);
            },
            py::arg("board"), py::arg("player") = 0, "Get expected rolls to bear off for one side")
        .def_static("position_index", &checkers_index, py::arg("checkers"),
                    "Map a 6-element checker array to a position index")
        .def_static("index_to_position", &position_of, py::arg("index"),
                    "Map a position index back to a 6-element checker array");
}

// The Python object of the strategy keeps its database alive.
void register_bearoff_strategy(py::module_& m) {
    // Strategy is named as the base class so that a BearoffStrategy can be passed wherever a
    // Strategy parameter is taken.
    py::class_<BearoffStrategy, Strategy, std::shared_ptr<BearoffStrategy>>(m, "BearoffStrategy")
        .def(py::init([](std::shared_ptr<Strategy> base, const BearoffDB* db) {
                 // keep_alive<1, 3> ties the db argument (index 3, after self and base) to the new
                 // object, because only a raw pointer reaches the constructor. none(false) refuses
                 // None for both arguments.
                 return std::make_shared<BearoffStrategy>(std::move(base), db);
             }),
             py::arg("base").none(false), py::arg("db").none(false), py::keep_alive<1, 3>())
        .def("set_root_pinned",
             [](BearoffStrategy& s, std::vector<int> nn_indices) {
                 // Root pinning exists only when the fallback is a BackgameAwarePairStrategy. Any
                 // other fallback makes the setter raise runtime_error.
                 auto* routed = dynamic_cast<orvane::BackgameAwarePairStrategy*>(s.fallback.get());
                 if (!routed) throw std::runtime_error("wrapped strategy has no root routing");
                 routed->set_root_pinned(std::move(nn_indices));
             },
             py::arg("nn_indices"))
        .def("root_pinned",
             [](const BearoffStrategy& s) {
                 // Unlike the setter, the getter does not fail for other fallbacks: it returns an
                 // empty list.
                 const auto* routed = dynamic_cast<const orvane::BackgameAwarePairStrategy*>(s.fallback.get());
                 return routed ? routed->root_pinned() : std::vector<int>{};
             })
        .def(
            "root_pin_for",
            [](const BearoffStrategy& s, const std::vector<int32_t>& root) { return s.root_pin_for(orvane::to_board(root)); },
            py::arg("root"));
}

}  // namespace

void register_bearoff(py::module_& m) {
    register_bearoff_db(m);
    register_bearoff_strategy(m);
    register_multipy_set_bearoff_db(m);
    register_rollout_set_bearoff_db(m);
}
