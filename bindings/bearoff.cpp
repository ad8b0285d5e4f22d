#include "registration.h"

void register_bearoff(py::module_& m) {
    (void)m;
}
