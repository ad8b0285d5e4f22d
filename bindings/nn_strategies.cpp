#include "registration.h"

void register_nn_strategies(py::module_& m) {
    (void)m;
}
