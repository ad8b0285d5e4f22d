#pragma once
// Candidate filters of the search: how many candidate moves survive a stage
// and within which equity window below the best one.

#include <cstdint>

namespace orvane {

struct MoveFilter {
    int32_t max_moves = 8;
    float threshold = 0.16f;

    bool operator==(const MoveFilter&) const = default;
};

// One stage of a filter chain: candidates scored at `ply`, then cut.
struct MoveFilterStep {
    int32_t ply = 0;
    int32_t max_moves = 0;
    float threshold = 0.0f;
};

inline constexpr MoveFilter MOVE_FILTER_TINY{5, 0.08f};
inline constexpr MoveFilter MOVE_FILTER_NARROW{8, 0.12f};
inline constexpr MoveFilter MOVE_FILTER_NORMAL{8, 0.16f};
inline constexpr MoveFilter MOVE_FILTER_LARGE{16, 0.32f};
inline constexpr MoveFilter MOVE_FILTER_HUGE{20, 0.44f};

}  // namespace orvane
