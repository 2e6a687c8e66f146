// The configuration record the serial sensor returns to a read command, in either firmware
// generation: a damaged or foreign block must be refused, and a block that reads must write back
// (keeping the device's name field) to a block that reads to the same name and the same value
// bits, or a calibration saved to the device would not be the one that was read.
//
// Input: the first byte picks the generation (bit 0: C01); the rest is the block as received,
// tried as it stands and brought to the block's size.

#include "common/input_reader.hpp"
#include "devices/serial/client_record.hpp"

#include <cstdlib>
#include <cstring>

namespace {

using QTX::usb::Client;
namespace record = QTX::usb::record;

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

bool decode(const std::vector<char>& block, bool c01, Client::Configuration& configuration) {
    return c01 ? record::decode_c01(block, configuration) : record::decode(block, configuration);
}

void check_round_trip(const std::vector<char>& block, bool c01) {
    Client::Configuration read;
    if (!decode(block, c01, read)) {
        return;
    }
    if (read.name.size() != QTX::usb::serial_name_field_size ||
        read.values.size() != Client::values_per_set ||
        !(read.default_values.empty() || read.default_values.size() == Client::values_per_set) ||
        (c01 && !read.default_values.empty())) {
        std::abort();
    }
    const std::vector<char> written =
        c01 ? record::encode_c01(read.name, read)
            : record::encode(read.name, read, !read.default_values.empty());
    Client::Configuration again;
    if (!decode(written, c01, again) || again.name != read.name ||
        !same_bits(again.values, read.values) ||
        !same_bits(again.default_values, read.default_values)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input_reader input(data, size);
    const bool c01 = (input.byte() & 1) != 0;
    const auto rest = input.rest();
    std::vector<char> block(rest.begin(), rest.end());
    check_round_trip(block, c01);
    block.resize(QTX::usb::serial_record_size, '\0');
    check_round_trip(block, c01);
    return 0;
}
