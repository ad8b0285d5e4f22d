#pragma once
// Checks of Python arguments that the engine would otherwise take silently,
// made at the entry of a call before any work. Refusals are
// std::invalid_argument (Python ValueError) naming the argument.

#include <string>

namespace orvane {

// Names an argument in a refusal: a parameter, or item `index` of one.
struct ArgName {
    const char* name;
    long index = -1;
};

// "board", or "positions[3]" for an item.
std::string arg_label(ArgName where);

// A score is both away counts 0 (money play) or both from 1 to 25, the size
// of the match equity table; anything else would be read through its clamp.
void check_away_counts(int away1, int away2);
void check_away_counts(int away1, int away2, ArgName where);

// The depth limit of a search, checked before anything is built: the
// engine's own refusal, raised early.
void check_depth_limit(int n_plies, int limit);

}  // namespace orvane
