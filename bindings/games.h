#pragma once
#include <pybind11/pybind11.h>

namespace py = pybind11;

// play_games_nn_vs_pubeval, play_games_multi_nn_vs_pubeval and
// play_games_3nn_vs_pubeval: in the training area, after supervised_train and
// before create_extended_from_tesauro.
void register_training_games(py::module_& m);
