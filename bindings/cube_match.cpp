#include "registration.h"

void register_cube_and_match(py::module_& m) {
    (void)m;
}
