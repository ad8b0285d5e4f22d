/*
 * Exposes board flipping, move generation, the game-over test and probability inversion to Python.
 * Boards arrive as lists, pass through to_board, and come back as plain lists through to_list.
 * Single-die moves also report where the moving checker came from and where it went, worked out by
 * comparing each resulting board with the starting one.
 */
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "board.h"
#include "board_arg.h"
#include "moves.h"
#include "registration.h"

namespace {

using orvane::Board;
using orvane::Boards;

std::vector<int32_t> to_list(const Board& b) { return {b.begin(), b.end()}; }

// The generator is defined for real dice only; anything else would make it
// address points that do not exist.
void check_die(int die) {
    if (die < 1 || die > 6) throw std::invalid_argument("Dice values must be between 1 and 6");
}

std::vector<std::vector<int32_t>> possible_moves(const std::vector<int32_t>& values, int die1, int die2) {
    const Board board = orvane::to_board(values);
    // The board is converted and both dice are checked before anything is generated.
    check_die(die1);
    check_die(die2);
    Boards boards;
    orvane::possible_boards(board, die1, die2, boards);
    std::vector<std::vector<int32_t>> result;
    result.reserve(boards.size());
    for (const Board& b : boards) result.push_back(to_list(b));
    return result;
}

// The point the moved checker left: 25 from the bar, -1 when none lost one.
int moved_from(const Board& before, const Board& after) {
    // A drop in the player's bar count means the checker entered from the bar. Otherwise the first
    // point from 1 to 24 whose own count fell is the source. Opponent points hold negative counts,
    // so they can never match.
    if (before[orvane::PLAYER_BAR] > 0 && after[orvane::PLAYER_BAR] < before[orvane::PLAYER_BAR])
        return orvane::PLAYER_BAR;
    for (int i = 1; i <= 24; ++i)
        if (std::max(after[i], 0) < before[i]) return i;
    return -1;
}

// The point the moved checker reached: 0 when it was borne off.
int moved_to(const Board& before, const Board& after) {
    for (int i = 1; i <= 24; ++i) {
        // For an empty point or one the player already holds, the target is the point whose own
        // count rose. For an opponent's point, it is the point that turned positive, which is a
        // hit. For example, before -1 and after 1 gives that point. When no point grows, the
        // checker was borne off and 0 is returned.
        const bool grew = before[i] >= 0 ? before[i] < std::max(after[i], 0) : after[i] > 0;
        if (grew) return i;
    }
    return 0;
}

py::list possible_single_die_moves(const std::vector<int32_t>& values, int die) {
    const Board board = orvane::to_board(values);
    check_die(die);
    Boards boards;
    orvane::possible_boards_one_die(board, die, boards);
    py::list result;
    for (const Board& b : boards) {
        py::dict move;
        move["from"] = moved_from(board, b);
        move["to"] = moved_to(board, b);
        move["board"] = to_list(b);
        result.append(std::move(move));
    }
    return result;
}

std::array<float, 5> invert_probs(const std::array<float, 5>& p) {
    // Takes the complement of p[0] and swaps the pair at 1-2 with the pair at 3-4. For example,
    // {0.6, 0.2, 0.05, 0.1, 0.01} becomes {0.4, 0.1, 0.01, 0.2, 0.05}.
    return {1.0f - p[0], p[3], p[4], p[1], p[2]};
}

}  // namespace

void register_position_moves(py::module_& m) {
    m.def(
        "flip_board", [](const std::vector<int32_t>& values) { return to_list(orvane::flip(orvane::to_board(values))); },
        "Flip board perspective");
    m.def("possible_moves", &possible_moves, "Generate all legal post-move boards");
    m.def("possible_single_die_moves", &possible_single_die_moves,
          "Generate all legal single-die moves with from/to info", py::arg("board"), py::arg("die"));
    m.def(
        "check_game_over",
        [](const std::vector<int32_t>& values) { return orvane::check_game_over(orvane::to_board(values)); },
        "Check if game is over. Returns 0=not over, 1/2/3=win single/gammon/bg, -1/-2/-3=loss", py::arg("board"));
    m.def("invert_probs_py", &invert_probs, "Invert probabilities from one perspective to the other");
}
