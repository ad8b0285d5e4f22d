#pragma once
#include <array>

namespace orvane {

// win, win gammon, win backgammon, lose gammon, lose backgammon; each includes
// the stronger results.
using Probs = std::array<float, 5>;

}  // namespace orvane
