#pragma once

// The protocol of the single-sensor serial device over its terminal port: connect by name, start,
// align to and read the packet stream, stop, and read and write the device's configuration record
// (a name and 25 calibration values) in its two firmware generations.

#include "devices/serial/serial.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace QTX::usb {

class Client {
public:
    // Calibration values in one set of the configuration record.
    static constexpr std::size_t values_per_set = 25;

    // The host copy of the device's configuration record.
    struct Configuration {
        Configuration();

        // The 16-byte name field as stored: kind prefix, device name, NUL padding.
        std::string name;
        std::vector<float> values;
        std::vector<float> default_values;

        // Compares the value sets only, not the name.
        bool operator==(const Configuration& other) const;
    };

    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connectTo(const std::string& name, int port_number, const std::string& path, bool flag,
                   const std::map<std::string, std::string>& type_names);
    bool go(unsigned char delay, unsigned char option);
    bool stop();
    bool close();
    bool synchronize();
    bool packet(std::vector<short>& values);
    bool flush();

    bool readConfiguration(Configuration& configuration);
    bool readConfigurationC01(Configuration& configuration);
    bool readHeader(std::string& header);
    bool readHeaderC01(std::string& header);
    bool writeConfiguration(const Configuration& configuration, bool both);
    bool writeConfigurationC01(const Configuration& configuration, bool both);
    bool initializeConfiguration(const std::string& name);
    bool initializeConfigurationC01(const std::string& name);
    bool clearConfiguration();
    bool restoreConfiguration();

    const std::string& errorString() const { return serial.get_error_string(); }

    bool is_streaming() const { return streaming; }
    std::uint64_t get_packet_length() const { return packet_length; }
    const Serial& port() const { return serial; }

    static std::vector<std::pair<std::string, std::string>> Enumerate();

private:
    bool idle() const { return serial.is_open() && !streaming; }
    bool read_record(std::vector<char>& record);
    bool fetch_record(std::vector<char>& block);
    bool read_header(std::string& header, bool (Client::*read)(Configuration&));
    bool send_record(const std::vector<char>& record);
    bool end_streaming(bool result);

    bool streaming = false;
    std::uint64_t packet_length;
    std::uint64_t value_count;
    Serial serial;
    std::vector<short> previous_sample;
    // Reused for every packet, so reading the stream allocates nothing.
    std::vector<char> packet_bytes;
    std::vector<char> packet_data;
};

} // namespace QTX::usb
