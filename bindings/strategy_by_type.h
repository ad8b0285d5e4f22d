#pragma once
// A neural strategy from a type name, weight-file paths and hidden sizes.

#include <memory>
#include <string>
#include <vector>

#include "registration.h"
#include "strategy.h"

namespace orvane {

// Throws std::invalid_argument for an unknown type name; the constructors
// check the list lengths and load every file.
std::shared_ptr<Strategy> make_strategy_by_type(const std::string& strategy_type,
                                                const std::vector<std::string>& weight_paths,
                                                const std::vector<int>& hidden_sizes);

}  // namespace orvane

// `create_strategy`; registered with the unified entry points, after every
// strategy class it can return.
void register_strategy_by_type(py::module_& m);
