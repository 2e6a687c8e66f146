// What the single serial sensor sends: the identification line it answers with (picked out of
// noise and the tail of an earlier stream), and stream packets of every device type. The first
// input byte is the device type as the device's name selects it (types past the known ones
// included); then the identification bytes up to a NUL, then the packet stream. Each packet
// starts at a sync byte and is decoded at every size the decoder knows, each with the
// sample before it, as a stream is read.

#include "common/input_reader.hpp"
#include "devices/serial/client_packet.hpp"
#include "devices/serial/serial.hpp"
#include "devices/serial/serial_identification.hpp"

#include <array>

namespace {

// The packet sizes the decoder knows (bytes after the sync byte); the stream reader hands over
// all but 18, which belongs to a device type it refuses.
constexpr std::array<std::size_t, 4> packet_sizes = {14, 15, 18, 20};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input_reader input(data, size);
    const unsigned long device_type = input.byte();

    QTX::usb::identification_scanner scanner;
    for (const char c : input.text()) {
        if (scanner.feed(c) != QTX::usb::identification_scanner::state::pending) {
            break;
        }
    }
    if (scanner.current() == QTX::usb::identification_scanner::state::complete) {
        QTX::usb::device_type_from_name(scanner.text());
    }

    const auto stream = input.rest();
    std::vector<short> previous;
    std::vector<short> values;
    std::vector<char> packet;
    for (std::size_t at = 0; at < stream.size(); ++at) {
        if (static_cast<char>(stream[at]) != QTX::usb::serial_packet_sync) {
            continue;
        }
        for (const std::size_t length : packet_sizes) {
            if (at + 1 + length > stream.size()) {
                continue;
            }
            packet.assign(stream.begin() + static_cast<std::ptrdiff_t>(at + 1),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + 1 + length));
            if (QTX::usb::utility::unpack_sample(packet, previous, values, device_type)) {
                previous = values;
            }
        }
    }
    return 0;
}
