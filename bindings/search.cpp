#include "registration.h"

void register_search(py::module_& m) {
    (void)m;
}
