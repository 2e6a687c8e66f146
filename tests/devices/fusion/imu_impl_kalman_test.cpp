/*
 * Checks a one-dimensional Kalman step and the running mean and variance of a signal. A signal
 * keeps only a mean, a sum of squared deviations and a count, so samples are inserted and erased
 * by value. The history function adds a ring of past samples, indexed by a running sample number,
 * to turn this into a sliding window. Much of the testing concerns rounding, overflow and NaN,
 * which must not make a moving signal look still.
 */
#include "devices/fusion/imu_impl_kalman.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

using namespace QTX::imu;

TEST(ImuScalarKf, FirstStepFromInitialValues) {
    impl_scalar_kf_t kf;
    impl_scalar_kf_init(&kf);
    kf.z = 2.0;
    // From x = 0 and p = 1 with q = r = 1: p grows to 2, k = 2/3, so x = 2·2/3 and p = 2·1/3.
    EXPECT_NEAR(impl_scalar_kf_step(&kf), 4.0 / 3.0, 1e-15);
    EXPECT_NEAR(kf.p, 2.0 / 3.0, 1e-15);
    // Second step by hand: p = 2/3 + 1 = 5/3, k = (5/3)/(8/3) = 5/8.
    kf.z = 0.0;
    EXPECT_NEAR(impl_scalar_kf_step(&kf), 4.0 / 3.0 * 3.0 / 8.0, 1e-15);
    EXPECT_NEAR(kf.p, 5.0 / 3.0 * 3.0 / 8.0, 1e-15);
}

TEST(ImuScalarKf, NoNoiseTakesTheMeasurement) {
    // With p, q and r all zero the usual gain p / (p + r) is 0/0. The step has to act as if the
    // gain were 1 and return -3, not NaN or the old 5.
    impl_scalar_kf_t kf{5.0, -3.0, 0.0, 0.0, 0.0};
    EXPECT_EQ(impl_scalar_kf_step(&kf), -3.0);
    EXPECT_EQ(kf.p, 0.0);
}

TEST(ImuScalarKf, ConvergesToAConstant) {
    impl_scalar_kf_t kf;
    impl_scalar_kf_init(&kf);
    kf.q = 1e-6;
    kf.r = 0.1;
    // The settled gain is about sqrt(q / r) = 0.003, so the last part of the approach is slow and
    // needs many steps.
    for (int i = 0; i < 2000; ++i) {
        kf.z = 0.25;
        impl_scalar_kf_step(&kf);
    }
    EXPECT_NEAR(kf.x, 0.25, 1e-6);
}

TEST(ImuSignal, MeanAndVarianceByHand) {
    impl_signal_t s{};
    impl_signal_insert(&s, 1.0);
    EXPECT_EQ(impl_signal_var(&s), 0.0);
    for (double v : {2.0, 3.0, 4.0}) {
        impl_signal_insert(&s, v);
    }
    EXPECT_EQ(s.count, 4u);
    EXPECT_NEAR(impl_signal_mean(&s), 2.5, 1e-15);
    // The squared deviations 2.25 + 0.25 + 0.25 + 2.25 = 5 are divided by the count 4, not by 3.
    EXPECT_NEAR(impl_signal_var(&s), 1.25, 1e-15);
    EXPECT_NEAR(impl_signal_std(&s), std::sqrt(1.25), 1e-15);
    impl_signal_erase(&s, 1.0);
    EXPECT_NEAR(impl_signal_mean(&s), 3.0, 1e-15);
    EXPECT_NEAR(impl_signal_var(&s), 2.0 / 3.0, 1e-15);
}

TEST(ImuSignal, ErasingTheOnlySampleResets) {
    impl_signal_t s{};
    impl_signal_insert(&s, 7.0);
    // Removing the last sample leaves no count to divide by, so the fields must return to exact
    // zeros.
    impl_signal_erase(&s, 7.0);
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.mean, 0.0);
    EXPECT_EQ(s.m2, 0.0);
}

TEST(ImuSignal, RoundingNeverMakesTheDeviationNaN) {
    // A constant window can drift a rounding error below zero after erasures.
    impl_signal_t s{0.1, -1e-18, 100};
    EXPECT_EQ(impl_signal_var(&s), 0.0);
    EXPECT_EQ(impl_signal_std(&s), 0.0);

    double history[1][kHistoryLength] = {};
    impl_signal_t w{};
    for (std::uint32_t i = 0; i < 1000; ++i) {
        // Large steps for 500 samples, then a constant: the window holds only 0.1 from sample 599
        // on, and whatever spread remains is rounding left by the erasures.
        const double value = 0.1 + (i < 500 ? 1e3 * (i % 7) : 0.0);
        impl_signal_history(&w, history, &value, 1, i);
        ASSERT_FALSE(std::isnan(impl_signal_std(&w))) << i;
        ASSERT_GE(impl_signal_var(&w), 0.0) << i;
    }
    EXPECT_NEAR(impl_signal_std(&w), 0.0, 1e-6);
}

TEST(ImuSignal, HistoryKeepsTheLastHundred) {
    double history[2][kHistoryLength] = {};
    impl_signal_t s[2] = {};
    for (std::uint32_t i = 0; i < 150; ++i) {
        const double values[2] = {static_cast<double>(i), 2.0 * i};
        impl_signal_history(s, history, values, 2, i);
    }
    EXPECT_EQ(s[0].count, 100u);
    EXPECT_NEAR(s[0].mean, 99.5, 1e-9);
    EXPECT_NEAR(s[1].mean, 199.0, 1e-9);
    // Population variance of 100 consecutive integers: (100² − 1) / 12.
    EXPECT_NEAR(impl_signal_var(&s[0]), (100.0 * 100.0 - 1.0) / 12.0, 1e-6);
    // Sample 149 sits in slot 49, and slot 50 still holds the oldest sample, the next to be
    // overwritten.
    EXPECT_EQ(history[0][149 % kHistoryLength], 149.0);
    EXPECT_EQ(history[0][50 % kHistoryLength], 50.0);
}

// A still signal with one huge sample: while it is in the window the spread is huge or not
// finite, and once the ring has moved past it the statistics are those of the still samples
// alone, as if it had never come.
TEST(ImuSignal, HugeSampleLeavesTheWindowWithTheRing) {
    auto still = [](std::uint32_t i) { return 0.5 + 1e-3 * std::sin(0.7 * i); };
    for (double spike : {1e12, 1e30, 1e200, -1e300}) {
        SCOPED_TRACE(testing::Message() << "spike " << spike);
        double history[1][kHistoryLength] = {};
        double clean_history[1][kHistoryLength] = {};
        impl_signal_t s{};
        impl_signal_t clean{};
        for (std::uint32_t i = 0; i < 400; ++i) {
            const double value = i == 150 ? spike : still(i);
            const double clean_value = still(i);
            impl_signal_history(&s, history, &value, 1, i);
            impl_signal_history(&clean, clean_history, &clean_value, 1, i);
            // The spike sits in slot 50 from sample 150 until sample 250 overwrites it.
            if (i >= 150 && i < 250) {
                // Written as a negated comparison so that NaN passes as well as a huge or infinite
                // deviation.
                ASSERT_FALSE(impl_signal_std(&s) <= 1.0) << "sample " << i;
            }
        }
        EXPECT_EQ(s.count, kHistoryLength);
        // Erasing by value alone could not give this: once 1e30 has entered the mean, the still
        // samples near 0.5 are lost to rounding.
        EXPECT_NEAR(impl_signal_mean(&s), impl_signal_mean(&clean), 1e-12);
        EXPECT_NEAR(impl_signal_var(&s), impl_signal_var(&clean), 1e-12 * impl_signal_var(&clean));
        EXPECT_GT(impl_signal_var(&s), 0.0);
    }
}

TEST(ImuSignal, VarianceThatOverflowedIsNotStillness) {
    const double inf = std::numeric_limits<double>::infinity();
    const impl_signal_t overflowed{0.0, inf, 100};
    const impl_signal_t undefined{0.0, std::numeric_limits<double>::quiet_NaN(), 100};
    // Unlike a slightly negative sum, which reads as zero, infinity and NaN must come through
    // unchanged, since a zero would pass a stillness threshold.
    EXPECT_EQ(impl_signal_var(&overflowed), inf);
    EXPECT_TRUE(std::isnan(impl_signal_var(&undefined)));
    EXPECT_FALSE(impl_signal_std(&undefined) <= 1.0);
}
