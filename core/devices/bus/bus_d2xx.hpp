#pragma once

// The byte transport to a bus controller behind an FTDI bridge: one bridge opened by its index,
// the serial line configured for the controller, whole-buffer reads and writes with per-call
// time-outs, and the probes that tell a controller from any other FTDI device.

#include "devices/bus/ftd2xx.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace QTX::usb {

// The serial rate of a bus controller.
inline constexpr std::uint64_t BusBaudRate = 6000000;

class BusD2xx {
public:
    BusD2xx() = default;
    BusD2xx(const BusD2xx&) = delete;
    BusD2xx& operator=(const BusD2xx&) = delete;
    // Does not close the device: the owner closes it first.
    virtual ~BusD2xx() = default;

    // Takes effect at the next open; always true.
    bool set_baud_rate(std::uint64_t rate);
    // Only while closed.
    bool select_device(std::uint64_t index);
    bool open();
    bool is_open() const { return handle_ != nullptr; }
    // False when closed or when the bridge refuses to close; the handle is forgotten either way.
    bool close();

    // True only when the whole buffer was filled (or sent) within the time-out (milliseconds).
    // A short read leaves the rest of the buffer as it was.
    bool read(std::span<std::uint8_t> buffer, std::uint64_t timeout_ms);
    bool write(std::span<const std::uint8_t> buffer, std::uint64_t timeout_ms);
    // Whether the last read failed in the driver (a lost device), as opposed to coming up short
    // because the line was quiet.
    bool last_read_failed() const { return last_read_failed_; }

    // Discards what the bridge holds in both directions.
    bool flush();
    // Whether the line reports overrun, parity, framing or break errors.
    bool is_overrun();
    // The USB in-transfer size (forced to 8 bytes on a 1,000,000 baud bridge).
    bool set_buffer_size(std::uint64_t size);

    // Whether the bridge at an index is a bus controller; probes it on a transport of its own.
    static bool is_device(std::uint64_t index);
    // Chooses the first listed bridge and keeps it when it is a bus controller.
    bool select_any_device();
    // The indices of all bus controllers present, in index order; false when there are none.
    static bool list_pathname(std::vector<std::uint64_t>& indices);

private:
    std::uint64_t in_transfer_size(std::uint64_t wanted) const;

    std::uint64_t baud_rate_ = BusBaudRate;
    bool flow_control_ = true;
    std::uint64_t device_index_ = 0;
    std::uint64_t read_timeout_ = 5000;
    std::uint64_t write_timeout_ = 5000;
    d2xx::FT_HANDLE handle_ = nullptr;
    bool last_read_failed_ = false;
};

namespace detail {

// Pings an open transport: true when it answers as a bus controller.
template <typename Transport> bool is_device(Transport& transport);
// Silences a controller that is still streaming: true once the line has gone quiet.
template <typename Transport> bool stop_device(Transport& transport);

} // namespace detail

} // namespace QTX::usb
