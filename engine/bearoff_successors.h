#pragma once
// Move choice of the bearoff generator, worked on the six home-point counts of
// one side instead of full boards.

#include <cstdint>

namespace orvane {

// The successor a perfect racer picks for the roll: the legal result with the
// smallest `mean_rolls` entry, the one whose counts (point 1 first) compare
// smallest among equal ones. That is the first of the equals in the ascending
// board order of the general move generator, so the choice is the same.
// `counts` holds points 1..6 of a position with at least one checker.
uint32_t bearoff_best_successor(const float* mean_rolls, const int* counts, int die1, int die2);

}  // namespace orvane
