#include "pubeval.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>

#ifdef __AVX2__
#include <immintrin.h>
#endif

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

namespace {

// A side's borne-off count from its checker total, saturated as the board's
// own borne-off counts are.
int borne_off(int64_t on_board) {
    return int(std::clamp<int64_t>(CHECKERS_PER_SIDE - on_board, INT32_MIN, INT32_MAX));
}

}  // namespace

double PubEval::evaluate(const Board& board, bool race) const {
    const CheckerTotals t = checker_totals(board);
    return score(board, race, t.player, t.opponent);
}

double PubEval::reply_score(const Board& board, bool race) const {
    const CheckerTotals t = checker_totals(board);
    if ((t.player == 0 && t.opponent > 0) || (t.opponent == 0 && t.player > 0)) return FINISHED_SCORE;
    return -score(board, race, t.player, t.opponent);
}

namespace {

// For a point holding count n (-1, or 1 to 15, at index n + 1): the offset of
// its first non-zero input within its block of five, the offset of its
// second, and that second input (0 when there is none).
struct PointInputs {
    int first, second;
    double scale;
};

constexpr std::array<PointInputs, 17> POINT_INPUTS = [] {
    std::array<PointInputs, 17> table{};
    for (int n = -1; n <= 15; ++n)
        table[size_t(n + 1)] = {n == -1 ? 0 : (n == 1 ? 1 : 2), n == 3 ? 3 : 4,
                                n >= 4 ? double(n - 3) / 2.0 : (n == 3 ? 1.0 : 0.0)};
    return table;
}();

// The non-zero inputs of the point at offset k (point 24 - k) holding n:
// input i is 1, input j is c (possibly 0). Looked up rather than branched on:
// counts vary from point to point.
struct PointTerms {
    int i, j;
    double c;
};

PointTerms point_terms(int k, int n) {
    const PointInputs& in = POINT_INPUTS[std::min(n, 15) + 1];
    return {5 * k + in.first, 5 * k + in.second, n <= 15 ? in.scale : double(n - 3) / 2.0};
}

}  // namespace

double PubEval::score(const Board& board, bool race, int64_t mine, int64_t theirs) const {
    const int a = borne_off(mine);
    const int b = borne_off(theirs);
    if (a == CHECKERS_PER_SIDE) return b != 0 ? 1.0 : 2.0;
    if (b == CHECKERS_PER_SIDE) return a != 0 ? -1.0 : -2.0;

    // The dot product with the inputs of compute_inputs, input i going to
    // partial sum i mod 4 in increasing i. Only occupied points have non-zero
    // inputs, and adding a zero product leaves a sum unchanged (no partial
    // sum is ever -0), so visiting the occupied points in the same order, and
    // adding a zero second input for points of fewer than three checkers,
    // gives the same bits without a branch on the counts.
    const double* w = race ? race_weights_.data() : contact_weights_.data();
    uint32_t occupied = 0;
    for (int k = 0; k < 24; ++k) {
        const int n = board[24 - k];
        occupied |= uint32_t(n == -1 || n >= 1) << k;
    }
    double s[4] = {0.0, 0.0, 0.0, 0.0};
#ifdef __AVX2__
    // The four partial sums as the lanes of one register. A point's two
    // products go to different lanes (or the second is zero), so they join
    // into one vector whose other lanes hold zeros, and one addition per point
    // extends every lane's chain exactly as the scalar sums would.
    const __m256d lane_masks[4] = {
        _mm256_castsi256_pd(_mm256_setr_epi64x(-1, 0, 0, 0)), _mm256_castsi256_pd(_mm256_setr_epi64x(0, -1, 0, 0)),
        _mm256_castsi256_pd(_mm256_setr_epi64x(0, 0, -1, 0)), _mm256_castsi256_pd(_mm256_setr_epi64x(0, 0, 0, -1))};
    __m256d acc = _mm256_setzero_pd();
    for (; occupied; occupied &= occupied - 1) {
        const int k = std::countr_zero(occupied);
        const auto [i, j, c] = point_terms(k, board[24 - k]);
        const __m256d first = _mm256_and_pd(_mm256_set1_pd(w[i]), lane_masks[i & 3]);
        const __m256d second = _mm256_and_pd(_mm256_set1_pd(c * w[j]), lane_masks[j & 3]);
        acc = _mm256_add_pd(acc, _mm256_add_pd(first, second));
    }
    _mm256_storeu_pd(s, acc);
#else
    for (; occupied; occupied &= occupied - 1) {
        const int k = std::countr_zero(occupied);
        const auto [i, j, c] = point_terms(k, board[24 - k]);
        s[i & 3] += w[i];
        s[j & 3] += c * w[j];
    }
#endif
    const double bar = double(board[OPPONENT_BAR]) * 0.5;
    const double off = double(a) * 0.06666666666666667;
    return (s[0] + s[1]) + (s[2] + s[3]) + bar * w[120] + off * w[121];
}

}  // namespace orvane
