#pragma once
// Variants of the features for the 244-input encoder: they take the quantities
// the encoder shares between features (the opponent's highest point, the side
// views) and read the escape tables without the once-check, which the library
// has already passed while it was loaded.

#include "board.h"
#include "position_features.h"

namespace orvane::detail {

int escapes_unchecked(const SideView& view, int n);
int escapes1_unchecked(const SideView& view, int n);

int break_contact(const Board& board, int r);
int free_pip(const Board& board, int r);
int timing(const Board& board, int r);
float containment(const SideView& own_view);
float acontainment(const SideView& own_view, int r);
int mobility(const Board& board, const SideView& other_view);
int back_rescue_escapes(const SideView& own_view, int r);

}  // namespace orvane::detail
