#include "devices/geomagnetic/geomagnetism_mag.hpp"

#include <cmath>

namespace QTX::geomagnetic {

namespace {

bool is_leap_year(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Days per month, index 1..12.
void month_days(int year, int days[13]) {
    const int extra = is_leap_year(year) ? 1 : 0;
    const int table[13] = {0, 31, 28 + extra, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    for (int i = 0; i < 13; ++i) {
        days[i] = table[i];
    }
}

} // namespace

// Decimal year: year + (day of the year - 1) / days in the year. Month 0 stands for the year
// itself.
int MAG_DateToYear(MAGtype_Date* CalendarDate) {
    if (CalendarDate->Month == 0) {
        CalendarDate->DecimalYear = CalendarDate->Year;
        return 1;
    }
    if (CalendarDate->Month < 1 || CalendarDate->Month > 12) {
        return MAG_Error(0);
    }
    int days[13];
    month_days(CalendarDate->Year, days);
    if (CalendarDate->Day < 1 || CalendarDate->Day > days[CalendarDate->Month]) {
        return MAG_Error(0);
    }
    int day_of_year = 0;
    for (int i = 1; i <= CalendarDate->Month; i++) {
        day_of_year += days[i - 1];
    }
    day_of_year += CalendarDate->Day;
    const double year_length = is_leap_year(CalendarDate->Year) ? 366.0 : 365.0;
    CalendarDate->DecimalYear = CalendarDate->Year + (day_of_year - 1) / year_length;
    return 1;
}

// A decimal year of 0 stands for no date: the calendar fields become 0 and the result is false.
int MAG_YearToDate(MAGtype_Date* CalendarDate) {
    if (CalendarDate->DecimalYear == 0) {
        CalendarDate->Year = 0;
        CalendarDate->Month = 0;
        CalendarDate->Day = 0;
        return MAG_Error(0);
    }
    if (!std::isfinite(CalendarDate->DecimalYear)) {
        return MAG_Error(0);
    }
    CalendarDate->Year = static_cast<int>(std::floor(CalendarDate->DecimalYear));
    const double year_length = is_leap_year(CalendarDate->Year) ? 366.0 : 365.0;
    const int day_of_year =
        static_cast<int>(
            std::floor((CalendarDate->DecimalYear - CalendarDate->Year) * year_length + 0.5)) +
        1;
    int days[13];
    month_days(CalendarDate->Year, days);
    int sum = 0;
    for (int i = 1; i <= 12; i++) {
        sum += days[i];
        if (sum >= day_of_year) {
            CalendarDate->Month = i;
            CalendarDate->Day = days[i] - (sum - day_of_year);
            return 1;
        }
    }
    // Rounding reached the next year's first day.
    CalendarDate->Year += 1;
    CalendarDate->Month = 1;
    CalendarDate->Day = 1;
    return 1;
}

} // namespace QTX::geomagnetic
