#pragma once
// Bodies shared by the play_games_ module functions.

#include <pybind11/pybind11.h>

#include <cstdint>

#include "play.h"
#include "pubeval.h"
#include "strategy.h"

namespace orvane {

// The weight source of a PubEval player; None gives a clear error instead of
// an empty one.
PubEval::WeightSource weight_source(const PubEval::WeightSource* source, const char* arg_name);

// Plays the series with the interpreter lock released. A negative n_games is
// refused (ValueError).
GameStats play_series(const Strategy& p1, const Strategy& p2, int n_games, uint32_t seed, int n_threads);

// PubEval with the given weights as player 2.
GameStats play_vs_pubeval(const Strategy& p1, const PubEval::WeightSource* pe_weights, int n_games, uint32_t seed,
                          int n_threads);

}  // namespace orvane

// The GameStats class.
void register_game_stats(pybind11::module_& m);
