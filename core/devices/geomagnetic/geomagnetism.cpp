/*
 * Evaluates the Earth's magnetic field at one place and date and keeps the result in microtesla
 * and radians. The constructors settle the date and then run compute_geomagnetic_field, which
 * checks the inputs, loads the coefficient tables into fresh heap models, turns the elevation into
 * a height above the ellipsoid, shifts the model to the date and sums it. The results land in
 * public fields and in valid, which gravity() checks first. Changing an input field later does not
 * refresh them; that takes another compute call.
 */
#include "devices/geomagnetic/geomagnetism.hpp"

#include "devices/geomagnetic/geomagnetism_mag.hpp"
#include "devices/geomagnetic/geomagnetism_tables.hpp"
#include "foundation/math_angle_unit.hpp"

#include <cmath>

namespace QTX::geomagnetic {

namespace {

constexpr double kPoleMargin = 0.001;        // degrees: the poles themselves are refused
constexpr double kLowestElevation = -1000;   // metres
constexpr double kHighestElevation = 600000; // metres
constexpr double kMetresPerKilometre = 1000;
constexpr double kMicroteslaPerNanotesla = 0.001;

// Somigliana's normal gravity on WGS-84, cm/s^2.
constexpr double kEquatorGravity = 978.03267714;
constexpr double kSomiglianaK = 0.00193185138639;
constexpr double kFirstEccentricitySquared = 0.00669437999013;
constexpr double kStandardGravity = 980.665;
constexpr double kSmallestRootArgument = 1e-6;

// Each comparison with NaN is false, so the finite test comes first; without it a NaN latitude
// would pass the range checks below. A date of 0, which compute_date returns on failure, falls
// before the model epoch and is refused here.
bool location_in_range(double latitude, double longitude, double elevation, double date) {
    if (!std::isfinite(latitude) || !std::isfinite(longitude) || !std::isfinite(elevation) ||
        !std::isfinite(date)) {
        return false;
    }
    // A latitude of 89.9995 leaves 0.0005 degrees to the pole and is refused; 89.99 leaves 0.01
    // and passes.
    if (std::fabs(latitude) > 90 || 90 - std::fabs(latitude) <= kPoleMargin) {
        return false;
    }
    if (std::fabs(longitude) > 180) {
        return false;
    }
    if (elevation < kLowestElevation || elevation > kHighestElevation) {
        return false;
    }
    return date >= detail::kModelEpoch;
}

// The model and its time-adjusted copy, freed together.
struct model_pair {
    // Either allocation can come back null, so the caller tests both pointers before use. The
    // destructor copes with one or both being null.
    MAGtype_MagneticModel* model = MAG_AllocateModelMemory(MAG_numterms(detail::kModelDegree));
    MAGtype_MagneticModel* timed = MAG_AllocateModelMemory(MAG_numterms(detail::kModelDegree));
    model_pair() = default;
    // Copying is deleted because two copies would free the same memory twice.
    model_pair(const model_pair&) = delete;
    model_pair& operator=(const model_pair&) = delete;
    ~model_pair() { MAG_FreeMemory(model, timed, nullptr); }
};

// Fills a freshly allocated model in two steps: the header values first, then the coefficients
// from the constant tables.
void load_model(MAGtype_MagneticModel* model) {
    const MAGtype_ModelHeader header{detail::kModelEpoch, detail::kModelEpoch,
                                     detail::kModelEndDate, detail::kModelDegree,
                                     detail::kModelDegree};
    MAG_AssignHeaderValues(model, &header);
    // A temporary view of the tables that serves as the copy source. The record's pointers are
    // non-const, hence the casts; nothing may write through them.
    const MAGtype_MagneticModel published{
        detail::kModelEpoch,
        detail::kModelEpoch,
        detail::kModelEndDate,
        detail::kModelDegree,
        detail::kModelDegree,
        1,
        const_cast<double*>(detail::Main_Field_Coeff_G),
        const_cast<double*>(detail::Main_Field_Coeff_H),
        const_cast<double*>(detail::Secular_Var_Coeff_G),
        const_cast<double*>(detail::Secular_Var_Coeff_H),
    };
    MAG_AssignMagneticModelCoeffs(model, &published, detail::kModelDegree, detail::kModelDegree);
}

} // namespace

geographic_point::geographic_point(double latitude_, double longitude_, double elevation_)
    : geographic_point(latitude_, longitude_, elevation_, std::chrono::system_clock::now()) {}

geographic_point::geographic_point(double latitude_, double longitude_, double elevation_,
                                   std::chrono::system_clock::time_point time)
    : date(compute_date(time)), latitude(latitude_), longitude(longitude_), elevation(elevation_) {
    valid = compute_geomagnetic_field(mean_sea_level);
}

// The date is settled in the initialiser list because the evaluation in the body reads it.
geographic_point::geographic_point(double latitude_, double longitude_, double elevation_,
                                   double date_, elevation_units units)
    : date(date_ == 0 ? compute_date(std::chrono::system_clock::now()) : date_),
      latitude(latitude_), longitude(longitude_), elevation(elevation_) {
    valid = compute_geomagnetic_field(units);
}

double geographic_point::compute_date(std::chrono::system_clock::time_point time) {
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(time)};
    if (!ymd.ok()) {
        return 0;
    }
    // MAG_DateToYear takes year, month and day from this record and writes DecimalYear back into
    // it, which starts at 0.
    MAGtype_Date calendar{static_cast<int>(ymd.year()), static_cast<int>(unsigned{ymd.month()}),
                          static_cast<int>(unsigned{ymd.day()}), 0};
    if (MAG_DateToYear(&calendar) == 0) {
        return 0;
    }
    return calendar.DecimalYear;
}

bool geographic_point::compute_geomagnetic_field(elevation_units units) {
    // Cleared before the first early return, so a refused location does not keep the north, down
    // and east of an earlier evaluation.
    north = 0;
    down = 0;
    east = 0;
    valid = false;
    if (!location_in_range(latitude, longitude, elevation, date)) {
        return false;
    }
    model_pair models;
    if (models.model == nullptr || models.timed == nullptr) {
        return false;
    }
    load_model(models.model);

    MAGtype_Ellipsoid ellipsoid_params{};
    MAGtype_Geoid geoid{};
    MAG_SetDefaults(&ellipsoid_params, &geoid);
    // Set after MAG_SetDefaults so that the defaults cannot replace them. The grid lookup refuses
    // to run unless both the buffer and the flag are set.
    geoid.GeoidHeightBuffer = detail::GeoidHeightBuffer();
    geoid.Geoid_Initialized = 1;

    MAGtype_CoordGeodetic geodetic{};
    geodetic.phi = latitude;
    geodetic.lambda = longitude;
    // The model works from the height above the ellipsoid in kilometres. An ellipsoid elevation of
    // 1500 m becomes 1.5 directly, while a sea level elevation first has the local geoid height
    // added.
    if (units == ellipsoid) {
        geoid.UseGeoid = 0;
        geodetic.HeightAboveEllipsoid = elevation / kMetresPerKilometre;
        geodetic.HeightAboveGeoid = geodetic.HeightAboveEllipsoid;
    } else {
        geodetic.HeightAboveGeoid = elevation / kMetresPerKilometre;
        MAG_ConvertGeoidToEllipsoidHeight(&geodetic, &geoid);
    }
    geodetic.UseGeoid = geoid.UseGeoid;

    MAGtype_CoordSpherical spherical{};
    MAG_GeodeticToSpherical(ellipsoid_params, geodetic, &spherical);
    // The model is moved by decimal year, so the calendar fields stay 0.
    MAGtype_Date user_date{0, 0, 0, date};
    MAG_TimelyModifyMagneticModel(user_date, models.model, models.timed);

    MAGtype_GeoMagneticElements elements{};
    if (MAG_Geomag(ellipsoid_params, spherical, geodetic, models.timed, &elements) == 0) {
        return false;
    }
    MAG_CalculateGridVariation(geodetic, &elements);

    // The model's north, east, down order is X, Y, Z; 20000 nT north is stored as 20 microtesla.
    north = elements.X * kMicroteslaPerNanotesla;
    down = elements.Z * kMicroteslaPerNanotesla;
    east = elements.Y * kMicroteslaPerNanotesla;
    horizontal = elements.H * kMicroteslaPerNanotesla;
    total = elements.F * kMicroteslaPerNanotesla;
    declination = elements.Decl * math::kRadiansPerDegree;
    inclination = elements.Incl * math::kRadiansPerDegree;
    valid = true;
    return true;
}

// Depends on latitude alone, not on elevation. At the equator sin2 is 0 and the result is
// 978.03267714; at 45 degrees sin2 is 0.5 and it is about 980.62. An invalid point gets standard
// gravity.
double geographic_point::gravity() const {
    if (!valid) {
        return kStandardGravity;
    }
    const double sin_latitude = std::sin(latitude * math::kRadiansPerDegree);
    const double sin2 = sin_latitude * sin_latitude;
    const double root_argument = 1 - kFirstEccentricitySquared * sin2;
    // Written as a negated comparison so that a NaN latitude also takes the fallback. For a real
    // latitude the argument stays above 0.993.
    if (!(root_argument > kSmallestRootArgument)) {
        return kStandardGravity;
    }
    return kEquatorGravity * (1 + kSomiglianaK * sin2) / std::sqrt(root_argument);
}

} // namespace QTX::geomagnetic
