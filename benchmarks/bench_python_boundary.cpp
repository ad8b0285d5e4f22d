// The Python boundary, former code and current code side by side in one
// embedded interpreter: boards read from lists (a 1-ply move choice spends
// most of its conversion time there), with and without the position check, an (n, 26) numpy array taken as a list
// of boards, and the result dictionaries of batch_checker_play.
//
// numpy is imported from the interpreter's path; run with PYTHONPATH set to
// the virtual environment's site-packages to include that part.

#include <pybind11/embed.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../bindings/board_arg.h"
#include "../bindings/board_sequences.h"
#include "../bindings/play_dicts.h"
#include "moves.h"
#include "play.h"
#include "random_decisions.h"

namespace py = pybind11;
using namespace orvane;
using Clock = std::chrono::steady_clock;

namespace {

// The former dictionary builder: every key a new string, set through the
// binding library's item proxies.
py::list former_play_dicts(const std::vector<std::vector<CheckerPlayCandidate>>& lists, int n_plies) {
    const std::string deep_label = std::to_string(n_plies) + "-ply";
    py::list out;
    for (const auto& plays : lists) {
        py::list moves;
        for (const CheckerPlayCandidate& c : plays) {
            py::dict move;
            move["board"] = py::cast(std::vector<int32_t>(c.board.begin(), c.board.end()));
            move["equity"] = double(c.equity);
            move["cubeless_equity"] = double(c.cubeless_equity);
            py::list probs;
            for (float v : c.probs) probs.append(double(v));
            move["probs"] = probs;
            move["equity_diff"] = double(c.equity - plays.front().equity);
            move["eval_level"] = c.rescored ? deep_label : std::string("1-ply");
            moves.append(move);
        }
        py::dict item;
        item["moves"] = moves;
        out.append(item);
    }
    return out;
}

// Best of `rounds` timings of f, in seconds.
template <class F>
double best_time(int rounds, F f) {
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
        const auto t = Clock::now();
        f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
    }
    return best;
}

void report(const char* what, double former, double current) {
    std::printf("%-44s former %8.2f ms  current %8.2f ms  ratio %.2fx\n", what, 1e3 * former, 1e3 * current,
                former / current);
}

py::list board_lists(const std::vector<bench::Decision>& decisions) {
    py::list all;
    for (const auto& d : decisions) {
        py::list candidates;
        for (const Board& b : d.candidates) candidates.append(py::cast(std::vector<int32_t>(b.begin(), b.end())));
        all.append(candidates);
    }
    return all;
}

}  // namespace

int main() {
    py::scoped_interpreter interpreter;
    const int rounds = 7;
    const auto decisions = bench::random_decisions(2000, 3);

    // Lists of candidate boards, as a 1-ply best_move_index receives them.
    const py::list lists = board_lists(decisions);
    long sink = 0;
    auto convert = [&](auto read) {
        return best_time(rounds, [&] {
            for (const py::handle candidates : lists)
                for (const py::handle c : candidates) sink += read(c)[1];
        });
    };
    const double list_former = convert([](py::handle c) { return to_board(c.cast<std::vector<int32_t>>()); });
    const double list_current = convert([](py::handle c) { return board_from(c); });
    report("candidate lists of 26 ints (2000 decisions)", list_former, list_current);
    // The analysis functions also check each board's contents once at the boundary.
    const double list_checked = convert([](py::handle c) {
        const Board b = board_from(c);
        check_position(b, {"candidates", 0});
        return b;
    });
    report("the same lists read and checked as positions", list_current, list_checked);

    // One big list of boards as a numpy array.
    try {
        py::module_ np = py::module_::import("numpy");
        py::list flat;
        for (const py::handle candidates : lists)
            for (const py::handle c : candidates) flat.append(c);
        const py::object arr = np.attr("array")(flat, py::arg("dtype") = "int32");
        std::vector<std::vector<int32_t>> rows;
        const double np_former = best_time(rounds, [&] { rows = arr.cast<std::vector<std::vector<int32_t>>>(); });
        const double np_current = best_time(rounds, [&] { rows_from(arr, false, rows); });
        char label[64];
        std::snprintf(label, sizeof label, "numpy (%zu, 26) int32 array as boards", rows.size());
        report(label, np_former, np_current);
    } catch (const py::error_already_set&) {
        std::printf("numpy not importable: array conversion skipped\n");
    }

    // The result lists of a 1-ply batch_checker_play over the decisions.
    std::vector<std::vector<CheckerPlayCandidate>> plays(decisions.size());
    for (size_t i = 0; i < decisions.size(); ++i)
        for (const Board& b : decisions[i].candidates) {
            CheckerPlayCandidate c;
            c.board = b;
            c.equity = 0.01f * float(plays[i].size());
            c.cubeless_equity = c.equity;
            c.probs = {0.5f, 0.1f, 0.01f, 0.1f, 0.01f};
            plays[i].push_back(c);
        }
    // Building only: each result is freed outside the timing.
    auto build_time = [&](auto build) {
        double best = 1e9;
        for (int r = 0; r < rounds; ++r) {
            const auto t = Clock::now();
            py::list result = build(plays, 1);
            best = std::min(best, std::chrono::duration<double>(Clock::now() - t).count());
            sink += long(result.size());
        }
        return best;
    };
    const double dict_former = build_time(former_play_dicts);
    const double dict_current = build_time(checker_play_dicts);
    report("batch_checker_play result dictionaries", dict_former, dict_current);
    if (former_play_dicts(plays, 2).equal(checker_play_dicts(plays, 2)))
        std::printf("dictionaries equal\n");
    else
        std::printf("dictionaries DIFFER\n");
    std::printf("(checksum %ld)\n", sink);
    return 0;
}
