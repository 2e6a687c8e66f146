// The wireless tool's scan output, which carries whatever names and fields the access points in
// range announce.

#include "common/input_reader.hpp"
#include "net/wifi/wifi_scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QTX::zeroconf::wifi::detail::parse_scan_output(fuzz::as_text(data, size));
    return 0;
}
