#include "registration.h"

void register_position_features(py::module_& m) {
    (void)m;
}

void register_game_plan_pair_functions(py::module_& m) {
    (void)m;
}
