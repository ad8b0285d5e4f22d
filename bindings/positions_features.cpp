#include "registration.h"

void register_position_features(py::module_& m) {
    (void)m;
}
