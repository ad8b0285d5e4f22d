/*
 * Shared bodies for the game-playing module functions: a None check for PubEval weight sources, a
 * runner that plays a series in parallel outside the interpreter lock, and a wrapper that seats
 * PubEval as player 2. The file also binds the read-only GameStats class.
 */
#include "game_functions.h"

#include <stdexcept>
#include <string>

#include "interruptible.h"

namespace py = pybind11;

namespace orvane {

PubEval::WeightSource weight_source(const PubEval::WeightSource* source, const char* arg_name) {
    // None arrives here as a null pointer, and the runtime_error names the argument so the message
    // points at the right parameter.
    if (!source) throw std::runtime_error(std::string(arg_name) + " must be a PubEvalWeights member, not None");
    return *source;
}

GameStats play_series(const Strategy& p1, const Strategy& p2, int n_games, uint32_t seed, int n_threads) {
    return run_interruptible([&] { return play_games_parallel(p1, p2, n_games, seed, n_threads); });
}

GameStats play_vs_pubeval(const Strategy& p1, const PubEval::WeightSource* pe_weights, int n_games, uint32_t seed,
                          int n_threads) {
    // p2 lives on this frame, so it outlasts the whole series run below.
    const PubEval p2(weight_source(pe_weights, "pe_weights"));
    return play_series(p1, p2, n_games, seed, n_threads);
}

}  // namespace orvane

void register_game_stats(py::module_& m) {
    using orvane::GameStats;
    py::class_<GameStats>(m, "GameStats")
        .def_readonly("n_games", &GameStats::n_games)
        .def_readonly("p1_wins", &GameStats::p1_wins)
        .def_readonly("p1_gammons", &GameStats::p1_gammons)
        .def_readonly("p1_backgammons", &GameStats::p1_backgammons)
        .def_readonly("p2_wins", &GameStats::p2_wins)
        .def_readonly("p2_gammons", &GameStats::p2_gammons)
        .def_readonly("p2_backgammons", &GameStats::p2_backgammons)
        .def("avg_ppg", &GameStats::avg_ppg);
}
