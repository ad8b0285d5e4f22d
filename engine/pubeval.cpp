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

    double x[PUBEVAL_INPUTS];
    compute_inputs(board, x);
    const double* w = race ? race_weights_.data() : contact_weights_.data();
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (int i = 0; i < 120; i += 4) {
        s0 += x[i] * w[i];
        s1 += x[i + 1] * w[i + 1];
        s2 += x[i + 2] * w[i + 2];
        s3 += x[i + 3] * w[i + 3];
    }
    return (s0 + s1) + (s2 + s3) + x[120] * w[120] + x[121] * w[121];
}

}  // namespace orvane
