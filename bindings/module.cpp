#include "gpu_training.h"
#include "registration.h"

PYBIND11_MODULE(orvane_native, m) {
    m.doc() = "orvane: a backgammon analysis and training engine implemented in C++";

    register_benchmark_records(m);
    register_pubeval(m);
    register_single_networks(m);
    register_nn_strategies(m);
    register_training(m);
    register_gameplan_networks(m);

    register_position_features(m);
    m.def("cuda_available", &orvane::cuda_available, "Check if CUDA GPU is available");
    register_position_moves(m);

    register_search(m);
    register_cube_and_match(m);
    register_bearoff(m);
    register_pair_networks(m);
    register_game_plan_pair_functions(m);
    register_backgame_aware(m);
}
