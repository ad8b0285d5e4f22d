#include "pubeval.h"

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
    // the occupied points in the same order gives the same bits.
    const double* w = race ? race_weights_.data() : contact_weights_.data();
    double s[4] = {0.0, 0.0, 0.0, 0.0};
    auto add = [&](int i, double x) { s[i & 3] += x * w[i]; };
    for (int k = 0; k < 24; ++k) {
        const int n = board[24 - k];
        if (n == 0 || n < -1) continue;
        const int i = 5 * k;
        if (n == -1) {
            add(i, 1.0);
        } else if (n == 1) {
            add(i + 1, 1.0);
        } else {
            add(i + 2, 1.0);
            if (n == 3) add(i + 3, 1.0);
            if (n >= 4) add(i + 4, double(n - 3) / 2.0);
        }
    }
    const double bar = double(board[OPPONENT_BAR]) * 0.5;
    const double off = double(a) * 0.06666666666666667;
    return (s[0] + s[1]) + (s[2] + s[3]) + bar * w[120] + off * w[121];
}

}  // namespace orvane
