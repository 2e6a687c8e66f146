/*
 * Checks the conversions between 16-bit half floats and single or double precision, in both
 * directions. Tables pin known bit patterns and rounding cases, one test sends the non-NaN
 * patterns out and back, and the last passes null pointers. The converters take destination,
 * source and element count, and return 0 on success or -1 on refusal.
 */
#include "devices/bus/ieeehalfprecision.hpp"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

struct half_case {
    std::uint16_t half;
    double value;
};

constexpr double inf = std::numeric_limits<double>::infinity();

TEST(HalfPrecision, Decodes) {
    const half_case cases[] = {
        {0x0000, 0.0},
        {0x3C00, 1.0},
        {0xC000, -2.0},
        {0x3555, 0.333251953125},
        {0x7BFF, 65504.0},
        {0x0400, 6.103515625e-05},
        {0x0001, 5.9604644775390625e-08},
        {0x03FF, 6.097555160522461e-05},
        {0x7C00, inf},
        {0xFC00, -inf},
        {0xB800, -0.5},
        {0x4248, 3.140625},
    };
    for (const auto& c : cases) {
        float single = 0;
        double dbl = 0;
        EXPECT_EQ(halfp2singles(&single, &c.half, 1), 0);
        EXPECT_EQ(halfp2doubles(&dbl, &c.half, 1), 0);
        // Exact comparison works because a half has at most 11 significant bits, which both wider
        // types hold without rounding.
        EXPECT_EQ(single, static_cast<float>(c.value)) << std::hex << c.half;
        EXPECT_EQ(dbl, c.value) << std::hex << c.half;
    }
    // Negative zero and a NaN need their own checks: -0.0 == 0.0 would hide a lost sign, and a NaN
    // never equals itself.
    const std::uint16_t signs[2] = {0x8000, 0x7E00};
    float out[2];
    halfp2singles(out, signs, 2);
    EXPECT_TRUE(std::signbit(out[0]) && out[0] == 0.0f);
    EXPECT_TRUE(std::isnan(out[1]));
}

TEST(HalfPrecision, EncodesRoundingToNearestEven) {
    const double unit = std::ldexp(1.0, -24); // smallest subnormal
    const half_case cases[] = {
        {0x3C00, 1.0},
        {0xC000, -2.0},
        {0x3555, 1.0 / 3.0},
        {0x7BFF, 65504.0},
        {0x7BFF, 65519.0}, // below the midpoint to 65536
        {0x7C00, 65520.0}, // the midpoint rounds to even: infinity
        {0x7C00, 1e6},
        {0xFC00, -1e6},
        {0x7C00, inf},
        {0x0001, unit},
        {0x0000, unit / 2}, // tie between 0 and 1 unit: even
        {0x0001, unit / 2 * 1.0001},
        {0x0002, unit * 1.5}, // tie between 1 and 2 units: even
        {0x0002, unit * 2.5}, // tie between 2 and 3 units: even
        {0x0400, std::ldexp(1.0, -14)},
        {0x0400, std::ldexp(1.0, -14) - unit / 2}, // rounds up into the normal range
        {0x3C00, 1.0 + std::ldexp(1.0, -11)},      // tie: even mantissa 0
        {0x3C02, 1.0 + 3 * std::ldexp(1.0, -11)},  // tie: even mantissa 2
        {0x0000, 1e-10},
        {0x8000, -0.0},
        {0x0000, 5e-324}, // a double subnormal
    };
    for (const auto& c : cases) {
        // 0xFFFF is a NaN pattern that no row expects, so an output left unwritten fails the
        // comparison.
        std::uint16_t from_double = 0xFFFF;
        EXPECT_EQ(doubles2halfp(&from_double, &c.value, 1), 0);
        EXPECT_EQ(from_double, c.half) << c.value;
        const auto as_single = static_cast<float>(c.value);
        // The single-precision path is checked where narrowing kept the value. 65519.0 passes
        // through float unchanged, but 1.0 / 3.0 is rounded and 5e-324 becomes 0, so the expected
        // half would no longer describe the input.
        if (static_cast<double>(as_single) == c.value) {
            std::uint16_t from_single = 0xFFFF;
            EXPECT_EQ(singles2halfp(&from_single, &as_single, 1), 0);
            EXPECT_EQ(from_single, c.half) << c.value;
        }
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::uint16_t h = 0;
    doubles2halfp(&h, &nan, 1);
    // A NaN has all exponent bits set and a nonzero mantissa; the payload is left open.
    EXPECT_EQ(h & 0x7C00, 0x7C00);
    EXPECT_NE(h & 0x03FF, 0);
}

TEST(HalfPrecision, EveryHalfSurvivesARoundTrip) {
    std::vector<std::uint16_t> halves;
    // The counter is wider than 16 bits because a 16-bit one would wrap to 0 after 0xFFFF and
    // never end the loop.
    for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
        const bool is_nan = (h & 0x7C00) == 0x7C00 && (h & 0x03FF) != 0;
        if (!is_nan) {
            halves.push_back(static_cast<std::uint16_t>(h));
        }
    }
    std::vector<float> singles(halves.size());
    std::vector<double> doubles(halves.size());
    std::vector<std::uint16_t> back(halves.size());
    ASSERT_EQ(halfp2singles(singles.data(), halves.data(), halves.size()), 0);
    ASSERT_EQ(singles2halfp(back.data(), singles.data(), singles.size()), 0);
    // Comparing bit patterns rather than values keeps 0x8000 and 0x0000 apart.
    EXPECT_EQ(back, halves);
    ASSERT_EQ(halfp2doubles(doubles.data(), halves.data(), halves.size()), 0);
    ASSERT_EQ(doubles2halfp(back.data(), doubles.data(), doubles.size()), 0);
    EXPECT_EQ(back, halves);
}

TEST(HalfPrecision, NullPointersAreRefused) {
    float f = 0;
    // A null source is refused when there is an element to read, while a count of 0 succeeds even
    // with both pointers null.
    EXPECT_EQ(halfp2singles(&f, nullptr, 1), -1);
    EXPECT_EQ(doubles2halfp(nullptr, nullptr, 0), 0);
}

} // namespace
