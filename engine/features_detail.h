#pragma once
// The features work on bit masks of the board, built once per board and shared
// by every feature; the 244-input encoder builds them once per side and also
// shares the opponent's highest point and the side views. The escape lookups
// here skip the once-check, which the library has already passed while it was
// loaded.

#include <bit>
#include <cstdint>
#include <utility>

#include "board.h"
#include "position_features.h"

namespace orvane::detail {

// Bit i stands for board entry i.
struct PointMasks {
    uint32_t player;         // entry above 0: points 1..24 and the player's bar (bit 25)
    uint32_t player_made;    // entry 2 or more, same range
    uint32_t player_pair;    // entry exactly 2, same range
    uint32_t opponent;       // entry below 0: points 1..24
    uint32_t opponent_blot;  // entry -1: points 1..24
    uint32_t opponent_made;  // entry -2 or less: points 1..24
    bool moderate;           // every entry within +-4095: sums of counts and pips fit 32 bits
};

inline constexpr uint32_t POINTS = 0x1fffffe;  // bits 1..24

PointMasks point_masks(const Board& board);

// A side view reduced to its made points: bit k (0..23) set when view entry k
// holds 2 or more checkers. The bar never enters an escape mask.
uint32_t made_view(const SideView& view);
// Made views straight from the board: the player's and the opponent's.
inline uint32_t player_made_view(const PointMasks& m) { return m.player_made >> 1 & 0xffffff; }
uint32_t opponent_made_view(const PointMasks& m);

int escapes_unchecked(uint32_t made_view, int n);
int escapes1_unchecked(uint32_t made_view, int n);

// Highest set bit, 0 for none; bit 0 (the opponent's bar) is never a point
// of these masks, which spares the zero test.
inline int highest_point(uint32_t points) { return 31 - std::countl_zero(points | 1); }
inline int opponent_highest_point(const PointMasks& m) { return highest_point(m.opponent); }

std::pair<float, float> prob_no_enter_from_bar(const PointMasks& m);
std::pair<int, int> forward_anchor_points(const PointMasks& m);
inline int max_point(const PointMasks& m) { return highest_point(m.player & POINTS); }
inline int max_anchor_point(const PointMasks& m) { return highest_point(m.player_made & POINTS); }
int hitting_shots(const PointMasks& m);
int double_hitting_shots(const PointMasks& m);
int back_escapes(const PointMasks& m);
int compute_piploss(const Board& board, const PointMasks& m);
float backbone(const Board& board, const PointMasks& m);
float backg(const Board& board, const PointMasks& m);
float backg1(const Board& board, const PointMasks& m);
int enter_loss(const Board& board, const PointMasks& m);

int break_contact(const Board& board, const PointMasks& m, int r);
int free_pip(const Board& board, const PointMasks& m, int r);
int timing(const Board& board, const PointMasks& m, int r);
int moment2(const Board& board, const PointMasks& m);
float containment(uint32_t own_made_view);
float acontainment(uint32_t own_made_view, int r);
int mobility(const Board& board, const PointMasks& m, uint32_t other_made_view);
int back_rescue_escapes(uint32_t own_made_view, int r);

}  // namespace orvane::detail
