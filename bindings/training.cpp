#include "registration.h"

void register_training(py::module_& m) {
    (void)m;
}
