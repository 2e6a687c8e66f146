/*
 * Declares the records and routines that turn a position and a date into magnetic field elements.
 * A geodetic position becomes a spherical one, the base model becomes a timed copy, and MAG_Geomag
 * combines these into a MAGtype_GeoMagneticElements. The steps depend on each other: the height
 * above the ellipsoid must be known before the spherical conversion, and the timed model must be
 * filled before the field is summed. The heap records come from the allocate functions here and go
 * back through the matching free functions.
 */
#pragma once

// The World Magnetic Model's evaluation routines, kept as the plain procedural module the
// model's reference library is: records passed by pointer, heap arrays sized by the model degree,
// integer results (true/false as 1/0). Units: angles in degrees, distances in kilometres, field
// values in nanotesla, dates as decimal years.
namespace QTX::geomagnetic {

// Sizes the fixed arrays in MAGtype_SphericalHarmonicVariables, so a model of higher degree needs
// this raised first.
inline constexpr int MAG_MAX_MODEL_DEGREES = 12;
// Degrees. MAG_CheckGeographicPole keeps a latitude at least this far from either pole.
inline constexpr double MAG_GEO_POLE_TOLERANCE = 1e-5;
inline constexpr double MAG_PS_MAX_LAT_DEGREE = 55.0; // polar stereographic grid above this
inline constexpr double MAG_PS_MIN_LAT_DEGREE = -55.0;
// The two UTM limits lie half a degree beyond the standard 84 north and 80 south.
inline constexpr double MAG_UTM_MAX_LAT_DEGREE = 84.5;
inline constexpr double MAG_UTM_MIN_LAT_DEGREE = -80.5;
// The value of UseGeoid that makes MAG_ConvertGeoidToEllipsoidHeight consult the grid.
inline constexpr int MAG_USE_GEOID = 1;

inline constexpr double MAG_PI = 3.14159265358979323846;
// Number of (n, m) pairs with m from 0 to n, counting degree 0. Degree 12 gives 13 * 14 / 2 = 91,
// which matches the coefficient index: n = 12, m = 12 sits at 78 + 12 = 90, the last slot.
inline constexpr int MAG_numterms(int n) {
    return (n + 1) * (n + 2) / 2;
}
inline constexpr double MAG_DEG2RAD(double deg) {
    return deg * (MAG_PI / 180.0);
}
inline constexpr double MAG_RAD2DEG(double rad) {
    return rad * (180.0 / MAG_PI);
}

// Used both for the base model at its epoch and for the copy moved to a date. Aggregate
// initialisation relies on the field order, and here EditionDate comes before epoch, the reverse
// of MAGtype_ModelHeader.
struct MAGtype_MagneticModel {
    double EditionDate;
    double epoch; // base date of the model
    double CoefficientFileEndDate;
    int nMax;       // degree of the main field
    int nMaxSecVar; // degree of the secular variation
    // Nonzero when the yearly change coefficients are in use.
    int SecularVariationUsed;
    // Gauss coefficients in nT and nT per year, index n(n+1)/2 + m.
    double* Main_Field_Coeff_G;
    double* Main_Field_Coeff_H;
    // Yearly change of the main field coefficients. With the linear model, a coefficient of 100 nT
    // that changes by 5 nT per year stands at 110 two years after the epoch.
    double* Secular_Var_Coeff_G;
    double* Secular_Var_Coeff_H;
};

// The values a coefficient file's header would give.
struct MAGtype_ModelHeader {
    double epoch;
    double EditionDate;
    double CoefficientFileEndDate;
    int nMax;
    int nMaxSecVar;
};

// The fields describe one ellipsoid and must agree with each other: the conversion to spherical
// uses a and epssq, while the way back uses a and b.
struct MAGtype_Ellipsoid {
    double a;     // semi-major axis, km
    double b;     // semi-minor axis, km
    double fla;   // flattening
    double epssq; // first eccentricity squared
    double eps;   // first eccentricity
    // Differs in purpose from a and b: it scales the harmonic series and does not shape the
    // ellipsoid.
    double re;    // mean radius of the Earth for the harmonics, km
};

// A grid of geoid heights stored row by row, with rows running south from latitude 90 and columns
// running east from longitude 0.
struct MAGtype_Geoid {
    // Columns per row. The lookup multiplies the row by this number, so a wrong value reads
    // heights from other places.
    int NumbGeoidCols;
    int NumbGeoidRows;
    int NumbHeaderItems;
    // With 4 steps per degree, latitude 45 is row (90 - 45) * 4 = 180.
    int ScaleFactor; // grid steps per degree
    // Heights in metres, unlike the kilometres used elsewhere. The record borrows the buffer,
    // which must outlive it.
    const float* GeoidHeightBuffer;
    int NumbGeoidElevs;
    // Zero makes the height lookup fail, even when a buffer is set.
    int Geoid_Initialized;
    int UseGeoid;
};

// Longitude is declared before latitude, which matters when the record is filled by position. The
// two heights differ by the local geoid height.
struct MAGtype_CoordGeodetic {
    double lambda; // longitude
    double phi;    // geodetic latitude
    double HeightAboveEllipsoid;
    double HeightAboveGeoid;
    int UseGeoid;
};

// Geocentric latitude is the angle at the Earth's centre, so it differs from the geodetic one
// except at the equator and the poles.
struct MAGtype_CoordSpherical {
    double lambda; // longitude
    double phig;   // geocentric latitude
    double r;      // distance from the centre of the ellipsoid, km
};

// Holds one date in two forms. MAG_DateToYear and MAG_YearToDate each derive one from the other,
// so changing one form leaves the other stale until then.
struct MAGtype_Date {
    int Year;
    int Month;
    int Day;
    double DecimalYear;
};

// Both arrays share the n(n+1)/2 + m index of the Gauss coefficients.
struct MAGtype_LegendreFunction {
    double* Pcup;  // Schmidt semi-normalised associated Legendre functions
    double* dPcup; // their derivatives with respect to latitude
};

// One vector in two possible frames: geocentric as summed, geodetic after
// MAG_RotateMagneticVector. The type does not tell them apart.
struct MAGtype_MagneticResults {
    double Bx; // north
    double By; // east
    double Bz; // down
};

// Factors that depend on the position but not on the coefficients. The arrays hold indexes 0 to
// 12, so nMax must not exceed MAG_MAX_MODEL_DEGREES.
struct MAGtype_SphericalHarmonicVariables {
    double RelativeRadiusPower[MAG_MAX_MODEL_DEGREES + 1]; // (re / r)^(n + 2)
    double cos_mlambda[MAG_MAX_MODEL_DEGREES + 1];
    double sin_mlambda[MAG_MAX_MODEL_DEGREES + 1];
};

// H, F, Decl and Incl all follow from X, Y and Z. With X = 3, Y = 4 and Z = 12, H is 5 and F is
// 13.
struct MAGtype_GeoMagneticElements {
    double Decl; // declination, degrees
    double Incl; // inclination, degrees
    double F;    // total intensity
    double H;    // horizontal intensity
    double X;    // north
    double Y;    // east
    double Z;    // down
    double GV;   // grid variation, degrees
    // From here on, the yearly rates of change of the values above.
    double Decldot;
    double Incldot;
    double Fdot;
    double Hdot;
    double Xdot;
    double Ydot;
    double Zdot;
    double GVdot;
};

// Easting and Northing are in metres, while the rest of the module measures distance in
// kilometres.
struct MAGtype_UTMParameters {
    double Easting;  // metres
    double Northing; // metres
    int Zone;
    char HemiSphere; // 'N' or 'S'
    double CentralMeridian;
    double ConvergenceOfMeridians;
    double PointScale;
};

// A full set of elements for each of three directions: latitude, longitude and vertical.
struct MAGtype_Gradient {
    MAGtype_GeoMagneticElements GradPhi;
    MAGtype_GeoMagneticElements GradLambda;
    MAGtype_GeoMagneticElements GradZ;
};

// Memory: every allocation returns null on failure and every free accepts null.
MAGtype_MagneticModel* MAG_AllocateModelMemory(int NumTerms);
int MAG_FreeMagneticModelMemory(MAGtype_MagneticModel* MagneticModel);
MAGtype_LegendreFunction* MAG_AllocateLegendreFunctionMemory(int NumTerms);
int MAG_FreeLegendreMemory(MAGtype_LegendreFunction* LegendreFunction);
MAGtype_SphericalHarmonicVariables* MAG_AllocateSphVarMemory(int nMax);
void MAG_FreeSphVarMemory(MAGtype_SphericalHarmonicVariables* SphVar);
// Takes the three records together; pass nullptr for those not in use, as model_pair does for the
// Legendre functions.
int MAG_FreeMemory(MAGtype_MagneticModel* MagneticModel, MAGtype_MagneticModel* TimedMagneticModel,
                   MAGtype_LegendreFunction* LegendreFunction);

// Set-up.
int MAG_SetDefaults(MAGtype_Ellipsoid* Ellip, MAGtype_Geoid* Geoid);
void MAG_AssignHeaderValues(MAGtype_MagneticModel* model, const MAGtype_ModelHeader* values);
// Assignee must already have arrays large enough for the two degrees.
void MAG_AssignMagneticModelCoeffs(MAGtype_MagneticModel* Assignee,
                                   const MAGtype_MagneticModel* Source, int nMax, int nMaxSecVar);
// Leaves the base model const and writes to the second one, so a loaded model can serve several
// dates. Of UserDate, fill DecimalYear; geomagnetism.cpp leaves the calendar fields at 0.
void MAG_TimelyModifyMagneticModel(MAGtype_Date UserDate,
                                   const MAGtype_MagneticModel* MagneticModel,
                                   MAGtype_MagneticModel* TimedMagneticModel);

// Coordinates.
int MAG_GeodeticToSpherical(MAGtype_Ellipsoid Ellip, MAGtype_CoordGeodetic CoordGeodetic,
                            MAGtype_CoordSpherical* CoordSpherical);
void MAG_SphericalToGeodetic(MAGtype_Ellipsoid Ellip, MAGtype_CoordSpherical CoordSpherical,
                             MAGtype_CoordGeodetic* CoordGeodetic);
void MAG_SphericalToCartesian(MAGtype_CoordSpherical CoordSpherical, double* x, double* y,
                              double* z);
void MAG_CartesianToGeodetic(MAGtype_Ellipsoid Ellip, double x, double y, double z,
                             MAGtype_CoordGeodetic* CoordGeodetic);
void MAG_CoordGeodeticAssign(const MAGtype_CoordGeodetic* CoordGeodeticOrig,
                             MAGtype_CoordGeodetic* CoordGeodeticCopy);
void MAG_EquivalentLatLon(double lat, double lon, double* repairedLat, double* repairedLon);
// Reads HeightAboveGeoid and writes HeightAboveEllipsoid in the same record, so call it before
// MAG_GeodeticToSpherical.
int MAG_ConvertGeoidToEllipsoidHeight(MAGtype_CoordGeodetic* CoordGeodetic, MAGtype_Geoid* Geoid);
// DeltaHeight is in metres and is left untouched when the result is 0.
int MAG_GetGeoidHeight(double Latitude, double Longitude, double* DeltaHeight,
                       const MAGtype_Geoid* Geoid);
void MAG_CheckGeographicPole(MAGtype_CoordGeodetic* CoordGeodetic);

// Harmonics.
int MAG_ComputeSphericalHarmonicVariables(MAGtype_Ellipsoid Ellip,
                                          MAGtype_CoordSpherical CoordSpherical, int nMax,
                                          MAGtype_SphericalHarmonicVariables* SphVariables);
int MAG_AssociatedLegendreFunction(MAGtype_CoordSpherical CoordSpherical, int nMax,
                                   MAGtype_LegendreFunction* LegendreFunction);
int MAG_PcupLow(double* Pcup, double* dPcup, double x, int nMax);
int MAG_PcupHigh(double* Pcup, double* dPcup, double x, int nMax);
// Expects the Legendre functions and the harmonic variables to be computed for the same position
// and for at least the model's degree.
int MAG_Summation(const MAGtype_LegendreFunction* LegendreFunction,
                  const MAGtype_MagneticModel* MagneticModel,
                  MAGtype_SphericalHarmonicVariables SphVariables,
                  MAGtype_CoordSpherical CoordSpherical, MAGtype_MagneticResults* MagneticResults);
// Handles the east component at the poles, where the ordinary sum would divide by the cosine of
// the latitude, which is 0 there.
int MAG_SummationSpecial(const MAGtype_MagneticModel* MagneticModel,
                         MAGtype_SphericalHarmonicVariables SphVariables,
                         MAGtype_CoordSpherical CoordSpherical,
                         MAGtype_MagneticResults* MagneticResults);
// The same kind of sum over the yearly change coefficients, giving nT per year.
int MAG_SecVarSummation(const MAGtype_LegendreFunction* LegendreFunction,
                        MAGtype_MagneticModel* MagneticModel,
                        MAGtype_SphericalHarmonicVariables SphVariables,
                        MAGtype_CoordSpherical CoordSpherical,
                        MAGtype_MagneticResults* MagneticResults);
int MAG_SecVarSummationSpecial(const MAGtype_MagneticModel* MagneticModel,
                               MAGtype_SphericalHarmonicVariables SphVariables,
                               MAGtype_CoordSpherical CoordSpherical,
                               MAGtype_MagneticResults* MagneticResults);
int MAG_GradY(MAGtype_Ellipsoid Ellip, MAGtype_CoordSpherical CoordSpherical,
              MAGtype_CoordGeodetic CoordGeodetic, const MAGtype_MagneticModel* TimedMagneticModel,
              MAGtype_GeoMagneticElements GeoMagneticElements,
              MAGtype_GeoMagneticElements* GradYElements);
void MAG_GradYSummation(const MAGtype_LegendreFunction* LegendreFunction,
                        const MAGtype_MagneticModel* MagneticModel,
                        MAGtype_SphericalHarmonicVariables SphVariables,
                        MAGtype_CoordSpherical CoordSpherical, MAGtype_MagneticResults* GradY);
// Turns the vector within the north-down plane by the difference of the geocentric and geodetic
// latitudes. The east component is the same in both frames.
int MAG_RotateMagneticVector(MAGtype_CoordSpherical CoordSpherical,
                             MAGtype_CoordGeodetic CoordGeodetic,
                             MAGtype_MagneticResults MagneticResultsSph,
                             MAGtype_MagneticResults* MagneticResultsGeo);
// Both coordinate records must describe the same point, since one feeds the sums and the other the
// final rotation.
int MAG_Geomag(MAGtype_Ellipsoid Ellip, MAGtype_CoordSpherical CoordSpherical,
               MAGtype_CoordGeodetic CoordGeodetic, MAGtype_MagneticModel* TimedMagneticModel,
               MAGtype_GeoMagneticElements* GeoMagneticElements);

// Elements.
void MAG_CalculateGeoMagneticElements(const MAGtype_MagneticResults* MagneticResultsGeo,
                                      MAGtype_GeoMagneticElements* GeoMagneticElements);
// The rates of H, F and the angles depend on the field itself, so its elements must be filled in
// first.
void MAG_CalculateSecularVariationElements(MAGtype_MagneticResults MagneticVariation,
                                           MAGtype_GeoMagneticElements* MagneticElements);
void MAG_CalculateGradientElements(MAGtype_MagneticResults GradResults,
                                   MAGtype_GeoMagneticElements MagneticElements,
                                   MAGtype_GeoMagneticElements* GradElements);
// Grid variation builds on the declination, so Decl must be filled in before the call.
int MAG_CalculateGridVariation(MAGtype_CoordGeodetic location,
                               MAGtype_GeoMagneticElements* elements);
void MAG_GeoMagneticElementsAssign(const MAGtype_GeoMagneticElements* Orig,
                                   MAGtype_GeoMagneticElements* Copy);
void MAG_GeoMagneticElementsScale(const MAGtype_GeoMagneticElements* Elements, double factor,
                                  MAGtype_GeoMagneticElements* Scaled);
void MAG_GeoMagneticElementsSubtract(const MAGtype_GeoMagneticElements* minuend,
                                     const MAGtype_GeoMagneticElements* subtrahend,
                                     MAGtype_GeoMagneticElements* difference);
void MAG_BaseErrors(double DeclCoef, double DeclBaseline, double InclOffset, double FOffset,
                    double Multiplier, double H, double* DeclErr, double* InclErr, double* FErr);

// Projection (angles in radians).
int MAG_GetUTMParameters(double Latitude, double Longitude, int* Zone, char* Hemisphere,
                         double* CentralMeridian);
void MAG_GetTransverseMercator(MAGtype_CoordGeodetic CoordGeodetic,
                               MAGtype_UTMParameters* UTMParameters);
void MAG_TMfwd4(double Eps, double Epssq, double K0R4, double K0R4oa, const double Acoeff[],
                double Lam0, double K0, double falseE, double falseN, int XYonly, double Lambda,
                double Phi, double* X, double* Y, double* pscale, double* CoM);

// Dates and checks.
int MAG_DateToYear(MAGtype_Date* CalendarDate);
// The reverse of MAG_DateToYear: starts from DecimalYear and fills in the calendar fields.
int MAG_YearToDate(MAGtype_Date* CalendarDate);
int MAG_isNaN(double d);
// Errors are not reported anywhere: the code is handed back to the caller.
int MAG_Error(int control);

} // namespace QTX::geomagnetic
