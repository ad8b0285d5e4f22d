#include "registration.h"

void register_backgame_aware(py::module_& m) {
    (void)m;
}
