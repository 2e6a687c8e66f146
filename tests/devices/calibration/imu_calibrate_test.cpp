/*
 * Tests the fit of per-axis offsets and scales to raw inertial samples. Synthetic samples are made
 * from a known ellipsoid by inverting the raw-to-scaled conversion, then handed to
 * calibrate::apply, whose six results are compared with the known truth. Other tests look at the
 * pieces on their own: the starting estimate, one Jacobian row, the permutation sign and the
 * matrix inverse. Parameters are interleaved throughout as offset, scale for x, then y, then z.
 */
#include "devices/calibration/imu_calibrate.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

using QTX::veltra::imu::calibrate;
using QTX::veltra::imu::ublas_matrix;
using QTX::veltra::imu::ublas_permutation;
using QTX::veltra::imu::ublas_vector;

// The known answer of a synthetic fit, in scaled units rather than raw counts.
struct axis_truth {
    double offset[3];
    double scale[3];
};

// Raw samples whose scaled values v = raw * factor + shift satisfy |(v - offset) / scale| = c,
// spread over the sphere, with an optional deterministic jitter in counts. The triple sits at
// position `selector`; the other positions hold zeros.
std::vector<std::vector<std::int16_t>> ellipsoid_samples(const axis_truth& t, double c,
                                                         double factor, double shift,
                                                         std::uint64_t selector, int count,
                                                         int jitter = 0) {
    std::vector<std::vector<std::int16_t>> samples;
    // The golden angle, about 2.4 radians. Turning by it at each step while z falls evenly spreads
    // the points over the sphere without clusters.
    const double golden = M_PI * (3 - std::sqrt(5.0));
    // A fixed start value makes the jitter the same on each run, so tolerances can be tight
    // without flaky failures.
    unsigned state = 12345;
    for (int i = 0; i < count; ++i) {
        // Takes the middle of each of count equal bands. With 400 samples z runs from 0.9975 down
        // to -0.9975, so it never reaches a pole and rho stays above zero.
        const double z = 1 - 2 * (i + 0.5) / count;
        const double rho = std::sqrt(1 - z * z);
        const double u[3] = {rho * std::cos(golden * i), rho * std::sin(golden * i), z};
        // Just long enough for the selected triple: selector 1 gives six values with the triple at
        // positions 3 to 5.
        std::vector<std::int16_t> sample(3 * (selector + 1), 0);
        for (int j = 0; j < 3; ++j) {
            const double v = t.offset[j] + t.scale[j] * c * u[j];
            state = state * 1103515245u + 12345u;
            // The upper bits modulo 2 * jitter + 1, shifted down by jitter, give a symmetric
            // range: a jitter of 300 yields -300 to 300 counts.
            const int noise =
                jitter == 0 ? 0 : static_cast<int>(state >> 16) % (2 * jitter + 1) - jitter;
            // Undoes v = raw * factor + shift and rounds to a whole count. The caller must pick
            // offsets and scales whose counts fit into 16 bits.
            sample[3 * selector + j] =
                static_cast<std::int16_t>(std::lround((v - shift) / factor) + noise);
        }
        samples.push_back(sample);
    }
    return samples;
}

void expect_fit(const std::vector<double>& result, const axis_truth& t, double tolerance) {
    // Stops this helper before it indexes a result of the wrong size; the calling test itself goes
    // on.
    ASSERT_EQ(result.size(), 6u);
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(result[2 * j], t.offset[j], tolerance) << "axis " << j;
        EXPECT_NEAR(result[2 * j + 1], t.scale[j], tolerance) << "axis " << j;
    }
}

TEST(Calibrate, RecoversBiasesAndScalesByHardwareGeneration) {
    const axis_truth truth{{0.05, -0.03, 0.02}, {0.5, 0.45, 0.55}};
    // One row per pairing of hardware version and selector, with the conversion that apply is
    // expected to use for it. Version 12 reads selector 0 at 1/16383.5 but selector 1 at
    // 1/32767.5, and version 9 also shifts by -1.
    struct fit_case {
        std::uint64_t hardware;
        std::uint64_t selector;
        double factor;
        double shift;
    };
    const fit_case cases[] = {
        {15, 0, 1 / 32767.5, 0}, {15, 1, 1 / 32767.5, 0}, {12, 0, 1 / 16383.5, 0},
        {12, 1, 1 / 32767.5, 0}, {13, 1, 1 / 2047.5, 0},  {13, 0, 1 / 32767.5, 0},
        {10, 1, 1 / 2047.5, 0},  {9, 0, 1 / 2047.5, -1},  {9, 1, 1 / 2047.5, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hardware " << c.hardware << " selector " << c.selector);
        const calibrate fitter({0, 0, 1});
        const auto samples = ellipsoid_samples(truth, 1, c.factor, c.shift, c.selector, 400);
        std::vector<double> result;
        const std::uint64_t iterations =
            fitter.apply(samples, c.selector, result, 1e-9, c.hardware);
        // apply returns its iteration count, and 0 means that it refused the input.
        EXPECT_GE(iterations, 1u);
        // Rounding to whole counts limits what the fit can recover.
        expect_fit(result, truth, 3 * c.factor);
    }
}

TEST(Calibrate, ScalesFollowTheReferenceLength) {
    // The same raw sphere against gravity in m/s^2: every scale shrinks by the reference length.
    const axis_truth unit{{0.1, 0.0, -0.1}, {0.3, 0.3, 0.3}};
    // Generated with length 1 but fitted with 9.81, so the scale that satisfies |(v - offset) /
    // scale| = 9.81 is 0.3 / 9.81, about 0.0306. The offsets do not depend on the length.
    const auto samples = ellipsoid_samples(unit, 1, 1 / 32767.5, 0, 0, 300);
    const calibrate fitter({0, 0, 9.81});
    EXPECT_DOUBLE_EQ(fitter.norm, 9.81);
    std::vector<double> result;
    ASSERT_GE(fitter.apply(samples, 0, result, 0, 15), 1u);
    const axis_truth scaled{{0.1, 0.0, -0.1}, {0.3 / 9.81, 0.3 / 9.81, 0.3 / 9.81}};
    expect_fit(result, scaled, 1e-4);
}

TEST(Calibrate, StartIsExactOnASphere) {
    const calibrate fitter({0, 0, 1});
    ublas_matrix rows(6, 3);
    const double R = 0.7;
    const double o[3] = {0.2, -0.1, 0.05};
    // Unit vectors, for instance 0.6² + 0.8² = 1, so each row lies at distance R from the centre
    // and the start should hit the truth almost to machine precision.
    const double dirs[6][3] = {{1, 0, 0},  {-1, 0, 0},    {0, 1, 0},
                               {0, -1, 0}, {0.6, 0, 0.8}, {0, -0.6, -0.8}};
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 3; ++j) {
            rows(i, j) = o[j] + R * dirs[i][j];
        }
    }
    const ublas_vector p = fitter.initial_condition(rows);
    ASSERT_EQ(p.size(), 6u);
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(p(2 * j), o[j], 1e-12);
        EXPECT_NEAR(p(2 * j + 1), R, 1e-12);
    }
    // No rows, a wrong column count or a zero reference vector each yield an empty vector instead
    // of a guess.
    EXPECT_TRUE(fitter.initial_condition(ublas_matrix(0, 3)).empty());
    EXPECT_TRUE(fitter.initial_condition(ublas_matrix(6, 2)).empty());
    EXPECT_TRUE(calibrate({0, 0, 0}).initial_condition(rows).empty());
}

// Sum of squared differences between the length of the corrected sample and c. It has the
// 1/32767.5 conversion built in and reads the first triple, so it suits samples of hardware 15
// with selector 0.
double residual_sum(const std::vector<std::vector<std::int16_t>>& samples, const double* p,
                    double c) {
    double sum = 0;
    for (const auto& s : samples) {
        double len = 0;
        for (int j = 0; j < 3; ++j) {
            const double q = (s[j] / 32767.5 - p[2 * j]) / p[2 * j + 1];
            len += q * q;
        }
        sum += (std::sqrt(len) - c) * (std::sqrt(len) - c);
    }
    return sum;
}

TEST(Calibrate, IterationsImproveOnTheLinearStartWithNoisySamples) {
    const axis_truth truth{{0.05, -0.03, 0.02}, {0.5, 0.45, 0.55}};
    // 300 counts of jitter are about 0.009 in scaled units, enough to move the starting estimate
    // away from the best fit.
    const auto samples = ellipsoid_samples(truth, 1, 1 / 32767.5, 0, 0, 500, 300);
    const calibrate fitter({0, 0, 1});
    ublas_matrix rows(samples.size(), 3);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        for (int j = 0; j < 3; ++j) {
            // Must be the same conversion as apply uses for hardware 15, or the start and the
            // result would belong to different data.
            rows(i, j) = samples[i][j] / 32767.5;
        }
    }
    const ublas_vector start = fitter.initial_condition(rows);
    std::vector<double> result;
    ASSERT_GE(fitter.apply(samples, 0, result, 1e-10, 15), 1u);
    // Passes the address of the first element because residual_sum reads six consecutive doubles.
    EXPECT_LT(residual_sum(samples, result.data(), 1), residual_sum(samples, &start(0), 1));
    expect_fit(result, truth, 2e-3);
}

TEST(Calibrate, JacobianRowIsTheNegatedResidualDerivative) {
    const calibrate fitter({0, 0, 2});
    ublas_vector p(6);
    const double values[6] = {0.1, 0.9, -0.2, 1.1, 0.05, 1.0};
    std::copy(values, values + 6, p.begin());
    // A sample on the fitted surface: |q| = c.
    ublas_vector v(3);
    // A unit vector, since 0.2304 + 0.36 + 0.4096 = 1. Stretching it by 2 puts the sample on the
    // surface for c = 2, so the residual at p is zero.
    const double u[3] = {0.48, 0.6, 0.64};
    for (int j = 0; j < 3; ++j) {
        v(j) = p(2 * j) + p(2 * j + 1) * 2 * u[j];
    }
    auto residual = [&](const ublas_vector& params) {
        double len = 0;
        for (int j = 0; j < 3; ++j) {
            const double q = (v(j) - params(2 * j)) / params(2 * j + 1);
            len += q * q;
        }
        return std::sqrt(len) - 2;
    };
    const ublas_vector row = fitter.form_row(v, p);
    for (int k = 0; k < 6; ++k) {
        // Shifts one parameter at a time in fresh copies. The central difference divides by the
        // full distance of 2e-6, and its sign is turned because form_row returns the negated
        // derivative.
        ublas_vector hi = p;
        ublas_vector lo = p;
        hi(k) += 1e-6;
        lo(k) -= 1e-6;
        const double derivative = (residual(hi) - residual(lo)) / 2e-6;
        EXPECT_NEAR(row(k), -derivative, 1e-6) << "parameter " << k;
    }
}

TEST(Calibrate, RefusesWhatCannotBeFitted) {
    const calibrate fitter({0, 0, 1});
    // The marker value shows at the end that none of the refused calls touched the result.
    std::vector<double> result{42};
    EXPECT_EQ(fitter.apply({}, 0, result, 1e-6, 15), 0u);
    // Fifty copies of one point have no spread, so they cannot determine an ellipsoid.
    const std::vector<std::vector<std::int16_t>> same(50, std::vector<std::int16_t>{100, 200, 300});
    EXPECT_EQ(fitter.apply(same, 0, result, 1e-6, 15), 0u);
    const axis_truth truth{{0, 0, 0}, {0.5, 0.5, 0.5}};
    const auto samples = ellipsoid_samples(truth, 1, 1 / 32767.5, 0, 0, 100);
    EXPECT_EQ(calibrate({0, 0, 0}).apply(samples, 0, result, 1e-6, 15), 0u);
    // Samples too short for the selected triple are not read.
    EXPECT_EQ(fitter.apply(samples, 1, result, 1e-6, 15), 0u);
    EXPECT_EQ(result, std::vector<double>{42});
}

TEST(Calibrate, ZeroToleranceStillConverges) {
    const axis_truth truth{{0.01, 0.02, 0.03}, {0.4, 0.4, 0.4}};
    const auto samples = ellipsoid_samples(truth, 1, 1 / 32767.5, 0, 0, 200);
    std::vector<double> result;
    // Even with a tolerance of 0 the call has to end and deliver its six values.
    EXPECT_GE(calibrate({0, 0, 1}).apply(samples, 0, result, 0, 15), 1u);
    EXPECT_EQ(result.size(), 6u);
}

TEST(Calibrate, PermutationSign) {
    // The entries are successive row swaps, not a list of target rows: row 1 is exchanged with row
    // 2, and row 2 then with itself. One real swap makes the sign -1; an identity or an empty
    // permutation gives 1.
    ublas_permutation swapped(3);
    swapped(0) = 0;
    swapped(1) = 2;
    swapped(2) = 2;
    EXPECT_EQ(QTX::veltra::imu::determinant_sign(swapped), -1);
    ublas_permutation identity(3);
    EXPECT_EQ(QTX::veltra::imu::determinant_sign(identity), 1);
    EXPECT_EQ(QTX::veltra::imu::determinant_sign(ublas_permutation(0)), 1);
}

TEST(Calibrate, InvertMatrix) {
    ublas_matrix m(2, 2);
    m(0, 0) = 4;
    m(0, 1) = 7;
    m(1, 0) = 2;
    m(1, 1) = 6;
    double det = 0;
    // The matrix is replaced by its inverse. Here the determinant is 4 * 6 - 7 * 2 = 10, so the
    // inverse is {6, -7; -2, 4} divided by 10.
    ASSERT_TRUE(QTX::veltra::imu::invert_matrix(m, det));
    EXPECT_NEAR(det, 10, 1e-12);
    EXPECT_NEAR(m(0, 0), 0.6, 1e-12);
    EXPECT_NEAR(m(0, 1), -0.7, 1e-12);
    EXPECT_NEAR(m(1, 0), -0.2, 1e-12);
    EXPECT_NEAR(m(1, 1), 0.4, 1e-12);

    // A row swap flips the determinant's sign.
    ublas_matrix swap(2, 2);
    // The zero in the first pivot position cannot be divided by, so the inversion has to exchange
    // the rows.
    swap(0, 0) = 0;
    swap(0, 1) = 1;
    swap(1, 0) = 1;
    swap(1, 1) = 0;
    ASSERT_TRUE(QTX::veltra::imu::invert_matrix(swap, det));
    EXPECT_NEAR(det, -1, 1e-12);

    ublas_matrix singular(2, 2);
    singular(0, 0) = 1;
    singular(0, 1) = 2;
    singular(1, 0) = 2;
    singular(1, 1) = 4;
    // A stale nonzero value, so the check below proves that a singular matrix sets the determinant
    // to 0. Here 1 * 4 - 2 * 2 = 0.
    det = 5;
    EXPECT_FALSE(QTX::veltra::imu::invert_matrix(singular, det));
    EXPECT_EQ(det, 0);
    ublas_matrix not_square(2, 3);
    EXPECT_FALSE(QTX::veltra::imu::invert_matrix(not_square, det));
}

} // namespace
