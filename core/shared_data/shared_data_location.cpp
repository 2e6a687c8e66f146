// Where the unit is, who wears the suit, and the magnetic field the filters expect there.
#include "devices/geomagnetic/geomagnetism.hpp"
#include "shared_data/shared_data.hpp"

#include <algorithm>

namespace QTX::veltra {

namespace {

// Locations closer than this are the same place.
constexpr double kSamePlaceMetres = 1000;

// The returned copy is built before the guard is destroyed, so the caller gets a consistent vector
// of its own and needs no lock to use it.
template <typename T> std::vector<T> copy_locked(const std::vector<T>& v, std::mutex& m) {
    std::lock_guard lock(m);
    return v;
}

} // namespace

std::vector<double> shared_data::get_location() const {
    return copy_locked(location, location_mutex);
}

std::vector<double> shared_data::get_ractor() const {
    return copy_locked(ractor, ractor_mutex);
}

std::vector<double> shared_data::get_reference() const {
    return copy_locked(reference, reference_mutex);
}

bool shared_data::set_reference(double x, double y, double z) {
    std::lock_guard lock(reference_mutex);
    reference = {x, y, z};
    return true;
}

// Starts from the default field and replaces it only for a valid point. The result is stored
// either way, so the return value is what tells a computed field from the default.
bool shared_data::compute_reference() {
    std::vector<double> values(Default::kReference.begin(), Default::kReference.end());
    // Copied before reference_mutex is taken, so the two mutexes are not held together here.
    const std::vector<double> where = get_location();
    bool valid = false;
    if (where.size() >= 3) {
        const geomagnetic::geographic_point point(where[0], where[1], where[2]);
        valid = point.is_valid();
        if (valid) {
            // The stored order is north, down, east, not the more usual north, east, down.
            values[0] = point.north;
            values[1] = point.down;
            values[2] = point.east;
        }
    }
    std::lock_guard lock(reference_mutex);
    reference = std::move(values);
    return valid;
}

bool shared_data::set_location(double latitude, double longitude, double elevation,
                               const std::string& canonical_address, const std::string& name,
                               bool store, bool& changed) {
    changed = false;
    std::vector<double> previous;
    {
        std::lock_guard lock(location_mutex);
        // The new place must be stored before compute_reference, which reads it from the member;
        // the old one is kept to be put back if the point is not valid.
        previous = std::exchange(location, {latitude, longitude, elevation});
    }
    if (compute_reference()) {
        // With no earlier location there is nothing to measure from and changed stays false. A
        // distance of exactly kSamePlaceMetres already counts as a change.
        if (previous.size() >= 2) {
            const double points[4] = {previous[0], previous[1], latitude, longitude};
            changed = location_scalar_distance(points) >= kSamePlaceMetres;
        }
        if (store) {
            register_location(latitude, longitude, elevation, canonical_address, name);
        }
        return true;
    }
    std::lock_guard lock(location_mutex);
    location = std::move(previous);
    return false;
}

// A single dimension is enough: {180} is padded to {180, -1, -1} and then becomes {180, 180, 90}.
bool shared_data::set_ractor(const std::string& name, std::vector<double> dimensions) {
    if (dimensions.size() < 3) {
        dimensions.resize(3, -1);
    }
    if (dimensions[0] > 0) {
        if (dimensions[1] <= 0) {
            dimensions[1] = dimensions[0];
        }
        if (dimensions[2] <= 0) {
            dimensions[2] = dimensions[0] / 2;
        }
    }
    // Missing dimensions take the stored actor's, else the reference actor's; without a database
    // nothing is stored, and the reference actor's fill them all the same.
    register_ractor(name, dimensions);
    for (std::size_t i = 0; i < Default::kRactor.size(); ++i) {
        // Only negative values count as missing here; a zero is kept.
        if (dimensions[i] < 0) {
            dimensions[i] = Default::kRactor[i];
        }
    }
    {
        std::lock_guard lock(ractor_mutex);
        ractor = std::move(dimensions);
    }
    if (update_configuration()) {
        return true;
    }
    // A failed update is still a success when there is no configuration, or an empty one, for the
    // new dimensions to apply to.
    return !config || config->get_list().empty();
}

} // namespace QTX::veltra
