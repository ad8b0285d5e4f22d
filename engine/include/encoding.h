#pragma once
// The two network input encodings of a post-move board, seen from the side
// that has just moved (the player). Weight files are bound to these layouts.

#include <array>

#include "board.h"

namespace orvane {

inline constexpr int TESAURO_INPUTS = 196;
inline constexpr int EXTENDED_INPUTS = 244;

using TesauroInputs = std::array<float, TESAURO_INPUTS>;
using ExtendedInputs = std::array<float, EXTENDED_INPUTS>;

// Checker counts only: four units per point and side, bar and borne-off units.
TesauroInputs compute_tesauro_inputs(const Board& board);

// Checker counts plus the hand-made features of both sides: 122 values for
// the player, then 122 for the opponent computed on the flipped board.
ExtendedInputs compute_extended_contact_inputs(const Board& board);

}  // namespace orvane
