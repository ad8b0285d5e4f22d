/*
 * Defines the orvane_native extension module by calling each area's registration function in turn.
 * Order matters because pybind11 fixes a parameter's type name when a function is registered.
 * Classes therefore come before the functions that take them where possible, such as NeuralNetwork
 * before the NNStrategy constructor that accepts one, and benchmark records before the scoring
 * functions. The late_class_arg wrappers cover the remaining cases.
 */
#include "gpu_training.h"
#include "registration.h"
#include "training_functions.h"

PYBIND11_MODULE(orvane_native, m) {
    m.doc() = "orvane: a backgammon analysis and training engine implemented in C++";
    register_rollout_exception(m);
    // Runs at import, so the Ctrl-C watch knows Python's main thread before any long call starts.
    // It also installs the translator that turns CallInterrupted into KeyboardInterrupt.
    register_interruption(m);

    register_benchmark_records(m);
    register_pubeval(m);
    register_single_networks(m);
    register_nn_strategies(m);
    register_training(m);
    register_gameplan_networks(m);

    register_position_features(m);
    m.def("cuda_available", &orvane::cuda_available, "Check if CUDA GPU is available");
    m.def("cuda_supervised_train", &orvane::training_bindings::cuda_supervised_train,
          "Run GPU-accelerated supervised learning training", py::arg("boards"), py::arg("targets"),
          py::arg("weights_path") = "", py::arg("n_hidden") = 120, py::arg("n_inputs") = 196, py::arg("alpha") = 1.0f,
          py::arg("epochs") = 100, py::arg("batch_size") = 4096, py::arg("seed") = 42u, py::arg("print_interval") = 1,
          py::arg("save_path") = "", py::arg("benchmark_scenarios") = py::none(),
          py::arg("sample_weights") = py::none(), py::arg("label") = "");
    m.def("cuda_supervised_train_preencoded", &orvane::training_bindings::cuda_supervised_train_preencoded,
          "GPU SL training with pre-encoded float inputs (skips CPU encoding)", py::arg("inputs"),
          py::arg("targets"), py::arg("weights_path") = "", py::arg("n_hidden") = 120, py::arg("n_inputs") = 196,
          py::arg("alpha") = 1.0f, py::arg("epochs") = 100, py::arg("batch_size") = 4096, py::arg("seed") = 42u,
          py::arg("print_interval") = 1, py::arg("save_path") = "", py::arg("benchmark_scenarios") = py::none(),
          py::arg("sample_weights") = py::none(), py::arg("label") = "");
    register_position_moves(m);

    register_search(m);
    register_rollouts(m);
    register_cube_and_match(m);
    register_bearoff(m);
    register_pair_networks(m);
    register_game_plan_pair_functions(m);
    register_backgame_aware(m);
}
