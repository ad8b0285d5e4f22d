#include "registration.h"

void register_pair_networks(py::module_& m) {
    (void)m;
}
