// The channels sources are asked to deliver.
#include "foundation/data_configurable.hpp"
#include "foundation/whole_file.hpp"
#include "shared_data/shared_data.hpp"

namespace QTX::veltra {

namespace {

constexpr const char* kDefaultSourceDefinition = "default/source.xml";
// The raw accelerometer, magnetometer and gyroscope triples.
constexpr int kRawTriples = 0x1000;
// Those and the p values: what a raw request keeps.
constexpr int kRawChannels = 0x1007000;
// Gq, Gdq, la, ea, em, eg, eq, ec and p.
constexpr int kDefaultChannels = 0x1f80013;

// The channels the source definition enables; 0 when there is none to read.
int definition_mask(const std::string& file) {
    std::string text;
    track::data_configurable configurable;
    try {
        if (!file_to_string(file, text) ||
            !shared_data::xml_configurable_to_active(text, configurable)) {
            return 0;
        }
    } catch (const std::exception&) {
        // A malformed definition is no error: the mask comes from the settings then.
        return 0;
    }
    return configurable.channel_mask();
}

} // namespace

bool shared_data::get_system_channel_mask(int& mask) {
    std::string file;
    if (!read_system_value<std::string>("source_definition", file) || file.empty()) {
        file = kDefaultSourceDefinition;
    }
    const int defined = definition_mask(file);
    if (defined != 0) {
        if (defined > 0) {
            mask = defined;
        }
        return mask > 0;
    }
    int configured = 0;
    if (read_system_value<int>("imu_channel_mask", configured) && configured > 0) {
        mask = configured;
        return true;
    }
    if (mask > 0 && (mask & kRawTriples) != 0) {
        mask &= kRawChannels;
        return true;
    }
    if (mask < 0) {
        return false;
    }
    mask = kDefaultChannels;
    return true;
}

} // namespace QTX::veltra
