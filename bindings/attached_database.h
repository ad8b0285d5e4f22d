#pragma once
// Keeps a database alive while it is attached to a strategy object that reads
// it through a plain pointer.

#include <pybind11/pybind11.h>

#include <memory>

#include "bearoff.h"

namespace orvane {

// One hold per Python object: the next attachment replaces it, a null
// database (detaching) drops it, and so does the object's end.
void hold_while_attached(pybind11::handle strategy, std::shared_ptr<const BearoffDB> db);

}  // namespace orvane
