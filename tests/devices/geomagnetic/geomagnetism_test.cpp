/*
 * Checks the geomagnetic model from its data upwards: the coefficient and geoid tables, the
 * default constants, geographic_point against expected field values, and then the MAG_ routines on
 * their own. geographic_point takes heights in metres and gives microtesla and radians, while the
 * MAG_ routines are fed kilometres and mostly degrees, so conversions appear at each boundary.
 * Where no reference values exist, a second route supplies them: finite differences, round trips,
 * or a limit just off a singular point. The routine tests fill the ellipsoid with MAG_SetDefaults
 * before converting coordinates, and those needing a model build it from the tables with
 * published_model.
 */
#include "devices/geomagnetic/geomagnetism.hpp"
#include "devices/geomagnetic/geomagnetism_mag.hpp"
#include "devices/geomagnetic/geomagnetism_tables.hpp"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <utility>

namespace {

using QTX::geomagnetic::geographic_point;
using namespace QTX::geomagnetic;

// Radians in one degree. Multiplying converts degrees for routines that take radians, and dividing
// turns a radian result back into degrees for comparison.
constexpr double kDeg = 0.017453292519943295;

// Both arrays are triangular: degree n, order m sits at n(n + 1)/2 + m. Index 1 is (1, 0), index 2
// is (1, 1), and 12·13/2 + 12 = 90 is (12, 12). Checking both ends catches a table that has been
// shifted by one entry.
TEST(GeomagneticTables, HoldThePublishedCoefficients) {
    EXPECT_EQ(detail::Main_Field_Coeff_G[0], 0.0);
    EXPECT_EQ(detail::Main_Field_Coeff_G[1], -29404.5);
    EXPECT_EQ(detail::Main_Field_Coeff_G[2], -1450.7);
    EXPECT_EQ(detail::Main_Field_Coeff_H[2], 4652.9);
    // Degree 12, order 12 is the last entry.
    EXPECT_EQ(detail::Main_Field_Coeff_G[90], -0.3);
    EXPECT_EQ(detail::Main_Field_Coeff_H[90], 0.5);
    EXPECT_EQ(detail::Secular_Var_Coeff_G[1], 6.7);
    EXPECT_EQ(detail::Secular_Var_Coeff_H[2], -25.1);
}

TEST(GeomagneticTables, GeoidGridHasKnownHeights) {
    // EGM96: north pole 13.61 m, south pole -29.53 m, (0, 0) 17.16 m; the last column repeats
    // the first.
    const float* heights = detail::GeoidHeightBuffer();
    EXPECT_FLOAT_EQ(heights[0], 13.61f);
    EXPECT_FLOAT_EQ(heights[detail::kGeoidValues - 1], -29.53f);
    // Rows run from the north pole southwards at four per degree, so the equator is 90·4 = 360
    // rows down. Column 1440 of that row is longitude 360, the same meridian as column 0.
    const std::size_t equator = 360 * detail::kGeoidColumns;
    EXPECT_FLOAT_EQ(heights[equator], 17.16f);
    EXPECT_EQ(heights[equator], heights[equator + 1440]);
    EXPECT_EQ(detail::GeoidHeightBuffer(), heights); // made once
}

TEST(GeomagneticTables, GeoidGridIsThePublishedSinglePrecisionGridBitForBit) {
    // FNV-1a over the bytes of the 1038961 little-endian floats of the published grid: storing
    // whole centimetres must lose nothing the model reads.
    const auto* bytes = reinterpret_cast<const unsigned char*>(detail::GeoidHeightBuffer());
    // The byte is xored in before the multiplication, and the product wraps modulo 2^64 by design.
    // The order of bytes matters, so the expected value holds only where floats are stored
    // little-endian.
    std::uint64_t hash = 0xcbf29ce484222325u;
    for (std::size_t i = 0; i < detail::kGeoidValues * sizeof(float); ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001b3u;
    }
    EXPECT_EQ(hash, 0x2d6850d7b617ad76u);
}

TEST(GeomagneticDefaults, MatchWgs84) {
    MAGtype_Ellipsoid ellipsoid{};
    MAGtype_Geoid geoid{};
    MAG_SetDefaults(&ellipsoid, &geoid);
    EXPECT_DOUBLE_EQ(ellipsoid.fla, 0.0033528106647474805);
    // This value differs by about 1.4e-11 from the squared eccentricity used in the projection
    // test further down. The two constants are not interchangeable at the tolerance of
    // EXPECT_DOUBLE_EQ. eps is the square root of this one.
    EXPECT_DOUBLE_EQ(ellipsoid.epssq, 0.006694380004260591);
    EXPECT_DOUBLE_EQ(ellipsoid.eps, 0.08181919092890488);
    EXPECT_EQ(ellipsoid.re, 6371.2);
    // Four posts per degree with both edges included give 180·4 + 1 = 721 rows and 360·4 + 1 =
    // 1441 columns, and 721·1441 = 1038961. A change to the scale factor must change this count
    // too.
    EXPECT_EQ(geoid.NumbGeoidElevs, 1038961);
    EXPECT_EQ(geoid.ScaleFactor, 4);
    EXPECT_EQ(geoid.Geoid_Initialized, 0);
}

// The model's published test values (height above the ellipsoid, nT and degrees).
struct published_case {
    double date, height_km, latitude, longitude;
    // x points north, y east and z down. The rest follow from them: h = hypot(x, y), f = hypot(h,
    // z), incl = atan2(z, h) and decl = atan2(y, x). In the first row, atan2(-146.3, 6570.4) is
    // -1.28 degrees.
    double x, y, z, h, f, incl, decl;
};

// Three points, each at two heights and two dates. At 2020.0, the model's epoch, the secular terms
// contribute nothing, so those rows test the main field alone; the 2022.5 rows add two and a half
// years of drift.
constexpr published_case kPublished[] = {
    {2020.0, 0, 80, 0, 6570.4, -146.3, 54606.0, 6572.0, 55000.1, 83.14, -1.28},
    {2020.0, 0, 0, 120, 39624.3, 109.9, -10932.5, 39624.4, 41104.9, -15.42, 0.16},
    {2020.0, 0, -80, -120, 5940.6, 15772.1, -52480.8, 16853.8, 55120.6, -72.20, 69.36},
    {2020.0, 100, 80, 0, 6261.8, -185.5, 52429.1, 6264.5, 52802.0, 83.19, -1.70},
    {2020.0, 100, 0, 120, 37636.7, 104.9, -10474.8, 37636.9, 39067.3, -15.55, 0.16},
    {2020.0, 100, -80, -120, 5744.9, 14799.5, -49969.4, 15875.4, 52430.6, -72.37, 68.78},
    {2022.5, 0, 80, 0, 6529.9, 1.1, 54713.4, 6529.9, 55101.7, 83.19, 0.01},
    {2022.5, 0, 0, 120, 39684.7, -42.2, -10809.5, 39684.7, 41130.5, -15.24, -0.06},
    {2022.5, 0, -80, -120, 6016.5, 15776.7, -52251.6, 16885.0, 54912.1, -72.09, 69.13},
    {2022.5, 100, 80, 0, 6224.0, -44.5, 52527.0, 6224.2, 52894.5, 83.24, -0.41},
    {2022.5, 100, 0, 120, 37694.0, -35.3, -10362.0, 37694.1, 39092.4, -15.37, -0.05},
    {2022.5, 100, -80, -120, 5815.0, 14803.0, -49755.3, 15904.1, 52235.4, -72.27, 68.55},
};

TEST(GeographicPoint, MatchesPublishedTestValues) {
    for (const auto& c : kPublished) {
        SCOPED_TRACE(testing::Message()
                     << c.date << " " << c.height_km << " km " << c.latitude << " " << c.longitude);
        // The table's kilometres become metres here. The ellipsoid reference must be given because
        // the heights are already ellipsoidal, and mean_sea_level would add the geoid height to
        // them.
        const geographic_point p(c.latitude, c.longitude, c.height_km * 1000, c.date,
                                 geographic_point::ellipsoid);
        ASSERT_TRUE(p.is_valid());
        // Microtesla against nanotesla rounded to 0.1.
        EXPECT_NEAR(p.north * 1000, c.x, 0.051);
        EXPECT_NEAR(p.east * 1000, c.y, 0.051);
        EXPECT_NEAR(p.down * 1000, c.z, 0.051);
        EXPECT_NEAR(p.horizontal * 1000, c.h, 0.051);
        EXPECT_NEAR(p.total * 1000, c.f, 0.051);
        // Angles are rounded to 0.01 degree, which allows an error of 0.005; the extra 0.0001
        // keeps a value lying on the rounding edge from failing. The 0.051 above is built the same
        // way from steps of 0.1 nT.
        EXPECT_NEAR(p.inclination / kDeg, c.incl, 0.0051);
        EXPECT_NEAR(p.declination / kDeg, c.decl, 0.0051);
    }
}

// Calculator values published for other points and days (first of the month, height above the
// ellipsoid in km, nT rounded to 1).
struct calculator_case {
    int year;
    unsigned month;
    double latitude, longitude, height_km;
    double x, y, z;
};

constexpr calculator_case kCalculator[] = {
    {2022, 12, 22.4, -162.4, 0, 26824, 4396, 21868},
    {2023, 12, 65.9, 40.6, 0, 11134, 3837, 53836},
    {2021, 11, -51.2, 123.5, 57.9, 9373, -1574, -63188},
    {2024, 12, -54.5, 179, 75, 12228, 9428, -56007},
    {2020, 4, 40.4, -105.3, 94.5, 19521, 2760, 45586},
    {2020, 9, -80.2, -92.4, 0, 12369, 13588, -48417},
};

TEST(GeographicPoint, MatchesCalculatorValuesOnOtherDays) {
    for (const auto& c : kCalculator) {
        SCOPED_TRACE(testing::Message()
                     << c.year << "-" << c.month << " " << c.latitude << " " << c.longitude);
        // Goes through compute_date so that calendar conversion and field are tested together. For
        // April 2020 the date is 2020 + 91/366, since 31 + 29 + 31 days have passed.
        const double date = geographic_point::compute_date(
            std::chrono::sys_days{std::chrono::year{c.year} / c.month / 1});
        const geographic_point p(c.latitude, c.longitude, c.height_km * 1000, date,
                                 geographic_point::ellipsoid);
        ASSERT_TRUE(p.is_valid());
        // Whole nanotesla leave a rounding error of up to 0.5, and the remaining 0.1 is margin.
        EXPECT_NEAR(p.north * 1000, c.x, 0.6);
        EXPECT_NEAR(p.east * 1000, c.y, 0.6);
        EXPECT_NEAR(p.down * 1000, c.z, 0.6);
    }
}

TEST(GeographicPoint, MeanSeaLevelAddsTheGeoidHeight) {
    // At (0, 0) the geoid lies 17.16 m above the ellipsoid: an elevation of 0 above mean sea
    // level is the same place as 17.16 m above the ellipsoid.
    const geographic_point msl(0, 0, 0, 2021.0, geographic_point::mean_sea_level);
    const geographic_point ell(0, 0, 17.16, 2021.0, geographic_point::ellipsoid);
    const geographic_point ell0(0, 0, 0, 2021.0, geographic_point::ellipsoid);
    ASSERT_TRUE(msl.is_valid());
    EXPECT_NEAR(msl.north, ell.north, 1e-9);
    EXPECT_NEAR(msl.down, ell.down, 1e-9);
    // Shows that 17 m of height is visible in the result at all. Without this, the two comparisons
    // above would also pass if the elevation were ignored.
    EXPECT_GT(std::fabs(msl.north - ell0.north), 1e-6);
}

TEST(GeographicPoint, RefusesOutOfRangeInput) {
    struct refused_case {
        double latitude, longitude, elevation, date;
        bool valid;
    };
    // The cases bracket each limit. The latitude limit falls between 89.99 and 89.9995 degrees,
    // elevations of -1000 m and 600000 m are still accepted, and dates have a lower limit but none
    // up to 2027. NaN compares false with everything, so it needs its own rows: a check written as
    // "below minimum or above maximum" would let it through.
    const refused_case cases[] = {
        {89.9995, 0, 0, 2021.0, false},
        {89.99, 0, 0, 2021.0, true},
        {-89.9995, 0, 0, 2021.0, false},
        {90.5, 0, 0, 2021.0, false},
        {10, 180.5, 0, 2021.0, false},
        {10, -180, 0, 2021.0, true},
        {10, 20, -1000, 2021.0, true},
        {10, 20, -1000.5, 2021.0, false},
        {10, 20, 600000, 2021.0, true},
        {10, 20, 600000.5, 2021.0, false},
        {10, 20, 0, 2019.99, false},
        {10, 20, 0, 2027.0, true}, // the secular variation extrapolates
        {std::nan(""), 20, 0, 2021.0, false},
        {10, std::nan(""), 0, 2021.0, false},
        {10, 20, std::nan(""), 2021.0, false},
        {10, 20, 0, std::nan(""), false},
        {10, 20, 0, HUGE_VAL, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.latitude << " " << c.longitude << " " << c.elevation << " " << c.date);
        const geographic_point p(c.latitude, c.longitude, c.elevation, c.date,
                                 geographic_point::mean_sea_level);
        EXPECT_EQ(p.is_valid(), c.valid);
        // A refused point still holds defined values: a zero field and the fixed standard gravity,
        // in cm/s². Callers can therefore read the members without checking first, but must use
        // is_valid() to tell a refusal from a result.
        if (!c.valid) {
            EXPECT_EQ(p.north, 0);
            EXPECT_EQ(p.down, 0);
            EXPECT_EQ(p.east, 0);
            EXPECT_EQ(p.gravity(), 980.665);
        }
    }
}

// Builds a UTC time point from a calendar date. A day past the end of its month is not rejected:
// the conversion to sys_days carries it into the next month.
std::chrono::system_clock::time_point utc(int y, unsigned m, unsigned d, int hour = 0) {
    return std::chrono::sys_days{std::chrono::year{y} / m / d} + std::chrono::hours{hour};
}

TEST(GeographicPoint, ComputesDecimalYearFromTheCalendarDay) {
    // By 1 March of a leap year 31 + 29 = 60 whole days have passed. The first of January counts
    // as zero, so a year starts exactly on its integer.
    EXPECT_DOUBLE_EQ(geographic_point::compute_date(utc(2024, 3, 1)), 2024 + 60.0 / 366);
    // The hour is dropped: any time within a UTC day gives the same decimal year.
    EXPECT_DOUBLE_EQ(geographic_point::compute_date(utc(2024, 3, 1, 23)), 2024 + 60.0 / 366);
    // The last day has index 364, so the fraction stays below 1 and the date does not spill into
    // 2024.
    EXPECT_DOUBLE_EQ(geographic_point::compute_date(utc(2023, 12, 31)), 2023 + 364.0 / 365);
    EXPECT_DOUBLE_EQ(geographic_point::compute_date(utc(2020, 1, 1)), 2020.0);
}

TEST(GeographicPoint, TimePointBeforeTheEpochIsInvalid) {
    // 1 June 2019 becomes about 2019.41, which lies before the model's first date. This
    // constructor takes a time point and must refuse it just as the one taking a decimal year
    // does.
    const geographic_point p(45, 10, 0, utc(2019, 6, 1));
    EXPECT_FALSE(p.is_valid());
    EXPECT_EQ(p.north, 0);
    const geographic_point q(45, 10, 0, utc(2021, 6, 1));
    EXPECT_TRUE(q.is_valid());
    // 31 + 28 + 31 + 30 + 31 = 151 days precede 1 June in a common year.
    EXPECT_DOUBLE_EQ(q.get_date(), 2021 + 151.0 / 365);
}

TEST(GeographicPoint, NormalGravity) {
    const geographic_point equator(0, 0, 0, 2021.0, geographic_point::mean_sea_level);
    EXPECT_DOUBLE_EQ(equator.gravity(), 978.03267714);
    const geographic_point mid(45, 0, 0, 2021.0, geographic_point::mean_sea_level);
    // At 45 degrees sin² is 0.5, so each factor holds half its coefficient: 1 +
    // 0.5·0.00193185138639 above, and 1 - 0.5·0.00669437999013 under the root.
    EXPECT_NEAR(mid.gravity(), 978.03267714 * 1.000965925693195 / std::sqrt(0.996652810004935),
                1e-9);
    EXPECT_NEAR(mid.gravity(), 980.6199, 1e-4);
    // Latitude 90 is outside the accepted range, so gravity() returns its fixed value here and not
    // the roughly 983.2 that the formula gives at a pole.
    const geographic_point pole(90, 0, 0, 2021.0, geographic_point::mean_sea_level);
    EXPECT_EQ(pole.gravity(), 980.665);
}

// The WMM2020 model in freshly allocated memory; the caller frees it.
MAGtype_MagneticModel* published_model() {
    MAGtype_MagneticModel* model = MAG_AllocateModelMemory(MAG_numterms(12));
    const MAGtype_ModelHeader header{2020.0, 2020.0, 2025.0, 12, 12};
    MAG_AssignHeaderValues(model, &header);
    for (int i = 0; i < MAG_numterms(12); ++i) {
        // The values are copied element by element, so a test may change or free its model without
        // touching the shared tables.
        model->Main_Field_Coeff_G[i] = detail::Main_Field_Coeff_G[i];
        model->Main_Field_Coeff_H[i] = detail::Main_Field_Coeff_H[i];
        model->Secular_Var_Coeff_G[i] = detail::Secular_Var_Coeff_G[i];
        model->Secular_Var_Coeff_H[i] = detail::Secular_Var_Coeff_H[i];
    }
    return model;
}

TEST(GeomagneticHarmonics, HighDegreeRecursionAgreesWithTheLowDegreeOne) {
    constexpr int degree = 12;
    double p_low[MAG_numterms(degree) + 1] = {};
    double dp_low[MAG_numterms(degree) + 1] = {};
    double p_high[MAG_numterms(degree) + 1] = {};
    double dp_high[MAG_numterms(degree) + 1] = {};
    // The arguments stay strictly inside (-1, 1), cover both signs and zero, and come close to one
    // end. The derivatives get a looser tolerance than the functions.
    for (const double x : {-0.93, -0.2, 0.0, 0.41, 0.999}) {
        ASSERT_TRUE(MAG_PcupLow(p_low, dp_low, x, degree));
        ASSERT_TRUE(MAG_PcupHigh(p_high, dp_high, x, degree));
        for (int i = 0; i < MAG_numterms(degree); ++i) {
            EXPECT_NEAR(p_high[i], p_low[i], 1e-12) << "x " << x << " index " << i;
            EXPECT_NEAR(dp_high[i], dp_low[i], 1e-9) << "x " << x << " index " << i;
        }
    }
    // At x = 1 the factor 1 - x² vanishes. The high-degree recursion must report this by returning
    // false, so callers have to check its result.
    EXPECT_FALSE(MAG_PcupHigh(p_high, dp_high, 1.0, degree));
}

TEST(GeomagneticHarmonics, PoleFormOfTheEastComponentIsTheLimitOfTheRegularOne) {
    // At a pole the regular east component is 0/0; its pole form must be the limit the regular
    // summation approaches just off the pole.
    MAGtype_MagneticModel* model = published_model();
    ASSERT_NE(model, nullptr);
    MAGtype_Ellipsoid ellipsoid{};
    MAGtype_Geoid geoid{};
    MAG_SetDefaults(&ellipsoid, &geoid);
    MAGtype_LegendreFunction* legendre = MAG_AllocateLegendreFunctionMemory(MAG_numterms(12));
    ASSERT_NE(legendre, nullptr);
    for (const double pole : {90.0, -90.0}) {
        const MAGtype_CoordSpherical at_pole{35.0, pole, 6400};
        // copysign moves the point towards the equator from either pole: 90 becomes 89.9999 and
        // -90 becomes -89.9999.
        const MAGtype_CoordSpherical near_pole{35.0, pole - std::copysign(1e-4, pole), 6400};
        MAGtype_SphericalHarmonicVariables vars{};
        // Computed once and used for both summations. These variables depend on radius and
        // longitude only, and the two points share 6400 km and 35 degrees.
        MAG_ComputeSphericalHarmonicVariables(ellipsoid, near_pole, 12, &vars);
        MAG_AssociatedLegendreFunction(near_pole, 12, legendre);
        MAGtype_MagneticResults regular{};
        MAG_Summation(legendre, model, vars, near_pole, &regular);
        // Overwrites the Legendre values of the nearby point, so the regular summation has to be
        // finished before this call.
        MAG_AssociatedLegendreFunction(at_pole, 12, legendre);
        MAGtype_MagneticResults at{};
        MAG_Summation(legendre, model, vars, at_pole, &at);
        // Makes sure the component is large enough for the comparison to mean something; two
        // results near zero would agree within 0.2 as well.
        EXPECT_GT(std::fabs(at.By), 100) << pole;
        // 1e-4 degrees off the pole: the field itself moves by a few hundredths of a nT.
        EXPECT_NEAR(at.By, regular.By, 0.2) << pole;
        EXPECT_NEAR(at.Bx, regular.Bx, 0.2) << pole;
    }
    MAG_FreeLegendreMemory(legendre);
    MAG_FreeMagneticModelMemory(model);
}

// The model at a geodetic point on a given date, evaluated by the routines directly.
struct evaluated {
    MAGtype_Ellipsoid ellipsoid{};
    MAGtype_CoordGeodetic geodetic{};
    MAGtype_CoordSpherical spherical{};
    // Owned by this object. It is kept after construction because MAG_GradY needs the model
    // already moved to the date.
    MAGtype_MagneticModel* timed = nullptr;
    MAGtype_GeoMagneticElements elements{};

    // Runs the whole chain: convert the position, shift the coefficients to the date, then
    // evaluate the field. Only the decimal year of MAGtype_Date is filled in. The undated model
    // can be freed at the end because timed has its own memory.
    evaluated(double lat, double lon, double height_km, double date) {
        MAGtype_Geoid geoid{};
        MAG_SetDefaults(&ellipsoid, &geoid);
        MAGtype_MagneticModel* model = published_model();
        timed = MAG_AllocateModelMemory(MAG_numterms(12));
        geodetic.phi = lat;
        geodetic.lambda = lon;
        geodetic.HeightAboveEllipsoid = height_km;
        MAG_GeodeticToSpherical(ellipsoid, geodetic, &spherical);
        MAG_TimelyModifyMagneticModel(MAGtype_Date{0, 0, 0, date}, model, timed);
        MAG_Geomag(ellipsoid, spherical, geodetic, timed, &elements);
        MAG_FreeMagneticModelMemory(model);
    }
    // A copy would hold the same timed pointer, and both destructors would free it.
    evaluated(const evaluated&) = delete;
    evaluated& operator=(const evaluated&) = delete;
    ~evaluated() { MAG_FreeMagneticModelMemory(timed); }
};

TEST(GeomagneticGradient, EastGradientMatchesFiniteDifferences) {
    const double lat = 35.0;
    const double lon = 20.0;
    const double step = 1e-4; // degrees of longitude
    const evaluated at(lat, lon, 2.0, 2023.0);
    const evaluated east(lat, lon + step, 2.0, 2023.0);
    const evaluated west(lat, lon - step, 2.0, 2023.0);
    MAGtype_GeoMagneticElements grad{};
    ASSERT_TRUE(MAG_GradY(at.ellipsoid, at.spherical, at.geodetic, at.timed, at.elements, &grad));
    // Along the parallel the spherical radius and latitude stay put: only lambda changes.
    const double km = 2 * step * kDeg * at.spherical.r * std::cos(at.spherical.phig * kDeg);
    // Central difference: the samples lie one step either side of the point, about 0.018 km apart
    // in total, which gives nT per km.
    EXPECT_NEAR(grad.X, (east.elements.X - west.elements.X) / km, 1e-4);
    EXPECT_NEAR(grad.Y, (east.elements.Y - west.elements.Y) / km, 1e-4);
    EXPECT_NEAR(grad.Z, (east.elements.Z - west.elements.Z) / km, 1e-4);
    EXPECT_NEAR(grad.F, (east.elements.F - west.elements.F) / km, 1e-4);
    // Rejects a gradient that is zero throughout, which could otherwise slip through the
    // tolerances above.
    EXPECT_GT(std::fabs(grad.X) + std::fabs(grad.Y) + std::fabs(grad.Z), 1e-3);
}

TEST(GeomagneticGradient, SecularVariationMatchesTheChangeOverAYear) {
    const evaluated before(-20.0, 140.0, 0.0, 2021.0);
    const evaluated after(-20.0, 140.0, 0.0, 2022.0);
    // The coefficients change linearly in time, so the field's yearly change is its rate.
    EXPECT_NEAR(before.elements.Xdot, after.elements.X - before.elements.X, 1e-6);
    EXPECT_NEAR(before.elements.Zdot, after.elements.Z - before.elements.Z, 1e-6);
    // X and Z are linear in the coefficients, so a year's change equals the rate almost exactly. F
    // is a root of squares and Decl an arctangent, so their rates drift during the year and need
    // wider tolerances.
    EXPECT_NEAR(before.elements.Fdot, after.elements.F - before.elements.F, 0.05);
    EXPECT_NEAR(before.elements.Decldot, after.elements.Decl - before.elements.Decl, 1e-3);
}

TEST(GeomagneticGradient, GridVariationNearThePolesIsRelativeToLongitude) {
    MAGtype_GeoMagneticElements elements{};
    elements.Decl = 10;
    MAGtype_CoordGeodetic north{};
    north.phi = 70;
    north.lambda = 30;
    MAG_CalculateGridVariation(north, &elements);
    // In the north the longitude is subtracted, 10 - 30 = -20; in the south it is added, 10 + 30 =
    // 40.
    EXPECT_EQ(elements.GV, -20);
    MAGtype_CoordGeodetic south = north;
    south.phi = -70;
    MAG_CalculateGridVariation(south, &elements);
    EXPECT_EQ(elements.GV, 40);
    // Elsewhere grid north is the UTM zone's.
    MAGtype_CoordGeodetic mid = north;
    mid.phi = 40;
    // Two degrees east of the zone's central meridian at -75, so the convergence is not zero and
    // really enters the expected value.
    mid.lambda = -73;
    MAG_CalculateGridVariation(mid, &elements);
    MAGtype_UTMParameters utm{};
    MAG_GetTransverseMercator(mid, &utm);
    EXPECT_DOUBLE_EQ(elements.GV, 10 - utm.ConvergenceOfMeridians);
}

TEST(GeomagneticCoordinates, GeodeticRoundTripThroughSpherical) {
    MAGtype_Ellipsoid ellipsoid{};
    MAGtype_Geoid geoid{};
    MAG_SetDefaults(&ellipsoid, &geoid);
    for (const double lat : {-75.0, -30.5, 0.0, 12.25, 60.0, 89.0}) {
        MAGtype_CoordGeodetic in{};
        in.phi = lat;
        in.lambda = -100.0;
        in.HeightAboveEllipsoid = 3.5;
        MAGtype_CoordSpherical sph{};
        MAG_GeodeticToSpherical(ellipsoid, in, &sph);
        MAGtype_CoordGeodetic out{};
        MAG_SphericalToGeodetic(ellipsoid, sph, &out);
        EXPECT_NEAR(out.phi, lat, 1e-9);
        EXPECT_NEAR(out.lambda, -100.0, 1e-9);
        // Heights are in kilometres, so this tolerance is a hundredth of a millimetre.
        EXPECT_NEAR(out.HeightAboveEllipsoid, 3.5, 1e-8);
    }
}

TEST(GeomagneticCoordinates, DeepPointsStillGetAGeodeticSolution) {
    // Within about 43 km of the centre the closed form takes the cube root of a negative number;
    // the result must still be a finite latitude and height that lead back to the point.
    MAGtype_Ellipsoid ellipsoid{};
    MAGtype_Geoid geoid{};
    MAG_SetDefaults(&ellipsoid, &geoid);
    // With y = 0 the point lies in the meridian plane, and x is its distance from the axis.
    for (const auto& [x, z] : {std::pair{30.0, 5.0}, {40.0, 2.0}, {35.0, -3.0}}) {
        SCOPED_TRACE(testing::Message() << x << " " << z);
        MAGtype_CoordGeodetic out{};
        MAG_CartesianToGeodetic(ellipsoid, x, 0, z, &out);
        ASSERT_TRUE(std::isfinite(out.phi));
        ASSERT_TRUE(std::isfinite(out.HeightAboveEllipsoid));
        const double s = std::sin(out.phi * kDeg);
        // Radius of curvature in the prime vertical. With it the forward formulas rebuild x and z
        // from the result, so the test accepts whichever latitude and height lead back to the
        // point and needs no expected angles.
        const double n = ellipsoid.a / std::sqrt(1 - ellipsoid.epssq * s * s);
        const double h = out.HeightAboveEllipsoid;
        EXPECT_NEAR((n + h) * std::cos(out.phi * kDeg), x, 1e-9);
        EXPECT_NEAR((n * (1 - ellipsoid.epssq) + h) * s, z, 1e-9);
    }
}

TEST(GeomagneticCoordinates, EquivalentLatLonKeepsValidPointsAndWrapsLongitude) {
    double lat = 0;
    double lon = 0;
    MAG_EquivalentLatLon(45, -170, &lat, &lon);
    EXPECT_DOUBLE_EQ(lat, 45);
    EXPECT_DOUBLE_EQ(lon, -170);
    // One full turn is added: -190 + 360 = 170. The call with 370 goes the other way and gives 10.
    MAG_EquivalentLatLon(-30, -190, &lat, &lon);
    EXPECT_DOUBLE_EQ(lat, -30);
    EXPECT_DOUBLE_EQ(lon, 170);
    MAG_EquivalentLatLon(10, 370, &lat, &lon);
    EXPECT_DOUBLE_EQ(lon, 10);
}

TEST(GeomagneticProjection, UtmZones) {
    int zone = 0;
    char hemisphere = 0;
    double meridian = 0;
    // Angles go in as radians, and 0 means success. Zones are six degrees wide starting at -180:
    // (-75 + 180)/6 = 17.5 falls in zone 18.
    ASSERT_EQ(MAG_GetUTMParameters(40 * kDeg, -75 * kDeg, &zone, &hemisphere, &meridian), 0);
    EXPECT_EQ(zone, 18);
    EXPECT_EQ(hemisphere, 'N');
    // Radians, like the angles given; 285 degrees is -75.
    EXPECT_NEAR(meridian / kDeg, 285, 1e-12);
    ASSERT_EQ(MAG_GetUTMParameters(-33 * kDeg, 151 * kDeg, &zone, &hemisphere, &meridian), 0);
    EXPECT_EQ(zone, 56);
    EXPECT_EQ(hemisphere, 'S');
    EXPECT_NEAR(meridian / kDeg, 153, 1e-12);
    // Southern Norway's exception.
    ASSERT_EQ(MAG_GetUTMParameters(60 * kDeg, 5 * kDeg, &zone, &hemisphere, &meridian), 0);
    // The plain rule would give (5 + 180)/6 = 30.8, zone 31; here zone 32 is widened westwards.
    EXPECT_EQ(zone, 32);
    // 85 degrees lies beyond the northern limit of UTM, so the call must return an error code.
    EXPECT_NE(MAG_GetUTMParameters(85 * kDeg, 5 * kDeg, &zone, &hemisphere, &meridian), 0);
}

TEST(GeomagneticProjection, ScaleAndConvergenceMatchTheProjectedGrid) {
    MAGtype_CoordGeodetic on{};
    on.phi = 40;
    on.lambda = -75;
    MAGtype_UTMParameters utm{};
    MAG_GetTransverseMercator(on, &utm);
    // On the central meridian the easting is just the false easting, grid north is true north, and
    // the scale is the projection's central factor.
    EXPECT_NEAR(utm.Easting, 500000, 1e-6);
    EXPECT_NEAR(utm.ConvergenceOfMeridians, 0, 1e-12);
    EXPECT_NEAR(utm.PointScale, 0.9996, 1e-12);

    // Away from the central meridian, the convergence and the point scale are those of the
    // projected coordinates themselves, measured by finite differences along the meridian and
    // the parallel.
    MAGtype_CoordGeodetic off = on;
    off.lambda = -72.5;
    MAG_GetTransverseMercator(off, &utm);
    // The structure gives the central meridian in degrees, unlike MAG_GetUTMParameters, while
    // MAG_TMfwd4 expects radians.
    const double lam0 = utm.CentralMeridian * kDeg;
    const double a = 6378137.0;
    const double k = 8.37731820624469830e-04;
    const double coeffs[4] = {k, 7.60852777357248916e-07, 1.19764550324249179e-09,
                              2.42917068039709055e-12};
    // Projects one point with the constants written out here. Longitude is passed before latitude.
    // scale and com are discarded because the test derives both quantities from x and y.
    auto project = [&](double lat, double lon, double* x, double* y) {
        double scale = 0;
        double com = 0;
        MAG_TMfwd4(0.081819190842621494335, 0.0066943799901413169961, 6367449.1458234153093,
                   0.99832429843125277950, coeffs, lam0, 0.9996, 500000, 0, 1, lon * kDeg,
                   lat * kDeg, x, y, &scale, &com);
    };
    const double step = 1e-5; // degrees
    double x0 = 0;
    double y0 = 0;
    double x1 = 0;
    double y1 = 0;
    project(off.phi, off.lambda, &x0, &y0);
    // Confirms that these constants describe the same projection as MAG_GetTransverseMercator;
    // otherwise the differences below would measure another grid.
    EXPECT_NEAR(x0, utm.Easting, 1e-9);
    project(off.phi + step, off.lambda, &x1, &y1);
    // East of the central meridian a step to the north moves x back towards it. The minus sign
    // turns that into a positive convergence.
    EXPECT_NEAR(utm.ConvergenceOfMeridians, std::atan2(-(x1 - x0), y1 - y0) / kDeg, 1e-5);
    EXPECT_GT(utm.ConvergenceOfMeridians, 0);
    // Along the parallel a degree of longitude spans N cos(phi) on the ellipsoid.
    project(off.phi, off.lambda + step, &x1, &y1);
    const double s = std::sin(off.phi * kDeg);
    const double n = a / std::sqrt(1 - 0.0066943799901413169961 * s * s);
    const double ground = n * std::cos(off.phi * kDeg) * step * kDeg;
    // Projected length over true length for a step of about 0.85 m.
    EXPECT_NEAR(utm.PointScale, std::hypot(x1 - x0, y1 - y0) / ground, 1e-6);
}

TEST(GeomagneticDates, YearToDateInvertsDateToYear) {
    // The dates cover a day just after a leap day and both ends of a year, where an error of one
    // day would change the month or the year.
    for (const auto& [y, m, d] : {std::tuple{2024, 3, 1}, {2023, 12, 31}, {2021, 1, 1}}) {
        MAGtype_Date date{y, m, d, 0};
        ASSERT_TRUE(MAG_DateToYear(&date));
        // Only the decimal year is passed on, so the calendar fields compared below must have been
        // worked out again from it.
        MAGtype_Date back{0, 0, 0, date.DecimalYear};
        ASSERT_TRUE(MAG_YearToDate(&back));
        EXPECT_EQ(back.Year, y);
        EXPECT_EQ(back.Month, m);
        EXPECT_EQ(back.Day, d);
    }
    MAGtype_Date bad{2023, 2, 29, 0};
    EXPECT_FALSE(MAG_DateToYear(&bad));
    MAGtype_Date none{2021, 5, 6, 0};
    // A decimal year of 0 counts as no date. The call fails and also clears the calendar fields,
    // so the 2021-05-06 given here does not survive.
    EXPECT_FALSE(MAG_YearToDate(&none));
    EXPECT_EQ(none.Year, 0);
    EXPECT_EQ(none.Month, 0);
    EXPECT_EQ(none.Day, 0);
}

} // namespace
