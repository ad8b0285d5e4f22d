#include "encoding.h"

#include <cstring>

#include "features_detail.h"
#include "position_features.h"

namespace orvane {

namespace {

using Units = std::array<float, 4>;

// Four units per count; counts above 15 read as 15.
constexpr std::array<Units, 16> POINT_UNITS = [] {
    std::array<Units, 16> table{};
    for (int n = 1; n <= 15; ++n)
        table[n] = {1.0f, n >= 2 ? 1.0f : 0.0f, n >= 3 ? 1.0f : 0.0f, n >= 4 ? float(n - 3) / 2.0f : 0.0f};
    return table;
}();

const Units& player_units(int32_t entry) { return POINT_UNITS[entry <= 0 ? 0 : (entry > 15 ? 15 : entry)]; }
const Units& opponent_units(int32_t entry) { return POINT_UNITS[entry >= 0 ? 0 : (entry < -15 ? 15 : -entry)]; }

// Both sides' units in the player's numbering: board point 1 first. Each
// point's four units are one 16-byte row of the table, copied whole.
void write_point_units(const Board& b, float* player, float* opponent) {
    for (int i = 1; i <= 24; ++i) {
        std::memcpy(player + 4 * (i - 1), player_units(b[i]).data(), sizeof(Units));
        std::memcpy(opponent + 4 * (i - 1), opponent_units(b[i]).data(), sizeof(Units));
    }
}

constexpr float HALF = 0.5f;
constexpr float FIFTEENTH = 0.06666667f;
constexpr float FIFTH = 0.2f;
constexpr float SIXTH = 0.16666667f;
constexpr float NO_ANCHOR = 2.0f;
constexpr float PER_ROLL = 0.027777778f;
constexpr float PER_POINT = 0.041666668f;
constexpr float BREAK_CONTACT_SCALE = 0.005988024f;
constexpr float HUNDREDTH = 0.01f;
constexpr float PIPLOSS_SCALE = 0.0023148148f;
constexpr float MOBILITY_SCALE = 0.00027777778f;
constexpr float MOMENT2_SCALE = 0.0025f;
constexpr float ENTER_LOSS_SCALE = 0.0034013605f;

void write_borne_off_units(int k, float* out) {
    out[0] = k <= 4 ? float(k) * FIFTH : 1.0f;
    out[1] = k <= 5 ? 0.0f : (k <= 9 ? float(k - 5) * FIFTH : 1.0f);
    out[2] = k <= 10 ? 0.0f : float(k - 10) * FIFTH;
}

// Values 96..121 of one side. `own` is the board seen by that side and `m` its
// masks, `r` the highest point holding a checker of the other side; the made
// views are the side's own points and the other side's points, each in its
// owner's numbering.
void write_side_features(const Board& own, const detail::PointMasks& m, int r, uint32_t own_view,
                         uint32_t other_view, float no_enter, int forward_anchor, float* out) {
    out[0] = float(own[PLAYER_BAR]) * HALF;
    write_borne_off_units(player_borne_off(own), out + 1);
    out[4] = no_enter;
    out[5] = forward_anchor != 0 ? float(forward_anchor) * SIXTH : NO_ANCHOR;
    out[6] = float(detail::hitting_shots(m)) * PER_ROLL;
    out[7] = float(detail::double_hitting_shots(m)) * PER_ROLL;
    out[8] = float(detail::back_escapes(m)) * PER_ROLL;
    out[9] = float(detail::max_point(m)) * PER_POINT;
    out[10] = float(detail::max_anchor_point(m)) * PER_POINT;
    out[11] = float(detail::break_contact(own, m, r)) * BREAK_CONTACT_SCALE;
    out[12] = float(detail::free_pip(own, m, r)) * HUNDREDTH;
    out[13] = float(detail::compute_piploss(own, m)) * PIPLOSS_SCALE;
    const float acont = detail::acontainment(own_view, r);
    out[14] = acont;
    out[15] = acont * acont;
    const float cont = detail::containment(own_view);
    out[16] = cont;
    out[17] = cont * cont;
    out[18] = float(detail::mobility(own, m, other_view)) * MOBILITY_SCALE;
    out[19] = float(detail::moment2(own, m)) * MOMENT2_SCALE;
    out[20] = float(detail::enter_loss(own, m)) * ENTER_LOSS_SCALE;
    out[21] = float(detail::timing(own, m, r)) * HUNDREDTH;
    out[22] = detail::backbone(own, m);
    out[23] = detail::backg(own, m);
    out[24] = detail::backg1(own, m);
    out[25] = float(detail::back_rescue_escapes(own_view, r)) * PER_ROLL;
}

}  // namespace

TesauroInputs compute_tesauro_inputs(const Board& board) {
    TesauroInputs out;
    write_point_units(board, out.data(), out.data() + 98);
    out[96] = float(board[PLAYER_BAR]) * HALF;
    out[97] = float(player_borne_off(board)) * FIFTEENTH;
    out[194] = float(board[OPPONENT_BAR]) * HALF;
    out[195] = float(opponent_borne_off(board)) * FIFTEENTH;
    return out;
}

// The escape tables were built while the library was loaded (see
// position_features.h), so this hot path reads them without a once-check.
ExtendedInputs compute_extended_contact_inputs(const Board& board) {
    ExtendedInputs out;
    write_point_units(board, out.data(), out.data() + 122);

    const Board flipped = flip(board);
    const detail::PointMasks masks = detail::point_masks(board);
    const detail::PointMasks flipped_masks = detail::point_masks(flipped);
    const int r = detail::opponent_highest_point(masks);
    const int r_flipped = detail::opponent_highest_point(flipped_masks);
    // Both made views come from the board itself; the opponent's own view is
    // the player's view of the flipped board.
    const uint32_t player = detail::player_made_view(masks);
    const uint32_t opponent = detail::opponent_made_view(masks);
    const auto no_enter = detail::prob_no_enter_from_bar(masks);
    const auto anchors = detail::forward_anchor_points(masks);

    write_side_features(board, masks, r, player, opponent, no_enter.first, anchors.first, out.data() + 96);
    write_side_features(flipped, flipped_masks, r_flipped, opponent, player, no_enter.second, anchors.second,
                        out.data() + 218);
    return out;
}

}  // namespace orvane
