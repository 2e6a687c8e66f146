/*
 * Turns a field vector in local geodetic axes into intensities and angles, and does the same for
 * its rate of change and its spatial gradient. The field has to come first: the rate and gradient
 * formulas reuse X, Y and Z and divide by H and F, so those must already be filled for the same
 * point. Grid variation is a later step that needs a finished declination. The remaining helpers
 * copy, scale, subtract or estimate errors, and no state is kept between calls.
 */
#include "devices/geomagnetic/geomagnetism_mag.hpp"

#include <cmath>

namespace QTX::geomagnetic {

// Bx 3, By 4 and Bz 12 give H 5, F 13, Decl about 53.13 degrees and Incl about 67.38 degrees. GV
// and the rate fields are left as they were.
void MAG_CalculateGeoMagneticElements(const MAGtype_MagneticResults* MagneticResultsGeo,
                                      MAGtype_GeoMagneticElements* GeoMagneticElements) {
    GeoMagneticElements->X = MagneticResultsGeo->Bx;
    GeoMagneticElements->Y = MagneticResultsGeo->By;
    GeoMagneticElements->Z = MagneticResultsGeo->Bz;
    GeoMagneticElements->H = std::sqrt(MagneticResultsGeo->Bx * MagneticResultsGeo->Bx +
                                       MagneticResultsGeo->By * MagneticResultsGeo->By);
    GeoMagneticElements->F = std::sqrt(GeoMagneticElements->H * GeoMagneticElements->H +
                                       MagneticResultsGeo->Bz * MagneticResultsGeo->Bz);
    // atan2 keeps the quadrant, so Decl spans -180 to 180 degrees and a zero X needs no special
    // case.
    GeoMagneticElements->Decl =
        MAG_RAD2DEG(std::atan2(GeoMagneticElements->Y, GeoMagneticElements->X));
    // H is a square root and not negative, which holds Incl between -90 and 90 degrees with the
    // sign of Z.
    GeoMagneticElements->Incl =
        MAG_RAD2DEG(std::atan2(GeoMagneticElements->Z, GeoMagneticElements->H));
}

// Applies the chain rule to the definitions of H, F, Decl and Incl. H and F are divisors and must
// be nonzero.
void MAG_CalculateSecularVariationElements(MAGtype_MagneticResults MagneticVariation,
                                           MAGtype_GeoMagneticElements* MagneticElements) {
    MagneticElements->Xdot = MagneticVariation.Bx;
    MagneticElements->Ydot = MagneticVariation.By;
    MagneticElements->Zdot = MagneticVariation.Bz;
    // With X 3, Y 4, Xdot 1 and Ydot 2 this is 11 / 5 = 2.2. It must precede Incldot, which reads
    // it.
    MagneticElements->Hdot = (MagneticElements->X * MagneticElements->Xdot +
                              MagneticElements->Y * MagneticElements->Ydot) /
                             MagneticElements->H;
    MagneticElements->Fdot = (MagneticElements->X * MagneticElements->Xdot +
                              MagneticElements->Y * MagneticElements->Ydot +
                              MagneticElements->Z * MagneticElements->Zdot) /
                             MagneticElements->F;
    // Derivative of atan2(Y, X), converted to degrees: the same numbers give (6 - 4) / 25 = 0.08
    // radians, about 4.58 degrees.
    MagneticElements->Decldot = 180.0 / MAG_PI *
                                (MagneticElements->X * MagneticElements->Ydot -
                                 MagneticElements->Y * MagneticElements->Xdot) /
                                (MagneticElements->H * MagneticElements->H);
    MagneticElements->Incldot = 180.0 / MAG_PI *
                                (MagneticElements->H * MagneticElements->Zdot -
                                 MagneticElements->Z * MagneticElements->Hdot) /
                                (MagneticElements->F * MagneticElements->F);
    // The grid convergence at a fixed point does not change with time, so grid variation drifts at
    // the rate of the declination.
    MagneticElements->GVdot = MagneticElements->Decldot;
}

// Same chain rule as for the secular variation, with a derivative over distance in place of time.
// MagneticElements supplies the field itself; the rate fields of GradElements are not written.
void MAG_CalculateGradientElements(MAGtype_MagneticResults GradResults,
                                   MAGtype_GeoMagneticElements MagneticElements,
                                   MAGtype_GeoMagneticElements* GradElements) {
    GradElements->X = GradResults.Bx;
    GradElements->Y = GradResults.By;
    GradElements->Z = GradResults.Bz;
    GradElements->H =
        (GradElements->X * MagneticElements.X + GradElements->Y * MagneticElements.Y) /
        MagneticElements.H;
    GradElements->F = (GradElements->X * MagneticElements.X + GradElements->Y * MagneticElements.Y +
                       GradElements->Z * MagneticElements.Z) /
                      MagneticElements.F;
    GradElements->Decl =
        180.0 / MAG_PI *
        (MagneticElements.X * GradElements->Y - MagneticElements.Y * GradElements->X) /
        (MagneticElements.H * MagneticElements.H);
    // Reads GradElements->H, so the horizontal gradient has to be computed before this.
    GradElements->Incl =
        180.0 / MAG_PI *
        (MagneticElements.H * GradElements->Z - MagneticElements.Z * GradElements->H) /
        (MagneticElements.F * MagneticElements.F);
    GradElements->GV = GradElements->Decl;
}

// Grid variation: declination relative to grid north, of the polar stereographic grid near the
// poles and of the UTM zone elsewhere.
int MAG_CalculateGridVariation(MAGtype_CoordGeodetic location,
                               MAGtype_GeoMagneticElements* elements) {
    // location is a by-value copy, so an adjustment made here does not reach the caller.
    MAG_CheckGeographicPole(&location);
    // The limits are inclusive. The result is 1 for a polar grid and 0 for the UTM grid; it tells
    // which grid was used.
    if (location.phi >= MAG_PS_MAX_LAT_DEGREE) {
        elements->GV = elements->Decl - location.lambda;
        return 1;
    }
    if (location.phi <= MAG_PS_MIN_LAT_DEGREE) {
        // Longitude changes sign against the northern case: with Decl 10 and lambda 30 the north
        // gives -20 and the south 40.
        elements->GV = elements->Decl + location.lambda;
        return 1;
    }
    MAGtype_UTMParameters UTMParameters{};
    MAG_GetTransverseMercator(location, &UTMParameters);
    elements->GV = elements->Decl - UTMParameters.ConvergenceOfMeridians;
    return 0;
}

void MAG_GeoMagneticElementsAssign(const MAGtype_GeoMagneticElements* Orig,
                                   MAGtype_GeoMagneticElements* Copy) {
    *Copy = *Orig;
}

// Each field depends on its own source field alone, so Scaled may be the same object as Elements.
// A negative factor also makes H and F negative.
void MAG_GeoMagneticElementsScale(const MAGtype_GeoMagneticElements* Elements, double factor,
                                  MAGtype_GeoMagneticElements* Scaled) {
    Scaled->Decl = Elements->Decl * factor;
    Scaled->Incl = Elements->Incl * factor;
    Scaled->F = Elements->F * factor;
    Scaled->H = Elements->H * factor;
    Scaled->X = Elements->X * factor;
    Scaled->Y = Elements->Y * factor;
    Scaled->Z = Elements->Z * factor;
    Scaled->GV = Elements->GV * factor;
    Scaled->Decldot = Elements->Decldot * factor;
    Scaled->Incldot = Elements->Incldot * factor;
    Scaled->Fdot = Elements->Fdot * factor;
    Scaled->Hdot = Elements->Hdot * factor;
    Scaled->Xdot = Elements->Xdot * factor;
    Scaled->Ydot = Elements->Ydot * factor;
    Scaled->Zdot = Elements->Zdot * factor;
    Scaled->GVdot = Elements->GVdot * factor;
}

// Fields are subtracted one by one, so H is the change in intensity and not the length of the
// difference vector: (3, 4) minus (4, 3) gives H 0. Angles are not wrapped: 179 minus -179 gives
// 358.
void MAG_GeoMagneticElementsSubtract(const MAGtype_GeoMagneticElements* minuend,
                                     const MAGtype_GeoMagneticElements* subtrahend,
                                     MAGtype_GeoMagneticElements* difference) {
    difference->Decl = minuend->Decl - subtrahend->Decl;
    difference->Incl = minuend->Incl - subtrahend->Incl;
    difference->F = minuend->F - subtrahend->F;
    difference->H = minuend->H - subtrahend->H;
    difference->X = minuend->X - subtrahend->X;
    difference->Y = minuend->Y - subtrahend->Y;
    difference->Z = minuend->Z - subtrahend->Z;
    difference->GV = minuend->GV - subtrahend->GV;
    difference->Decldot = minuend->Decldot - subtrahend->Decldot;
    difference->Incldot = minuend->Incldot - subtrahend->Incldot;
    difference->Fdot = minuend->Fdot - subtrahend->Fdot;
    difference->Hdot = minuend->Hdot - subtrahend->Hdot;
    difference->Xdot = minuend->Xdot - subtrahend->Xdot;
    difference->Ydot = minuend->Ydot - subtrahend->Ydot;
    difference->Zdot = minuend->Zdot - subtrahend->Zdot;
    difference->GVdot = minuend->GVdot - subtrahend->GVdot;
}

// The model's error figures at a point: the declination error grows where the horizontal
// intensity is weak.
void MAG_BaseErrors(double DeclCoef, double DeclBaseline, double InclOffset, double FOffset,
                    double Multiplier, double H, double* DeclErr, double* InclErr, double* FErr) {
    // H must be nonzero. With DeclCoef 6000, DeclBaseline 0.4 and Multiplier 1, H 20000 gives
    // sqrt(0.09 + 0.16) = 0.5, while H 2000 gives about 3.03.
    const double declHorizontalAdjustmentSq = (DeclCoef / H) * (DeclCoef / H);
    *DeclErr = std::sqrt(declHorizontalAdjustmentSq + DeclBaseline * DeclBaseline) * Multiplier;
    *InclErr = InclOffset * Multiplier;
    *FErr = FOffset * Multiplier;
}

} // namespace QTX::geomagnetic
