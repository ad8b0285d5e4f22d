#include "pubeval.h"

#include <bit>
#include <cstdint>

namespace orvane {

PubEval::PubEval(WeightSource source)
    : contact_weights_(source == TESAURO ? PUBEVAL_TESAURO_CONTACT : PUBEVAL_LISTNET_CONTACT),
      race_weights_(source == TESAURO ? PUBEVAL_TESAURO_RACE : PUBEVAL_LISTNET_RACE) {}

void PubEval::compute_inputs(const Board& board, double* out) const {
    for (int i = 0; i < PUBEVAL_INPUTS; ++i) out[i] = 0.0;
    for (int k = 0; k < 24; ++k) {
        const int n = board[24 - k];
        double* block = out + 5 * k;
        if (n == -1) {
            block[0] = 1.0;
        } else if (n == 1) {
            block[1] = 1.0;
        } else if (n >= 2) {
            block[2] = 1.0;
            if (n == 3) block[3] = 1.0;
            if (n >= 4) block[4] = double(n - 3) / 2.0;
        }
    }
    out[120] = double(board[OPPONENT_BAR]) * 0.5;
    out[121] = double(player_borne_off(board)) * 0.06666666666666667;
}

double PubEval::evaluate(const Board& board, bool race) const {
    const int a = player_borne_off(board);
    const int b = opponent_borne_off(board);
    if (a == CHECKERS_PER_SIDE) return b != 0 ? 1.0 : 2.0;
    if (b == CHECKERS_PER_SIDE) return a != 0 ? -1.0 : -2.0;

    // The dot product with the inputs of compute_inputs, input i going to
    // partial sum i mod 4 in increasing i. Only occupied points have non-zero
    // inputs, and adding a zero product leaves a sum unchanged, so visiting
    // the occupied points in the same order gives the same bits. A point's
    // first input of 1 is picked without a branch: its product is the weight.
    const double* w = race ? race_weights_.data() : contact_weights_.data();
    uint32_t occupied = 0;
    for (int k = 0; k < 24; ++k) {
        const int n = board[24 - k];
        occupied |= uint32_t(n == -1 || n >= 1) << k;
    }
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    for (; occupied; occupied &= occupied - 1) {
        const int k = std::countr_zero(occupied);
        const int n = board[24 - k];
        const int i = 5 * k + (n == -1 ? 0 : n == 1 ? 1 : 2);
        s[i & 3] += w[i];
        if (n >= 3) {
            const int j = 5 * k + (n == 3 ? 3 : 4);
            s[j & 3] += (n == 3 ? 1.0 : double(n - 3) / 2.0) * w[j];
        }
    }
    const double bar = double(board[OPPONENT_BAR]) * 0.5;
    const double off = double(a) * 0.06666666666666667;
    return (s[0] + s[1]) + (s[2] + s[3]) + bar * w[120] + off * w[121];
}

}  // namespace orvane
