/*
 * Turns geodetic latitude and longitude into UTM easting and northing, with zone, hemisphere,
 * meridian convergence and point scale. MAG_GetTransverseMercator takes degrees, lets
 * MAG_GetUTMParameters choose the zone and central meridian in radians, and passes both angles to
 * MAG_TMfwd4, which evaluates the series. Nothing is kept between calls, and results travel
 * through output pointers.
 */
#include "devices/geomagnetic/geomagnetism_mag.hpp"

#include <cmath>

namespace QTX::geomagnetic {

namespace {

// WGS-84 in metres for the transverse Mercator projection.
constexpr double kTmEccentricity = 0.081819190842621494335;
constexpr double kTmEccentricitySquared = 0.0066943799901413169961;
constexpr double kTmRectifyingRadius = 6367449.1458234153093; // metres
// kTmRectifyingRadius divided by the semi-major axis of 6378137 m. These constants and the series
// coefficients describe one ellipsoid and must change together.
constexpr double kTmRectifyingRadiusOverA = 0.99832429843125277950;
// Krueger's series coefficients alpha 1..4 for WGS-84.
constexpr double kTmKrueger[4] = {8.37731820624469830e-04, 7.60852777357248916e-07,
                                  1.19764550324249179e-09, 2.42917068039709055e-12};
constexpr double kUtmScale = 0.9996;
// A point on the central meridian gets exactly this easting, which keeps values west of it
// positive.
constexpr double kUtmFalseEasting = 500000.0;
constexpr double kUtmFalseNorthingSouth = 10000000.0;

// The logarithmic form, rounded as the published routine rounds it.
double atanh_log(double x) {
    // Needs -1 < x < 1, since the logarithm has no finite value at either end.
    return 0.5 * std::log((1 + x) / (1 - x));
}

} // namespace

int MAG_GetUTMParameters(double Latitude, double Longitude, int* Zone, char* Hemisphere,
                         double* CentralMeridian) {
    // NaN needs its own test because both range comparisons are false for it. A refused latitude
    // or longitude returns before any output is written.
    if (Latitude < MAG_DEG2RAD(MAG_UTM_MIN_LAT_DEGREE) ||
        Latitude > MAG_DEG2RAD(MAG_UTM_MAX_LAT_DEGREE) || std::isnan(Latitude)) {
        return MAG_Error(23);
    }
    if (Longitude < -MAG_PI || Longitude > 2 * MAG_PI || std::isnan(Longitude)) {
        return MAG_Error(24);
    }
    if (Longitude < 0) {
        // Only the local copy moves into 0 to 360 degrees. The small excess keeps zone edges from
        // rounding westwards: -6 degrees becomes just over 354, and 354 / 6 - 29 gives zone 30.
        Longitude += 2 * MAG_PI + 1.0e-10;
    }
    const long Lat_Degrees = static_cast<long>(MAG_RAD2DEG(Latitude));
    const long Long_Degrees = static_cast<long>(MAG_RAD2DEG(Longitude));
    long temp_zone = 0;
    if (Longitude < MAG_PI) {
        temp_zone = static_cast<long>(31 + MAG_RAD2DEG(Longitude) / 6.0);
    } else {
        temp_zone = static_cast<long>(MAG_RAD2DEG(Longitude) / 6.0 - 29);
    }
    // Just below 180 degrees, rounding can give 31 + 30 = 61, which wraps to zone 1.
    if (temp_zone > 60) {
        temp_zone = 1;
    }
    // The zone exceptions of southern Norway and Svalbard.
    if (Lat_Degrees > 55 && Lat_Degrees < 64 && Long_Degrees > -1 && Long_Degrees < 3) {
        temp_zone = 31;
    }
    // Whole degrees 56 to 63 north and 3 to 11 east. At 60.4 N, 5.3 E the plain rule gives 31 (31
    // + 0.88), and this moves it to 32.
    if (Lat_Degrees > 55 && Lat_Degrees < 64 && Long_Degrees > 2 && Long_Degrees < 12) {
        temp_zone = 32;
    }
    // From 72 degrees north, zones 31, 33, 35 and 37 share 0 to 42 east, with breaks at 9, 21 and
    // 33.
    if (Lat_Degrees > 71 && Long_Degrees > -1 && Long_Degrees < 9) {
        temp_zone = 31;
    }
    if (Lat_Degrees > 71 && Long_Degrees > 8 && Long_Degrees < 21) {
        temp_zone = 33;
    }
    if (Lat_Degrees > 71 && Long_Degrees > 20 && Long_Degrees < 33) {
        temp_zone = 35;
    }
    if (Lat_Degrees > 71 && Long_Degrees > 32 && Long_Degrees < 42) {
        temp_zone = 37;
    }
    *CentralMeridian = MAG_DEG2RAD(temp_zone >= 31 ? static_cast<double>(6 * temp_zone - 183)
                                                   : static_cast<double>(6 * temp_zone + 177));
    *Zone = static_cast<int>(temp_zone);
    *Hemisphere = Latitude < 0 ? 'S' : 'N';
    return 0;
}

void MAG_GetTransverseMercator(MAGtype_CoordGeodetic CoordGeodetic,
                               MAGtype_UTMParameters* UTMParameters) {
    const double Lambda = MAG_DEG2RAD(CoordGeodetic.lambda);
    const double Phi = MAG_DEG2RAD(CoordGeodetic.phi);
    int Zone = 0;
    char Hemisphere = 'N';
    double Lam0 = 0;
    MAG_GetUTMParameters(Phi, Lambda, &Zone, &Hemisphere, &Lam0);
    const double falseN = Hemisphere == 'N' ? 0.0 : kUtmFalseNorthingSouth;
    double X = 0;
    double Y = 0;
    double pscale = 0;
    double CoM = 0;
    MAG_TMfwd4(kTmEccentricity, kTmEccentricitySquared, kTmRectifyingRadius,
               kTmRectifyingRadiusOverA, kTmKrueger, Lam0, kUtmScale, kUtmFalseEasting, falseN, 0,
               Lambda, Phi, &X, &Y, &pscale, &CoM);
    UTMParameters->Easting = X;
    UTMParameters->Northing = Y;
    UTMParameters->Zone = Zone;
    UTMParameters->HemiSphere = Hemisphere;
    // Eastern-style degrees from 0 to 360: zone 1 reports 6 + 177 = 183, not -177.
    UTMParameters->CentralMeridian = MAG_RAD2DEG(Lam0);
    UTMParameters->ConvergenceOfMeridians = MAG_RAD2DEG(CoM);
    UTMParameters->PointScale = pscale;
}

// Forward transverse Mercator by Krueger's series to the fourth order: geodetic latitude to
// conformal latitude, then Gauss-Schreiber coordinates (U, V), then the series in 2kU and 2kV.
void MAG_TMfwd4(double Eps, double Epssq, double K0R4, double K0R4oa, const double Acoeff[],
                double Lam0, double K0, double falseE, double falseN, int XYonly, double Lambda,
                double Phi, double* X, double* Y, double* pscale, double* CoM) {
    // May be off by a full turn, as Lam0 is never negative while Lambda can be. That is harmless
    // because only its sine and cosine are used.
    const double Lam = Lambda - Lam0;
    const double CLam = std::cos(Lam);
    const double SLam = std::sin(Lam);
    const double CPhi = std::cos(Phi);
    const double SPhi = std::sin(Phi);

    // Conformal latitude chi: only its cosine and sine are needed.
    const double P = std::exp(Eps * atanh_log(Eps * SPhi));
    // Dividing by the sum of the two parts avoids dividing by cos(phi), so the poles work: at 90
    // degrees north part2 is 0 and SChi is 1.
    const double part1 = (1 + SPhi) / P;
    const double part2 = (1 - SPhi) * P;
    const double denom = part1 + part2;
    const double CChi = 2 * CPhi / denom;
    const double SChi = (part1 - part2) / denom;

    const double T = CChi * SLam;
    const double U = atanh_log(T);
    const double V = std::atan2(SChi, CChi * CLam);

    // Multiples 2U, 4U, 6U, 8U (hyperbolic) and 2V .. 8V (circular).
    const double Tsq = T * T;
    // T is tanh(U), and 1 - Tsq also equals SChi squared plus (CChi * CLam) squared, so one
    // divisor serves both doubled angles without further hyperbolic or trigonometric calls.
    const double denom2 = 1 / (1 - Tsq);
    const double c2u = (1 + Tsq) * denom2;
    const double s2u = 2 * T * denom2;
    const double c2v = (-1 + CChi * CChi * (1 + CLam * CLam)) * denom2;
    const double s2v = 2 * CLam * CChi * SChi * denom2;
    const double c4u = 1 + 2 * s2u * s2u;
    const double s4u = 2 * c2u * s2u;
    const double c4v = 1 - 2 * s2v * s2v;
    const double s4v = 2 * c2v * s2v;
    // Addition formulas for 4 + 2; the circular cosine subtracts where the hyperbolic one adds.
    const double c6u = c4u * c2u + s4u * s2u;
    const double s6u = s4u * c2u + c4u * s2u;
    const double c6v = c4v * c2v - s4v * s2v;
    const double s6v = s4v * c2v + c4v * s2v;
    const double c8u = 1 + 2 * s4u * s4u;
    const double s8u = 2 * c4u * s4u;
    const double c8v = 1 - 2 * s4v * s4v;
    const double s8v = 2 * c4v * s4v;

    // Runs from the smallest term to the largest, so the tiny high-order terms are not rounded
    // away against U.
    const double Xstar = Acoeff[3] * s8u * c8v + Acoeff[2] * s6u * c6v + Acoeff[1] * s4u * c4v +
                         Acoeff[0] * s2u * c2v + U;
    const double Ystar = Acoeff[3] * c8u * s8v + Acoeff[2] * c6u * s6v + Acoeff[1] * c4u * s4v +
                         Acoeff[0] * c2u * s2v + V;
    *X = K0 * K0R4 * Xstar + falseE;
    *Y = K0 * K0R4 * Ystar + falseN;

    if (XYonly == 1) {
        *pscale = K0;
        *CoM = 0;
        return;
    }
    // sig1 and sig2 are the derivatives of Xstar and Ystar with respect to U, hence the factors 2,
    // 4, 6 and 8.
    const double sig1 = 8 * Acoeff[3] * c8u * c8v + 6 * Acoeff[2] * c6u * c6v +
                        4 * Acoeff[1] * c4u * c4v + 2 * Acoeff[0] * c2u * c2v + 1;
    const double sig2 = 8 * Acoeff[3] * s8u * s8v + 6 * Acoeff[2] * s6u * s6v +
                        4 * Acoeff[1] * s4u * s4v + 2 * Acoeff[0] * s2u * s2v;
    // At the equator on the central meridian denom is 2 and sig1 about 1.0016785, which cancels
    // K0R4oa and leaves the point scale at K0.
    const double comroo =
        std::sqrt((1 - Epssq * SPhi * SPhi) * denom2 * (sig1 * sig1 + sig2 * sig2));
    // cos(chi) / cos(phi) = 2 / denom.
    *pscale = K0 * K0R4oa * 2 / denom * comroo;
    *CoM = std::atan2(SChi * SLam, CLam) + std::atan2(sig2, sig1);
}

} // namespace QTX::geomagnetic
