#pragma once

// The backends behind the FT_ calls. Which one serves the calls is read once from the
// environment variable VELTRA_FTDI_BACKEND, a switch for tests and demonstrations:
//   "libftdi" (also when unset or unknown): USB bridges through libftdi;
//   "sim": the simulated bus controller of bus_simulator.hpp, pacing frames in real time;
//   "none": no devices at all.
// Tests choose a backend in-process with select_backend and never depend on the variable.

#include "devices/bus/ftd2xx.hpp"

#include <memory>
#include <optional>
#include <string_view>

namespace QTX::usb::d2xx {

// One open bridge. FT_HANDLE points at it; FT_Close destroys it.
class device {
public:
    // Releases the bridge; FT_Close reports this result and then destroys the device.
    virtual ~device() = default;
    virtual FT_STATUS close() { return FT_OK; }
    virtual FT_STATUS set_baud_rate(DWORD baud_rate) = 0;
    virtual FT_STATUS set_flow_control(std::uint16_t flow) = 0;
    virtual FT_STATUS set_timeouts(DWORD read_ms, DWORD write_ms) = 0;
    virtual FT_STATUS set_latency_timer(std::uint8_t ms) = 0;
    virtual FT_STATUS set_data_characteristics(std::uint8_t word_length, std::uint8_t stop_bits,
                                               std::uint8_t parity) = 0;
    virtual FT_STATUS set_usb_parameters(DWORD in_transfer_size) = 0;
    virtual FT_STATUS read(std::uint8_t* buffer, DWORD size, DWORD* count) = 0;
    virtual FT_STATUS write(const std::uint8_t* buffer, DWORD size, DWORD* count) = 0;
    virtual FT_STATUS stop_in_task() = 0;
    virtual FT_STATUS restart_in_task() = 0;
    virtual FT_STATUS purge(DWORD mask) = 0;
    virtual FT_STATUS modem_status(DWORD* status) = 0;
};

// Where devices come from.
class backend {
public:
    virtual ~backend() = default;
    virtual FT_STATUS count(DWORD* count) = 0;
    // Writes the serial number (FT_OPEN_BY_SERIAL_NUMBER) or description of a device,
    // terminated, into FT_LIST_STRING_SIZE bytes.
    virtual FT_STATUS describe(DWORD index, DWORD which, char* text) = 0;
    // Opens a device exclusively: a second open of the same index fails until it is closed.
    virtual FT_STATUS open(DWORD index, std::unique_ptr<device>& opened) = 0;
};

enum class backend_kind { libftdi, sim, none };

// The name of the environment variable and the parse of its value (empty for unknown texts).
inline constexpr const char* backend_variable = "VELTRA_FTDI_BACKEND";
std::optional<backend_kind> parse_backend_kind(std::string_view text);

// The backend serving FT_ calls: the one selected, else the environment's, else libftdi.
backend& current_backend();
backend_kind current_backend_kind();
void select_backend(backend_kind kind);

backend& libftdi_backend();
backend& sim_backend();
backend& none_backend();

} // namespace QTX::usb::d2xx
