#include "registration.h"

void register_position_moves(py::module_& m) {
    (void)m;
}
