// Diagnostic printers of the controller period and node settings records.

#include "foundation/json.hpp"
#include "sources/serial/source_serial.hpp"

namespace QTX::veltra::source {

namespace {

// T is deduced from the value, so each field is written according to its own type; a new field
// needs only one more call.
template <typename T>
void member(format::json_scope_object& object, const char* name, const T& value) {
    const std::string key(name);
    object << format::basic_json_nvp<T>(key, value);
}

} // namespace

std::ostream& operator<<(std::ostream& stream, const imu_controller_timestep_t& timestep) {
    format::json_scope_object object(0);
    member(object, "version", timestep.version);
    member(object, "h_bus", timestep.h_bus);
    // The casts make member deduce unsigned int, so the strides are written as numbers whatever
    // integer type the fields have.
    member(object, "stride_barometric_p", static_cast<unsigned int>(timestep.stride_barometric_p));
    member(object, "stride_barometric_t", static_cast<unsigned int>(timestep.stride_barometric_t));
    return stream << object;
}

// Writes the timing and filter fields alone; ranges, calibration and reference vectors are left
// out, and a field added to the record does not appear until it is listed here.
std::ostream& operator<<(std::ostream& stream, const imu_settings_t& settings) {
    format::json_scope_object object(0);
    member(object, "version", settings.version);
    member(object, "h", settings.h);
    member(object, "num_sample", settings.num_sample);
    member(object, "stride_magnetometer", settings.stride_magnetometer);
    member(object, "magnetometer_start", settings.magnetometer_start);
    member(object, "filter_flags", settings.filter_flags);
    member(object, "filter_stride", settings.filter_stride);
    return stream << object;
}

} // namespace QTX::veltra::source
