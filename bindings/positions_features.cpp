/*
 * Exposes position predicates, classifications, hand-written features and network input encodings
 * to Python. Single-board functions take a list of ints and convert it with to_board. Batch
 * functions take an [N, 26] int32 array: board_rows checks its shape before any output is
 * allocated, and board_row copies one row into a Board. Integer backgame categories and phases are
 * turned into strings by two switch tables, where any unlisted code becomes "none". Only the
 * encoding batch releases the interpreter lock, and it does so only while it fills the buffer it
 * has already allocated.
 */
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "backgame.h"
#include "board_arg.h"
#include "encoding.h"
#include "game_plan.h"
#include "position_features.h"
#include "registration.h"

namespace {

using namespace orvane;

using BoardArg = const std::vector<int32_t>&;
// Any array-like is accepted and copied into one C-ordered int32 block.
using BoardArray = py::array_t<int32_t, py::array::c_style | py::array::forcecast>;

// Builds a new 1-D float32 array of length N and copies the fixed-size result into it, so the
// returned array shares no memory with the C++ value.
template <std::size_t N>
py::array_t<float> to_numpy(const std::array<float, N>& values) {
    py::array_t<float> out(static_cast<py::ssize_t>(N));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

// BACKGAME_DEEP, MIDDLE and DOUBLE map to their names, and any other value maps to "none".
const char* backgame_category_name(int category) {
    switch (category) {
        case BACKGAME_DEEP: return "deep";
        case BACKGAME_MIDDLE: return "middle";
        case BACKGAME_DOUBLE: return "double";
        default: return "none";
    }
}

// Like the category table, any phase code not listed here, including an out-of-range one, is
// reported as "none".
const char* backgame_phase_name(int phase) {
    switch (phase) {
        case PHASE_WAITING: return "waiting";
        case PHASE_BEAR_IN: return "bear_in";
        case PHASE_EARLY_CONTAINMENT: return "early_containment";
        case PHASE_LATE_CONTAINMENT: return "late_containment";
        default: return "none";
    }
}

// Checked before anything is allocated.
py::ssize_t board_rows(const BoardArray& boards) {
    // A 1-D array, or rows of any width other than 26, are rejected here. For example, shape (3,
    // 26) gives 3 rows, while shape (3, 25) or (78,) throws.
    if (boards.ndim() != 2 || boards.shape(1) != 26) throw std::runtime_error("boards must be shape [N, 26]");
    return boards.shape(0);
}

Board board_row(const int32_t* rows, py::ssize_t i) {
    Board b;
    // Copies sizeof(Board) bytes starting at element i * 26, which relies on Board being exactly
    // 26 contiguous int32 values. Row 2, for example, starts at element 52.
    std::memcpy(b.data(), rows + i * 26, sizeof(Board));
    return b;
}

template <typename Feature>
void def_feature(py::module_& m, const char* name, Feature feature) {
    // The feature function pointer is captured by value, and the board list is converted before
    // each call.
    m.def(name, [feature](BoardArg board) { return feature(to_board(board)); });
}

constexpr const char* BACKGAME_CATEGORY_DOC =
    "Stage 11 backgame category of the position (either side): 'deep' (21/31/32), 'middle' "
    "(41/42/51/52), 'double' (43/53/54), or 'none'. Applies Stage 9's backgame detection first.";
constexpr const char* CONTAINMENT_DOC =
    "True when the position is a containment game (either side the escaper): the escaper has >= 3 "
    "checkers off and 1-3 stragglers that a container checker can still hit. The rule is the one of "
    "the reference containment-game script.";
constexpr const char* SNAKE_DOC =
    "True when the position is a snake (either side the holder): a run of >= 4 consecutive made points "
    "on the opponent's half of the board trapping >= 1 straggler while the opponent has >= 10 checkers "
    "home. The rule is the one of the reference snake script.";
constexpr const char* MASSIVE_DOC =
    "True when the position is a massive back game (either side the holder): >= 3 anchors in the "
    "opponent's home board, or >= 2 anchors and >= 7 checkers back, behind on pips; never a containment "
    "game or a snake. The benchmark's 'massive backgame' family filter.";
constexpr const char* BACKGAME_PHASE_DOC =
    "Stage 11 back-game phase of the position (either side), independent of the plan-pair gate: "
    "'waiting', 'bear_in', 'early_containment', 'late_containment', or 'none' when no side qualifies "
    "as the holder.";

}  // namespace

void register_position_features(py::module_& m) {
    m.def("is_race", [](BoardArg board) { return is_race(to_board(board)); });
    m.def("is_crashed", [](BoardArg board) { return is_crashed(to_board(board)); });
    // The race test runs first, so a race position is never reported as crashed.
    m.def("classify_position", [](BoardArg board) {
        const Board b = to_board(board);
        if (is_race(b)) return std::string("race");
        return std::string(is_crashed(b) ? "crashed" : "contact");
    });
    m.def("classify_game_plan",
          [](BoardArg board) { return std::string(game_plan_name(classify_game_plan(to_board(board)))); });
    m.def(
        "backgame_category",
        [](BoardArg board) { return std::string(backgame_category_name(backgame_category(to_board(board)))); },
        py::arg("board"), BACKGAME_CATEGORY_DOC);
    m.def(
        "containment_category", [](BoardArg board) { return containment_category(to_board(board)); },
        py::arg("board"), CONTAINMENT_DOC);
    m.def(
        "snake_category", [](BoardArg board) { return snake_category(to_board(board)); }, py::arg("board"),
        SNAKE_DOC);
    m.def(
        "massive_category", [](BoardArg board) { return massive_category(to_board(board)); }, py::arg("board"),
        MASSIVE_DOC);
    m.def(
        "backgame_phase",
        [](BoardArg board) { return std::string(backgame_phase_name(backgame_phase(to_board(board)))); },
        py::arg("board"), BACKGAME_PHASE_DOC);

    m.def(
        "classify_game_plans_batch",
        [](const BoardArray& boards) {
            // This loop keeps the interpreter lock. One int32 plan code is written per row.
            const py::ssize_t n = board_rows(boards);
            py::array_t<int32_t> plans(n);
            int32_t* out = plans.mutable_data();
            const int32_t* rows = boards.data();
            for (py::ssize_t i = 0; i < n; ++i) out[i] = classify_game_plan(board_row(rows, i));
            return plans;
        },
        py::arg("boards"),
        "Classify game plan for a batch of boards. Returns int array: 0=purerace, 1=racing, 2=attacking, "
        "3=priming, 4=anchoring");

    m.def("compute_extended_contact_inputs",
          [](BoardArg board) { return to_numpy(compute_extended_contact_inputs(to_board(board))); });

    m.def(
        "encode_boards_batch",
        [](const BoardArray& boards, int n_inputs) {
            const py::ssize_t n = board_rows(boards);
            // Rows hold at most the 244 values of the extended encoding.
            if (n_inputs < 0 || n_inputs > EXTENDED_INPUTS)
                throw std::invalid_argument("n_inputs must be between 0 and 244");
            // Both arrays are made while the lock is still held, because creating Python objects
            // needs it.
            py::array_t<float> encoded({n, static_cast<py::ssize_t>(n_inputs)});
            float* out = encoded.mutable_data();
            const int32_t* rows = boards.data();
            {
                // Only raw buffers are touched inside this block, so other Python threads can run
                // while the rows are encoded.
                py::gil_scoped_release release;
                for (py::ssize_t i = 0; i < n; ++i) {
                    const Board b = board_row(rows, i);
                    float* row = out + i * n_inputs;
                    // Only a count equal to TESAURO_INPUTS selects the Tesauro encoding. Any other
                    // count takes a prefix of the extended encoding: with n_inputs 200, each row
                    // gets the first 200 extended values.
                    if (n_inputs == TESAURO_INPUTS) {
                        const TesauroInputs t = compute_tesauro_inputs(b);
                        std::copy(t.begin(), t.end(), row);
                    } else {
                        const ExtendedInputs e = compute_extended_contact_inputs(b);
                        std::copy_n(e.begin(), n_inputs, row);
                    }
                }
            }
            return encoded;
        },
        py::arg("boards"), py::arg("n_inputs") = EXTENDED_INPUTS, "Batch-encode boards [N,26] int32 -> [N,n_inputs] float32");

    m.def("compute_tesauro_inputs", [](BoardArg board) { return to_numpy(compute_tesauro_inputs(to_board(board))); });

    // Each name below is bound to a function of one Board through def_feature.
    def_feature(m, "hitting_shots", hitting_shots);
    def_feature(m, "double_hitting_shots", double_hitting_shots);
    def_feature(m, "back_escapes", back_escapes);
    def_feature(m, "max_point", max_point);
    def_feature(m, "max_anchor_point", max_anchor_point);
    def_feature(m, "prob_no_enter_from_bar", prob_no_enter_from_bar);
    def_feature(m, "forward_anchor_points", forward_anchor_points);
    // The cast picks the overload that takes only a Board, since the bare name is ambiguous when
    // the function is overloaded. The other casts below do the same.
    def_feature(m, "break_contact", static_cast<int (*)(const Board&)>(break_contact));
    def_feature(m, "free_pip", static_cast<int (*)(const Board&)>(free_pip));
    def_feature(m, "compute_piploss", compute_piploss);
    def_feature(m, "timing_feature", static_cast<int (*)(const Board&)>(timing));
    def_feature(m, "backbone_feature", backbone);
    def_feature(m, "backg_feature", backg);
    def_feature(m, "backg1_feature", backg1);
    def_feature(m, "enter_loss", enter_loss);
    def_feature(m, "containment_feature", static_cast<float (*)(const Board&)>(containment));
    def_feature(m, "acontainment_feature", static_cast<float (*)(const Board&)>(acontainment));
    def_feature(m, "mobility_feature", static_cast<int (*)(const Board&)>(mobility));
    def_feature(m, "moment2_feature", moment2);
    def_feature(m, "back_rescue_escapes", static_cast<int (*)(const Board&)>(back_rescue_escapes));

    m.def("init_escape_tables", &init_escape_tables,
          "Initialize the escape lookup tables (called automatically on first use)");
}

void register_game_plan_pair_functions(py::module_& m) {
    m.def(
        "classify_game_plan_pairs_batch",
        [](const BoardArray& boards) {
            // The shape check runs before the two output arrays are allocated.
            const py::ssize_t n = board_rows(boards);
            py::array_t<int32_t> player(n), opponent(n);
            int32_t* own = player.mutable_data();
            int32_t* other = opponent.mutable_data();
            const int32_t* rows = boards.data();
            for (py::ssize_t i = 0; i < n; ++i) {
                const Board b = board_row(rows, i);
                own[i] = classify_game_plan(b);
                // The opponent's plan comes from the same classifier applied to the flipped board,
                // so both plans are judged from the side to move.
                other[i] = classify_game_plan(flip(b));
            }
            // Both arrays have N entries, and index i in each describes the same input row.
            return py::make_tuple(player, opponent);
        },
        py::arg("boards"),
        "Classify (player, opponent) game plans for a batch of boards. Returns (player_plans, "
        "opponent_plans) as int32 arrays (0-4).");

    m.def(
        "game_plan_pair_names",
        [] {
            py::list names;
            // Each C string is copied into a new Python str as it is appended.
            for (const char* name : game_plan_pair_names()) names.append(name);
            return names;
        },
        "Return list of 17 pair names (purerace, race_race, race_att, ...)");
}
