#pragma once
#include <chrono>

namespace QTX::geomagnetic {

// A place on the Earth and a date, with the World Magnetic Model 2020 evaluated there once, on
// construction. An invalid point (bad location, elevation or date) keeps zero field values.
class geographic_point {
public:
    enum elevation_units {
        mean_sea_level = 0, // height above mean sea level, converted with the EGM96 geoid
        ellipsoid = 1,      // height above the WGS-84 ellipsoid
    };

    // Evaluated today, with the elevation above mean sea level.
    geographic_point(double latitude, double longitude, double elevation);
    geographic_point(double latitude, double longitude, double elevation,
                     std::chrono::system_clock::time_point time);
    // A date of 0 stands for today.
    geographic_point(double latitude, double longitude, double elevation, double date,
                     elevation_units units);

    // The UTC calendar date of the time point as a decimal year (the time of day is not used);
    // 0 when the date cannot be formed.
    static double compute_date(std::chrono::system_clock::time_point time);

    bool compute_geomagnetic_field(elevation_units units);

    double get_date() const { return date; }
    bool is_valid() const { return valid; }
    // Normal gravity on the WGS-84 ellipsoid at the latitude, in cm/s^2.
    double gravity() const;

    double date = 0;        // decimal year
    double latitude = 0;    // degrees
    double longitude = 0;   // degrees
    double elevation = 0;   // metres
    double north = 0;       // microtesla
    double down = 0;        // microtesla
    double east = 0;        // microtesla
    double declination = 0; // radians
    double inclination = 0; // radians
    double horizontal = 0;  // microtesla
    double total = 0;       // microtesla
    bool valid = false;
};

} // namespace QTX::geomagnetic
