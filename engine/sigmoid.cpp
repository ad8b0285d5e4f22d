#include "sigmoid.h"

namespace orvane {

float SIGMOID_TABLE[SIGMOID_TABLE_SIZE];

void exp_sigmoid8(const float* x, float* out) {
#ifdef ORVANE_AVX2
    _mm256_storeu_ps(out, exp_sigmoid8(_mm256_loadu_ps(x)));
#else
    for (int i = 0; i < 8; ++i) out[i] = 1.0f / (1.0f + sigmoid_detail::cephes_exp(-x[i]));
#endif
}

namespace {

// Entry k = 1 / (1 + exp(8 - k/256)) for k >= 1; k/256 - 8 is exact, so the
// eight-wide sigmoid of it computes exactly that expression.
void fill_sigmoid_table() {
    SIGMOID_TABLE[0] = 0.00033535014f;
    float x[8];
    float y[8];
    for (std::size_t k0 = 1; k0 < SIGMOID_TABLE_SIZE; k0 += 8) {
        for (std::size_t j = 0; j < 8; ++j) x[j] = static_cast<float>(k0 + j) / 256.0f - 8.0f;
        exp_sigmoid8(x, y);
        for (std::size_t j = 0; j < 8 && k0 + j < SIGMOID_TABLE_SIZE; ++j) SIGMOID_TABLE[k0 + j] = y[j];
    }
}

// Lives in the same object file as the table, so whatever reads the table also
// links this initialiser.
struct SigmoidTableFiller {
    SigmoidTableFiller() { fill_sigmoid_table(); }
};
const SigmoidTableFiller sigmoid_table_filler;

}  // namespace

}  // namespace orvane
