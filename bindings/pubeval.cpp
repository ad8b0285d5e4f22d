#include "registration.h"

void register_pubeval(py::module_& m) {
    (void)m;
}
