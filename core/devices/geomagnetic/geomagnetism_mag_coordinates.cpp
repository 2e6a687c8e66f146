/*
 * Converts positions between geodetic, spherical and Cartesian forms, and heights between sea
 * level and the ellipsoid. The way to spherical is direct, while the way back goes through
 * Cartesian coordinates and a quartic. For heights, MAG_ConvertGeoidToEllipsoidHeight normalises
 * the position, looks up the geoid grid and adds the result. The functions keep no state, and
 * their results go to the records or pointers passed in.
 */
#include "devices/geomagnetic/geomagnetism_mag.hpp"

#include <cmath>

namespace QTX::geomagnetic {

// Finds the point in its meridian plane, xp from the axis and zp from the equator, and reads
// radius and angle from it. On the ellipsoid surface a geodetic latitude of 45 degrees becomes
// about 44.81 geocentric. The longitude is the same in both systems.
int MAG_GeodeticToSpherical(MAGtype_Ellipsoid Ellip, MAGtype_CoordGeodetic CoordGeodetic,
                            MAGtype_CoordSpherical* CoordSpherical) {
    const double CosLat = std::cos(MAG_DEG2RAD(CoordGeodetic.phi));
    const double SinLat = std::sin(MAG_DEG2RAD(CoordGeodetic.phi));
    // Radius of curvature of the prime vertical.
    const double rc = Ellip.a / std::sqrt(1.0 - Ellip.epssq * SinLat * SinLat);
    const double xp = (rc + CoordGeodetic.HeightAboveEllipsoid) * CosLat;
    // The factor 1 - epssq accounts for the flattening; without it the surface would be treated as
    // a sphere of radius rc.
    const double zp = (rc * (1.0 - Ellip.epssq) + CoordGeodetic.HeightAboveEllipsoid) * SinLat;
    CoordSpherical->r = std::sqrt(xp * xp + zp * zp);
    CoordSpherical->phig = MAG_RAD2DEG(std::asin(zp / CoordSpherical->r));
    CoordSpherical->lambda = CoordGeodetic.lambda;
    return 1;
}

void MAG_SphericalToCartesian(MAGtype_CoordSpherical CoordSpherical, double* x, double* y,
                              double* z) {
    const double radphi = MAG_DEG2RAD(CoordSpherical.phig);
    const double radlambda = MAG_DEG2RAD(CoordSpherical.lambda);
    *x = CoordSpherical.r * std::cos(radphi) * std::cos(radlambda);
    *y = CoordSpherical.r * std::cos(radphi) * std::sin(radlambda);
    *z = CoordSpherical.r * std::sin(radphi);
}

// Borkowski's closed form: the geodetic latitude follows from the root of a quartic.
void MAG_CartesianToGeodetic(MAGtype_Ellipsoid Ellip, double x, double y, double z,
                             MAGtype_CoordGeodetic* CoordGeodetic) {
    // Giving b the sign of z lets one set of formulas serve both hemispheres: the products with z
    // stay non-negative, and the final arctangent takes its sign from b.
    const double modified_b = z < 0.0 ? -Ellip.b : Ellip.b; // sign of the latitude
    const double r = std::sqrt(x * x + y * y);
    const double a2b2 = Ellip.a * Ellip.a - modified_b * modified_b;
    const double e = (modified_b * z - a2b2) / (Ellip.a * r);
    const double f = (modified_b * z + a2b2) / (Ellip.a * r);
    // Solve t^4 + 2 E t^3 + 2 F t - 1 = 0.
    const double p = (4.0 / 3.0) * (e * f + 1.0);
    const double q = 2.0 * (e * e - f * f);
    const double d = p * p * p + q * q;
    double v = 0;
    // The quartic is reduced to the cubic v^3 + 3pv + 2q = 0. With d at or above 0 it has a root
    // in cube roots; below 0, p is negative and the cosine form avoids the square root of a
    // negative number.
    if (d >= 0.0) {
        v = std::cbrt(std::sqrt(d) - q) - std::cbrt(std::sqrt(d) + q);
    } else {
        v = 2.0 * std::sqrt(-p) * std::cos(std::acos(q / (p * std::sqrt(-p))) / 3.0);
    }
    // One Newton step helps near the poles.
    if (v * v < std::fabs(p)) {
        // The same cubic solved for its linear term, with the current v in the cube. It is applied
        // when v * v is below |p|, where the linear term dominates.
        v = -(v * v * v + 2.0 * q) / (3.0 * p);
    }
    const double g = (std::sqrt(e * e + v) + e) / 2.0;
    // For a surface point on the equator, z = 0 and r = a, so f = -e, q = 0, v = 0 and g = 0. That
    // gives t = 1, hence latitude 0 and height 0.
    const double t = std::sqrt(g * g + (f - v * g) / (2.0 * g - e)) - g;
    const double rlat = std::atan((Ellip.a * (1.0 - t * t)) / (2.0 * modified_b * t));
    CoordGeodetic->phi = MAG_RAD2DEG(rlat);
    CoordGeodetic->HeightAboveEllipsoid =
        (r - Ellip.a * t) * std::cos(rlat) + (z - modified_b) * std::sin(rlat);
    double zlong = std::atan2(y, x);
    // The longitude first goes to 0 to 360 and then back to at most 180: -90 becomes 270 and then
    // -90 again.
    if (zlong < 0.0) {
        zlong = zlong + 2 * MAG_PI;
    }
    CoordGeodetic->lambda = MAG_RAD2DEG(zlong);
    while (CoordGeodetic->lambda > 180) {
        CoordGeodetic->lambda -= 360;
    }
}

void MAG_SphericalToGeodetic(MAGtype_Ellipsoid Ellip, MAGtype_CoordSpherical CoordSpherical,
                             MAGtype_CoordGeodetic* CoordGeodetic) {
    double x = 0;
    double y = 0;
    double z = 0;
    MAG_SphericalToCartesian(CoordSpherical, &x, &y, &z);
    MAG_CartesianToGeodetic(Ellip, x, y, z, CoordGeodetic);
}

void MAG_CoordGeodeticAssign(const MAGtype_CoordGeodetic* CoordGeodeticOrig,
                             MAGtype_CoordGeodetic* CoordGeodeticCopy) {
    *CoordGeodeticCopy = *CoordGeodeticOrig;
}

// A latitude within 90 degrees of the equator comes back unchanged apart from rounding, because
// its colatitude already lies between 0 and 180: -30 gives 120, and 90 - 120 is -30 again.
void MAG_EquivalentLatLon(double lat, double lon, double* repairedLat, double* repairedLon) {
    double colat = 90 - lat;
    *repairedLon = lon;
    if (colat < 0) {
        colat = -colat;
    }
    while (colat > 360) {
        colat -= 360;
    }
    if (colat > 180) {
        colat -= 180;
        *repairedLon = *repairedLon + 180;
    }
    *repairedLat = 90 - colat;
    // Takes off one turn, so 400 becomes 40, within the range MAG_GetGeoidHeight accepts.
    if (*repairedLon > 360) {
        *repairedLon -= 360;
    }
    if (*repairedLon < -180) {
        *repairedLon += 360;
    }
}

// If the lookup fails, DeltaHeight is still 0: the height above the ellipsoid then equals the one
// above the geoid, and the result is 0. With UseGeoid other than 1 the height is copied the same
// way, but the result is 1.
int MAG_ConvertGeoidToEllipsoidHeight(MAGtype_CoordGeodetic* CoordGeodetic, MAGtype_Geoid* Geoid) {
    int Error_Code = 1;
    double DeltaHeight = 0;
    if (Geoid->UseGeoid == 1) {
        double lat = 0;
        double lon = 0;
        MAG_EquivalentLatLon(CoordGeodetic->phi, CoordGeodetic->lambda, &lat, &lon);
        Error_Code = MAG_GetGeoidHeight(lat, lon, &DeltaHeight, Geoid);
    }
    // The grid gives metres and the record holds kilometres: 0.5 km over a geoid height of 30 m
    // gives 0.53 km.
    CoordGeodetic->HeightAboveEllipsoid = CoordGeodetic->HeightAboveGeoid + DeltaHeight / 1000;
    return Error_Code;
}

// Bilinear interpolation in the grid, whose first value is the north-west corner.
int MAG_GetGeoidHeight(double Latitude, double Longitude, double* DeltaHeight,
                       const MAGtype_Geoid* Geoid) {
    if (Geoid->Geoid_Initialized == 0 || Geoid->GeoidHeightBuffer == nullptr) {
        MAG_Error(5);
        return 0;
    }
    // NaN needs its own test because it passes both comparisons.
    if (Latitude < -90 || Latitude > 90 || std::isnan(Latitude)) {
        MAG_Error(17);
        return 0;
    }
    if (Longitude < -180 || Longitude > 360 || std::isnan(Longitude)) {
        MAG_Error(18);
        return 0;
    }
    // The columns start at longitude 0, so western longitudes move up by 360. With 4 steps per
    // degree, -90 becomes 270 and then column 1080.
    const double OffsetX = (Longitude < 0.0 ? Longitude + 360.0 : Longitude) * Geoid->ScaleFactor;
    const double OffsetY = (90.0 - Latitude) * Geoid->ScaleFactor;

    double PostX = std::floor(OffsetX);
    // On the last column there is no eastern neighbour, so the cell to the west is used and DeltaX
    // becomes 1. With 1441 columns, longitude 360 gives 1440, which steps back to 1439. The last
    // row is treated alike at the south pole.
    if (PostX + 1 == Geoid->NumbGeoidCols) {
        PostX--;
    }
    double PostY = std::floor(OffsetY);
    if (PostY + 1 == Geoid->NumbGeoidRows) {
        PostY--;
    }
    long Index = static_cast<long>(PostY * Geoid->NumbGeoidCols + PostX);
    const double ElevationNW = Geoid->GeoidHeightBuffer[Index];
    const double ElevationNE = Geoid->GeoidHeightBuffer[Index + 1];
    Index = static_cast<long>((PostY + 1) * Geoid->NumbGeoidCols + PostX);
    const double ElevationSW = Geoid->GeoidHeightBuffer[Index];
    const double ElevationSE = Geoid->GeoidHeightBuffer[Index + 1];

    const double DeltaX = OffsetX - PostX;
    const double DeltaY = OffsetY - PostY;
    // Blends along the north edge, then the south edge, then between them. With NW 10, NE 14, SW
    // 20, SE 24, DeltaX 0.25 and DeltaY 0.5, the edges give 11 and 21 and the result is 16.
    const double UpperY = ElevationNW + DeltaX * (ElevationNE - ElevationNW);
    const double LowerY = ElevationSW + DeltaX * (ElevationSE - ElevationSW);
    *DeltaHeight = UpperY + DeltaY * (LowerY - UpperY);
    return 1;
}

// Changes the record in place, so that the cosine of the latitude does not reach 0: a latitude of
// 90 becomes 89.99999.
void MAG_CheckGeographicPole(MAGtype_CoordGeodetic* CoordGeodetic) {
    if (CoordGeodetic->phi < -90.0 + MAG_GEO_POLE_TOLERANCE) {
        CoordGeodetic->phi = -90.0 + MAG_GEO_POLE_TOLERANCE;
    }
    if (CoordGeodetic->phi > 90.0 - MAG_GEO_POLE_TOLERANCE) {
        CoordGeodetic->phi = 90.0 - MAG_GEO_POLE_TOLERANCE;
    }
}

} // namespace QTX::geomagnetic
