#include "registration.h"

void register_single_networks(py::module_& m) {
    (void)m;
}
