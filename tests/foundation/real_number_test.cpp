/*
 * Checks the text that real_number<double> gives for a double at a chosen number of decimals, and
 * the text that timecode gives for a frame number. Tables pin exact strings first; then
 * stream_text builds reference text through a standard stream, and chosen and pseudo-random values
 * are compared with it over many precisions. A formatter gets its precision when it is built and
 * turns single values or lists into text through to_string. Timecode cases instead fill in the
 * fields of a fresh object before asking for its text.
 */
#include "foundation/real_number.hpp"
#include "foundation/timecode.hpp"

#include <bit>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using QTX::format::real_number;

struct number_case {
    // Decimals wanted; 0 selects general notation rather than whole numbers, so 0.1 stays "0.1"
    // and 1234567 becomes "1.23457e+06".
    std::uint64_t precision;
    double value;
    std::string text;
};

// A true zero loses its sign, but a negative value that merely rounds to zero keeps it: -1e-7 at 6
// decimals is -0.000000, trimmed to "-0".
TEST(RealNumber, TextsOfSingleValues) {
    const number_case cases[] = {
        {6, 0.0, "0"},
        {6, -0.0, "0"},
        {6, 2.5, "2.5"},
        {6, 3.0, "3"},
        {6, 100.0, "100"},
        {6, -0.25, "-0.25"},
        {6, 0.1234567, "0.123457"},
        {6, 1e-7, "0"},
        {6, -1e-7, "-0"},
        {6, 1e-9, "0"},
        {6, -1e-9, "-0"},
        {6, 1e20, "100000000000000000000"},
        {6, 0.1, "0.1"},
        {6, static_cast<double>(0.1f), "0.1"},
        {8, 1.0 / 3.0, "0.33333333"},
        {0, 0.1, "0.1"},
        {0, 1234567.0, "1.23457e+06"},
        {0, 100.0, "100"},
        {2, 1e22, std::string(1, '1').append(22, '0')},
        {6, std::numeric_limits<double>::quiet_NaN(), "nan"},
        {6, std::numeric_limits<double>::infinity(), "inf"},
        {6, -std::numeric_limits<double>::infinity(), "-inf"},
        {80, 0.5, "0.5"},
    };
    for (const auto& c : cases) {
        real_number<double> format(c.precision);
        EXPECT_EQ(format.to_string(c.value), c.text)
            << "precision " << c.precision << " value " << c.value;
    }
}

TEST(RealNumber, HugeValuesPrintEveryDigitLikeTheStream) {
    char expected[400];
    std::snprintf(expected, sizeof expected, "%.0f", 1e300);
    EXPECT_EQ(real_number<double>(6).to_string(1e300), expected);
    // The largest double has 309 digits before the point; the minus sign makes 310, and the
    // all-zero fraction is trimmed together with its point.
    EXPECT_EQ(real_number<double>(6).to_string(-1.7976931348623157e308).size(), 310u);
}

// The number text as a classic-locale stream gives it: fixed notation with `precision` decimals
// and trailing zeros trimmed, or general notation with 6 significant digits for precision 0.
std::string stream_text(double value, std::uint64_t precision) {
    // True for -0.0 as well, which the stream would write as "-0". Tiny negatives are not equal to
    // zero, so they go on to the stream and keep their sign.
    if (value == 0) {
        return "0";
    }
    std::ostringstream stream;
    // A global locale with a decimal comma or digit grouping would change the text, and the
    // trimming below looks for '.'.
    stream.imbue(std::locale::classic());
    if (precision != 0) {
        stream.setf(std::ios::fixed, std::ios::floatfield);
        stream.precision(static_cast<std::streamsize>(precision));
    }
    stream << value;
    std::string text = stream.str();
    const auto last = text.find_last_not_of('0');
    // General notation must not be trimmed, or "1200" would shrink to "12". With fixed notation
    // the point stops the search before it reaches the whole digits.
    if (precision == 0 || last == std::string::npos || last == 0) {
        return text;
    }
    // "2.500000" has its last non-zero character at index 2 and is cut to "2.5"; "100.000000" has
    // the point there, at index 3, and is cut to "100".
    text.resize(text[last] == '.' ? last : last + 1);
    return text;
}

TEST(RealNumber, SameTextAsTheStream) {
    const double values[] = {
        -0.0,
        1.0,
        -1.0,
        0.5,
        0.125, // exact ties round to even
        0.375,
        2.5,
        -2.5,
        1e-7,
        -1e-7,
        5e-7,
        4.9999995e-7,
        0.9999995,
        9.9999995,
        999999.5,
        0.1,
        0.2,
        0.3,
        1.0 / 3.0,
        2.0 / 3.0,
        3.141592653589793,
        1234.5678,
        1e-5,
        1e-4,
        2.5e-5,
        0.0001234567,
        123456.0,
        1234567.0,
        1e15,
        1e16,
        1e17,
        1e21,
        1e22,
        1e23,
        1e100,
        -1e300,
        std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(),
        std::numeric_limits<double>::min(),
        std::numeric_limits<double>::denorm_min(),
        1e-320,
        static_cast<double>(0.1f),
        static_cast<double>(16777217.0f),
        std::numeric_limits<double>::quiet_NaN(),
        -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(),
        -std::numeric_limits<double>::infinity(),
    };
    // Order matters: the random loop below draws from the first twelve entries, which end at 64,
    // so the larger precisions are tried with the listed values only.
    const std::uint64_t precisions[] = {0, 1, 2, 3, 6, 8, 12, 15, 17, 20, 30, 64, 65, 100, 1100};
    for (const auto precision : precisions) {
        real_number<double> format(precision);
        for (const double value : values) {
            EXPECT_EQ(format.to_string(value), stream_text(value, precision))
                << "precision " << precision << " value " << std::hexfloat << value;
        }
    }

    // Arbitrary mantissas: half from every binary exponent, half of everyday magnitudes.
    std::mt19937_64 bits(20240229);
    for (int i = 0; i < 4000; ++i) {
        const std::uint64_t pattern = bits();
        // Even rounds take the raw bits as a double. Odd rounds keep 52 random mantissa bits under
        // the exponent of 1.0, giving a value in [1, 2), and scale it by a power of two from -40
        // to 59.
        const double value =
            i % 2 == 0 ? std::bit_cast<double>(pattern)
                       : std::ldexp(std::bit_cast<double>(pattern >> 12 | 0x3ff0000000000000ull),
                                    static_cast<int>(pattern % 100) - 40);
        // Raw bits can spell an infinity or a NaN; those are covered by the list above.
        if (!std::isfinite(value)) {
            continue;
        }
        const std::uint64_t precision = precisions[pattern % 12]; // up to 64 decimals
        EXPECT_EQ(real_number<double>(precision).to_string(value), stream_text(value, precision))
            << "precision " << precision << " value " << std::hexfloat << value;
    }
}

TEST(RealNumber, AnyPrecisionIsSafe) {
    // Beyond the 1074 fraction digits a double can have, more decimals are only trimmed zeros.
    const std::string third = stream_text(1.0 / 3.0, 1074);
    const std::uint64_t precisions[] = {1074, 5000, 1u << 31,
                                        std::numeric_limits<std::uint64_t>::max()};
    for (const auto precision : precisions) {
        real_number<double> format(precision);
        EXPECT_EQ(format.to_string(0.5), "0.5") << precision;
        EXPECT_EQ(format.to_string(1.0 / 3.0), third) << precision;
        // The smallest double is 2^-1074, whose last decimal is the 1074th and not zero, so
        // nothing is trimmed: "0." and 1074 digits make 1076 characters.
        EXPECT_EQ(format.to_string(std::numeric_limits<double>::denorm_min()).size(), 1076u)
            << precision;
    }
}

// Elements are trimmed like single values, and the blank stands only between them, so an empty
// list gives empty text.
TEST(RealNumber, ListsJoinWithOneBlank) {
    real_number<double> format(6);
    EXPECT_EQ(format.to_string(std::vector<double>{}), "");
    EXPECT_EQ(format.to_string(std::vector<double>{1.25}), "1.25");
    EXPECT_EQ(format.to_string(std::vector<double>{1.5, 0, 2}), "1.5 0 2");
}

// One object formats values of differing length and sign in turn; nothing of an earlier text may
// show in a later one.
TEST(RealNumber, FormatterIsReusable) {
    real_number<double> format(3);
    EXPECT_EQ(format.to_string(1.23456), "1.235");
    EXPECT_EQ(format.to_string(7.0), "7");
    EXPECT_EQ(format.to_string(-2.5), "-2.5");
}

struct timecode_case {
    std::uint64_t frame;
    bool drop;
    const char* text;
};

// Frames count from 1, so frame 1800 is the last of the first minute. Drop-frame then skips the
// labels ;00 and ;01, except in every tenth minute: 1800 + 9 * 1798 = 17982 frames fill ten
// minutes, and frame 17983 reads 00:10:00;00. A day holds 2589408 frames; the next one wraps to
// zero, and frame 0 reads as the last label of the day.
TEST(Timecode, DropFrameAndNonDropTable) {
    const timecode_case cases[] = {
        {1, true, "00:00:00;00"},       {30, true, "00:00:00;29"},
        {1800, true, "00:00:59;29"},    {1801, true, "00:01:00;02"},
        {17983, true, "00:10:00;00"},   {107893, true, "01:00:00;00"},
        {0, true, "23:59:59;29"},       {2589408, true, "23:59:59;29"},
        {2589409, true, "00:00:00;00"}, {1800, false, "00:00:59:29"},
        {1801, false, "00:01:00:00"},   {1, false, "00:00:00:00"},
    };
    for (const auto& c : cases) {
        QTX::utility::timecode<double> tc;
        tc.frame = c.frame;
        tc.drop_frame = c.drop;
        tc.nominal_rate = 30;
        tc.rate = 30000.0 / 1001.0;
        EXPECT_EQ(tc.to_string(), c.text) << "frame " << c.frame << " drop " << c.drop;
    }
}

TEST(Timecode, UnusableRatesGiveEmptyText) {
    const double rates[] = {0.0, -30.0, std::nan(""), std::numeric_limits<double>::infinity(),
                            1e300};
    for (double rate : rates) {
        // A new object for each rate; nominal_rate keeps its default, so the rate is what varies.
        QTX::utility::timecode<double> tc;
        tc.frame = 5;
        tc.drop_frame = true;
        tc.rate = rate;
        EXPECT_EQ(tc.to_string(), "") << rate;
    }
    QTX::utility::timecode<double> no_nominal;
    no_nominal.nominal_rate = 0;
    EXPECT_EQ(no_nominal.to_string(), "");
}

} // namespace
