/*
 * Drives one FTDI bridge through the D2XX calls and decides whether a bus controller sits behind
 * it. An object gets its rate and index while closed, is opened, and then moves whole buffers,
 * changing the driver's time-outs only when a call asks for different ones. The static probes open
 * a short-lived transport of their own for an index, ping through it and close it again. The
 * templates at the end hold the ping and stop dialogue and need just write, read and
 * last_read_failed from a transport.
 */
#include "devices/bus/bus_d2xx.hpp"

#include <cstdint>
#include <cstring>
#include <string_view>

namespace QTX::usb {

using namespace d2xx;

namespace {

constexpr std::uint64_t default_timeout_ms = 5000;
constexpr std::uint64_t probe_read_timeout_ms = 20;
constexpr int probe_ping_attempts = 5;
constexpr int probe_stop_rounds = 10;
constexpr int probe_stop_reads_per_round = 1024;

// A bridge of this kind talks to its controller at 1,000,000 baud.
constexpr std::string_view slow_bridge_description = "FT230X";
constexpr std::uint64_t slow_bridge_baud_rate = 1000000;
constexpr std::uint64_t slow_bridge_transfer_size = 8;
constexpr std::uint64_t default_transfer_size = 64;
constexpr std::uint8_t latency_ms = 1;

constexpr std::uint8_t ping_code = 0x01;
constexpr std::uint8_t stop_byte = 0x20;
// Bits of the line status byte, tested in is_overrun once that byte has been shifted down.
constexpr DWORD line_errors = FT_LINE_OVERRUN | FT_LINE_PARITY | FT_LINE_FRAMING | FT_LINE_BREAK;

// With FT_LIST_BY_INDEX the driver takes the index itself in a pointer parameter, so this pointer
// must not be dereferenced.
void* index_argument(std::uint64_t index) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(index));
}

// One listed string of a device; the bridge's text is read with a bounded length.
bool list_string(std::uint64_t index, DWORD which, std::string_view& text, char (&buffer)[64]) {
    std::memset(buffer, 0, sizeof(buffer));
    if (FT_ListDevices(index_argument(index), buffer, FT_LIST_BY_INDEX | which) != FT_OK) {
        return false;
    }
    // Text without a terminator gives at most 64 characters. The view points into the caller's
    // buffer and must not outlive it.
    text = std::string_view(buffer, strnlen(buffer, sizeof(buffer)));
    return true;
}

bool device_count(DWORD& count) {
    count = 0;
    // With FT_LIST_NUMBER_ONLY the first parameter is where the driver stores the count.
    return FT_ListDevices(&count, nullptr, FT_LIST_NUMBER_ONLY) == FT_OK;
}

bool has_serial_number(std::uint64_t index) {
    char buffer[64];
    std::string_view text;
    return list_string(index, FT_OPEN_BY_SERIAL_NUMBER, text, buffer);
}

} // namespace

static_assert(FT_LIST_STRING_SIZE == 64);

bool BusD2xx::set_baud_rate(std::uint64_t rate) {
    baud_rate_ = rate;
    return true;
}

bool BusD2xx::select_device(std::uint64_t index) {
    // A new index would not move a handle that is already open, and the two would then disagree.
    if (is_open()) {
        return false;
    }
    device_index_ = index;
    return true;
}

std::uint64_t BusD2xx::in_transfer_size(std::uint64_t wanted) const {
    return baud_rate_ == slow_bridge_baud_rate ? slow_bridge_transfer_size : wanted;
}

bool BusD2xx::open() {
    if (is_open()) {
        return false;
    }
    // FT_Open takes a signed int, so a larger index would change its value in the cast.
    if (device_index_ > static_cast<std::uint64_t>(INT32_MAX)) {
        return false;
    }
    FT_HANDLE handle = nullptr;
    if (FT_Open(static_cast<int>(device_index_), &handle) != FT_OK || handle == nullptr) {
        return false;
    }
    handle_ = handle;
    // A bridge that opens counts as open; its settings are not checked one by one.
    FT_SetBaudRate(handle_, static_cast<DWORD>(baud_rate_));
    FT_SetFlowControl(handle_, flow_control_ ? FT_FLOW_RTS_CTS : FT_FLOW_NONE, 0, 0);
    // The remembered time-outs are programmed here, which lets read and write skip the call while
    // theirs are equal.
    FT_SetTimeouts(handle_, static_cast<DWORD>(read_timeout_), static_cast<DWORD>(write_timeout_));
    FT_SetLatencyTimer(handle_, latency_ms);
    FT_SetDataCharacteristics(handle_, FT_BITS_8, FT_STOP_BITS_1, FT_PARITY_NONE);
    FT_SetUSBParameters(handle_, static_cast<DWORD>(in_transfer_size(default_transfer_size)), 0);
    return true;
}

bool BusD2xx::close() {
    if (!is_open()) {
        return false;
    }
    const FT_STATUS status = FT_Close(handle_);
    handle_ = nullptr;
    return status == FT_OK;
}

bool BusD2xx::read(std::span<std::uint8_t> buffer, std::uint64_t timeout_ms) {
    // Cleared ahead of the argument checks, so a refused call does not show the driver failure of
    // an earlier read.
    last_read_failed_ = false;
    if (buffer.empty() || !is_open() || buffer.size() > UINT32_MAX) {
        return false;
    }
    // The driver sets both time-outs in one call, so the write time-out is passed again unchanged.
    // read_timeout_ is updated only on success; after a failure the next read tries again.
    if (timeout_ms != read_timeout_) {
        if (FT_SetTimeouts(handle_, static_cast<DWORD>(timeout_ms),
                           static_cast<DWORD>(write_timeout_)) != FT_OK) {
            last_read_failed_ = true;
            return false;
        }
        read_timeout_ = timeout_ms;
    }
    DWORD count = 0;
    const FT_STATUS status =
        FT_Read(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &count);
    // A time-out is FT_OK with a small count: 3 of 4 bytes makes the read false but leaves this
    // flag false too.
    last_read_failed_ = status != FT_OK;
    return status == FT_OK && count == buffer.size();
}

bool BusD2xx::write(std::span<const std::uint8_t> buffer, std::uint64_t timeout_ms) {
    if (buffer.empty() || !is_open() || buffer.size() > UINT32_MAX) {
        return false;
    }
    if (timeout_ms != write_timeout_) {
        if (FT_SetTimeouts(handle_, static_cast<DWORD>(read_timeout_),
                           static_cast<DWORD>(timeout_ms)) != FT_OK) {
            return false;
        }
        write_timeout_ = timeout_ms;
    }
    DWORD count = 0;
    const FT_STATUS status =
        FT_Write(handle_, buffer.data(), static_cast<DWORD>(buffer.size()), &count);
    return status == FT_OK && count == buffer.size();
}

bool BusD2xx::flush() {
    // The in task is halted first so that no new data come in during the purge, and it has to run
    // again before reads can receive anything.
    return is_open() && FT_StopInTask(handle_) == FT_OK &&
           FT_Purge(handle_, FT_PURGE_RX | FT_PURGE_TX) == FT_OK &&
           FT_RestartInTask(handle_) == FT_OK;
}

bool BusD2xx::is_overrun() {
    if (!is_open()) {
        return false;
    }
    DWORD status = 0;
    // FT_GetModemStatus puts the line status in bits 8 to 15, above the modem status, hence the
    // shift.
    return FT_GetModemStatus(handle_, &status) == FT_OK && ((status >> 8) & line_errors) != 0;
}

bool BusD2xx::set_buffer_size(std::uint64_t size) {
    if (!is_open() || size > UINT32_MAX) {
        return false;
    }
    return FT_SetUSBParameters(handle_, static_cast<DWORD>(in_transfer_size(size)), 0) == FT_OK;
}

bool BusD2xx::is_device(std::uint64_t index) {
    BusD2xx probe;
    char buffer[64];
    std::string_view description;
    // The rate has to be set before open, which also derives the USB transfer size from it. If the
    // description cannot be read, the default rate stays.
    if (list_string(index, FT_OPEN_BY_DESCRIPTION, description, buffer) &&
        description.rfind(slow_bridge_description) == 0) {
        probe.set_baud_rate(slow_bridge_baud_rate);
    }
    if (!probe.select_device(index) || !probe.open()) {
        return false;
    }
    const bool answer = detail::is_device(probe);
    probe.close();
    return answer;
}

bool BusD2xx::select_any_device() {
    std::uint64_t chosen = 0;
    DWORD count = 0;
    if (device_count(count)) {
        for (DWORD i = 0; i < count; ++i) {
            // The first index with a readable serial number is taken; with none, index 0 is
            // probed. No second bridge is tried when that one turns out not to be a controller.
            if (has_serial_number(i)) {
                chosen = i;
                break;
            }
        }
    }
    if (!is_device(chosen)) {
        return false;
    }
    select_device(chosen);
    return true;
}

bool BusD2xx::list_pathname(std::vector<std::uint64_t>& indices) {
    DWORD count = 0;
    if (!device_count(count) || count == 0) {
        indices.clear();
        return false;
    }
    // All serial numbers are read before the first probe opens a bridge.
    std::vector<std::uint64_t> listed;
    for (DWORD i = 0; i < count; ++i) {
        if (has_serial_number(i)) {
            listed.push_back(i);
        }
    }
    indices.clear();
    for (const std::uint64_t index : listed) {
        if (is_device(index)) {
            indices.push_back(index);
        }
    }
    return !indices.empty();
}

namespace detail {

// A failed write or short reply uses up an attempt, four zero bytes give true, and any other reply
// has the line silenced before the next ping. With no answer at all, the reads alone wait about 5
// * 20 = 100 ms.
template <typename Transport> bool is_device(Transport& transport) {
    const std::uint8_t ping[2] = {ping_code, 0x00};
    for (int attempt = 0; attempt < probe_ping_attempts; ++attempt) {
        std::uint8_t reply[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        // The ping request goes out as two single-byte writes.
        if (!transport.write(std::span(ping, 1), default_timeout_ms) ||
            !transport.write(std::span(ping + 1, 1), default_timeout_ms) ||
            !transport.read(std::span(reply), probe_read_timeout_ms)) {
            continue;
        }
        if (reply[0] == 0 && reply[1] == 0 && reply[2] == 0 && reply[3] == 0) {
            return true;
        }
        // Not a ping reply: most likely frames of a controller that still streams.
        if (!stop_device(transport)) {
            return false;
        }
    }
    return false;
}

// Each round sends one stop byte and then reads single bytes until a read comes up empty. A device
// that keeps sending gives false after 10 * 1024 = 10240 bytes.
template <typename Transport> bool stop_device(Transport& transport) {
    const std::uint8_t stop[1] = {stop_byte};
    for (int round = 0; round < probe_stop_rounds; ++round) {
        if (!transport.write(std::span(stop), default_timeout_ms)) {
            return false;
        }
        std::uint8_t byte[1] = {0};
        for (int i = 0; i < probe_stop_reads_per_round; ++i) {
            if (!transport.read(std::span(byte), probe_read_timeout_ms)) {
                // Quiet only when the read timed out; a failed read means the device is gone.
                return !transport.last_read_failed();
            }
        }
    }
    return false;
}

// The template bodies are in this source file, so users of the header can link only against the
// transports instantiated here.
template bool is_device<BusD2xx>(BusD2xx&);
template bool stop_device<BusD2xx>(BusD2xx&);

} // namespace detail

} // namespace QTX::usb
