/*
 * Checks two logistic approximations against a double-precision reference. One is a precomputed
 * table read through table_sigmoid; the other is exp_sigmoid8, which converts eight floats per
 * call. Error is measured in float ulps of the reference value, and sigmoid8_of feeds inputs eight
 * at a time.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "sigmoid.h"

using namespace orvane;

namespace {

double logistic(double x) { return 1.0 / (1.0 + std::exp(-x)); }

// Distance in units of the last place of `expected` (as a float).
double ulps(float actual, double expected) {
    const float e = static_cast<float>(expected);
    // The ulp is the gap from the rounded expected value to the next float above it; for 0.5 that
    // is 2^-24.
    const float ulp = std::nextafter(e, std::numeric_limits<float>::infinity()) - e;
    return std::abs(static_cast<double>(actual) - expected) / ulp;
}

std::vector<float> sigmoid8_of(const std::vector<float>& xs) {
    std::vector<float> out(xs.size());
    // Input length must be a multiple of eight, because every call reads and writes eight values;
    // callers pad.
    for (std::size_t i = 0; i < xs.size(); i += 8) exp_sigmoid8(xs.data() + i, out.data() + i);
    return out;
}

}  // namespace

TEST(SigmoidTable, FilledAtLoadAndMonotonic) {
    EXPECT_EQ(SIGMOID_TABLE[0], 0.00033535014f);
    // Entry k stands for x = k/256 - 8, so the table covers -8..8 in steps of 1/256 and must never
    // decrease.
    for (std::size_t k = 1; k < SIGMOID_TABLE_SIZE; ++k) {
        ASSERT_GE(SIGMOID_TABLE[k], SIGMOID_TABLE[k - 1]) << k;
        ASSERT_LE(ulps(SIGMOID_TABLE[k], logistic(k / 256.0 - 8.0)), 4.0) << k;
    }
}

TEST(SigmoidTable, CutOffsAndInterior) {
    const float below8 = std::nextafter(8.0f, 0.0f);
    const float above_minus8 = std::nextafter(-8.0f, 0.0f);
    struct Case { float x; double expected; double tolerance; };
    const Case cases[] = {
        {8.0f, 1.0, 0.0},
        {-8.0f, 0.0, 0.0},
        {10.0f, 1.0, 0.0},
        {-10.0f, 0.0, 0.0},
        {0.0f, 0.5, 1e-7},
        // Just inside the cut-offs: the last table intervals, not past them.
        {below8, logistic(8.0), 1e-7},
        {above_minus8, logistic(-8.0), 1e-7},
        {1.3f, logistic(1.3), 3e-7},
        {-5.01f, logistic(-5.01), 3e-7},
    };
    // At ±8 and beyond the result saturates exactly to 1 or 0, while interior points need only be
    // close.
    for (const Case& c : cases)
        EXPECT_NEAR(table_sigmoid(c.x), c.expected, c.tolerance) << c.x;
    // x = 0 lands exactly on entry (0 + 8) * 256 = 2048, so no interpolation error is allowed.
    EXPECT_EQ(table_sigmoid(0.0f), SIGMOID_TABLE[2048]);
    EXPECT_NEAR(table_sigmoid(below8), 0.99966, 1e-5);
    EXPECT_NEAR(table_sigmoid(above_minus8), 0.00034, 1e-5);
}

TEST(SigmoidTable, NaNStaysInsideTheTable) {
    // Whatever index a NaN leads to, the result must still lie in [0, 1].
    const float r = table_sigmoid(std::numeric_limits<float>::quiet_NaN());
    EXPECT_GE(r, 0.0f);
    EXPECT_LE(r, 1.0f);
}

TEST(ExpSigmoid8, WithinFewUlpsOverMinus20To20) {
    std::vector<float> xs;
    // A step of 2^-7 is exact in float, giving 5121 points from -20 to 20.
    for (float x = -20.0f; x <= 20.0f; x += 0.0078125f) xs.push_back(x);
    // Zeros pad 5121 up to 5128 so the last group of eight is complete.
    xs.resize((xs.size() + 7) / 8 * 8, 0.0f);
    const std::vector<float> ys = sigmoid8_of(xs);
    double worst = 0.0;
    for (std::size_t i = 0; i < xs.size(); ++i) worst = std::max(worst, ulps(ys[i], logistic(xs[i])));
    EXPECT_LE(worst, 4.0);
    EXPECT_NEAR(sigmoid8_of({10, 10, 10, 10, 10, 10, 10, 10})[0], 0.9999546, 1e-7);
}

TEST(ExpSigmoid8, ExtremeInputsGiveFiniteLimits) {
    const float big = 1e30f;
    const std::vector<float> xs = {-big, -100.0f, -88.5f, -88.37f, 88.37f, 88.5f, 100.0f, big};
    const std::vector<float> ys = sigmoid8_of(xs);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        ASSERT_FALSE(std::isnan(ys[i])) << xs[i];
        // Negative extremes must give essentially 0 (tolerance 1e-30), and positive ones may fall
        // short of 1 by rounding (1e-7). No input, even ±1e30, may produce NaN.
        EXPECT_NEAR(ys[i], xs[i] < 0 ? 0.0 : 1.0, 1e-30 + (xs[i] < 0 ? 0.0 : 1e-7)) << xs[i];
    }
}
