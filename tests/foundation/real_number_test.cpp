#include "foundation/real_number.hpp"
#include "foundation/timecode.hpp"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

namespace {

using QTX::format::real_number;

struct number_case {
    std::uint64_t precision;
    double value;
    std::string text;
};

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
    EXPECT_EQ(real_number<double>(6).to_string(-1.7976931348623157e308).size(), 310u);
}

TEST(RealNumber, ListsJoinWithOneBlank) {
    real_number<double> format(6);
    EXPECT_EQ(format.to_string(std::vector<double>{}), "");
    EXPECT_EQ(format.to_string(std::vector<double>{1.25}), "1.25");
    EXPECT_EQ(format.to_string(std::vector<double>{1.5, 0, 2}), "1.5 0 2");
}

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
