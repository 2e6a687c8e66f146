/*
 * Checks the conversion between time_point and UTC text in both directions. Expected values are
 * built by utc from a calendar day and a time since midnight, then compared with what
 * systime_to_string writes or systime_from_string reads. Tables separate the forms that are
 * accepted from those that give the epoch.
 */
#include "foundation/time_point.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

namespace {

using QTX::format::systime_from_string;
using QTX::format::systime_to_string;
using QTX::format::time_point;
using namespace std::chrono_literals;

time_point utc(date::year_month_day day, std::chrono::nanoseconds since_midnight) {
    return time_point(date::sys_days(day)) + since_midnight;
}

const time_point leap_noon = utc(date::year(2024) / 2 / 29, 12h);

TEST(TimeText, WritesNineFractionDigitsInUtc) {
    EXPECT_EQ(systime_to_string(leap_noon + 500ms), "2024-02-29T12:00:00.500000000Z");
    EXPECT_EQ(systime_to_string(time_point{}), "1970-01-01T00:00:00.000000000Z");
    // Before 1970 the fraction still counts forward: half a second before the epoch is second 59
    // of the previous day plus .5, not a negative fraction.
    EXPECT_EQ(systime_to_string(time_point{} - 500ms), "1969-12-31T23:59:59.500000000Z");
    EXPECT_EQ(systime_to_string(leap_noon + 1ns), "2024-02-29T12:00:00.000000001Z");
}

TEST(TimeText, ReadsBackWhatItWrites) {
    for (auto t : {leap_noon, leap_noon + 123456789ns, time_point{} - 1ns, time_point{}}) {
        EXPECT_EQ(systime_from_string(systime_to_string(t)), t);
    }
}

struct read_case {
    const char* text;
    time_point expected;
};

// Fraction digits count from the left, so .5 is 500ms, and a tenth digit adds nothing. The Z may
// be missing, and text after it is ignored. The last case lies 50.5 seconds before midnight, hence
// epoch - 50500ms.
TEST(TimeText, ReadsTheAcceptedForms) {
    const time_point epoch{};
    const read_case cases[] = {
        {"2024-02-29T12:00:00Z", leap_noon},
        {"2024-02-29T12:00:00", leap_noon},
        {"2024-02-29T12:00:00.5Z", leap_noon + 500ms},
        {"2024-02-29T12:00:00.5", leap_noon + 500ms},
        {"2024-02-29T12:00:00.500000000Z", leap_noon + 500ms},
        {"2024-02-29T12:00:00.1234567891Z", leap_noon + 123456789ns},
        {"2024-02-29T12:00:00.", leap_noon},
        {"2024-02-29T12:00:00.Z", leap_noon},
        {"2024-02-29T12:00:00Zignored", leap_noon},
        {"1969-12-31T23:59:59.5Z", epoch - 500ms},
        {"2000-02-29T00:00:00Z", utc(date::year(2000) / 2 / 29, 0ns)},
        // Valid but not in the written layout: the fraction is read with the seconds.
        {"2024-2-29T12:00:00.5Z", leap_noon + 500ms},
        {"2024-02-29T12:0:00.25Z", leap_noon + 250ms},
        {"2024-2-29T12:00:00.123456789Z", leap_noon + 123456789ns},
        {"2024-2-29T12:00:00.1", leap_noon + 100ms},
        {"1969-12-31T23:59:9.5Z", epoch - 50500ms},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(systime_from_string(c.text), c.expected) << c.text;
    }
}

// Failure has no signal of its own: the result equals that of reading the epoch's own text. 1900
// was no leap year, unlike 2000 above. Signed 64-bit nanoseconds around 1970 begin shortly after
// midnight on 1677-09-21 and end on 2262-04-11, so the two dates near those limits fall just
// outside.
TEST(TimeText, UnreadableTextsGiveTheEpoch) {
    const char* const texts[] = {
        "",
        "2024-02-29T12:00:", // 18 characters
        "2023-02-29T12:00:00Z",
        "1900-02-29T12:00:00Z",
        "2024-13-01T12:00:00Z",
        "2024-04-31T12:00:00Z",
        "2024-02-29T24:00:00Z",
        "2024-02-29T12:60:00Z",
        "2024-02-29T23:59:60Z",
        "2024-02-29T12:00:00.5xZ",
        "2024-02-29T12:00:00.-5Z",
        "2024-02-29T12:00:00+01:00",
        "not a time at all, clearly",
        "9999-12-31T23:59:59Z", // beyond the nanosecond range
        "1000-01-01T00:00:00Z",
        "2023-2-29T12:00:00.5Z",
        "2024-2-29T12:00:60.5Z",
        "2024-2-29T12:00:00.5+01:00",
        "2262-4-12T00:00:00.5Z", // beyond the nanosecond range
        "1677-9-21T00:00:00.5Z",
        // A time of day that breaks off before its seconds.
        "2026-12-16T09:37834.829623504Z",
        "2026-12-16T09:xx:00.5Z",
        "2026-12-16T9::00.5Z",
        "2026-12-16T09:37:Z",
        "2026-12-16T:37:00.5Z",
        "2026-12-16T123:37:00.5Z",
        // Seconds of more digits than a time of day has.
        "2025-03-07T14:05:093333333333333.25Z",
        "2025-03-07T14:05:000.5Z",
    };
    for (const char* text : texts) {
        EXPECT_EQ(systime_from_string(text), time_point{}) << text;
    }
}

} // namespace
