#include "registration.h"

void register_gameplan_networks(py::module_& m) {
    (void)m;
}
