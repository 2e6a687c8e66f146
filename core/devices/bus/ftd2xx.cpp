/*
 * Routes the FT_ calls to one of three backends chosen at run time. The choice sits in one
 * process-wide atomic, settled on first use from an environment variable or set directly by
 * select_backend. Listing and opening ask for the current backend on each call, while an open
 * handle is itself the device object, so calls on it go straight there without consulting the
 * choice. FT_Open hands ownership of that object to the caller, and FT_Close must end it.
 */
#include "devices/bus/ftd2xx.hpp"

#include "devices/bus/ftd2xx_backend.hpp"

#include <atomic>
#include <cstdint>
#include <cstdlib>

namespace QTX::usb::d2xx {

namespace {

constexpr int unselected = -1;
// Holds a backend_kind as an int, so that -1 can mark that no choice has been made yet.
std::atomic<int> selected_kind{unselected};

} // namespace

// Matches exactly, case included: "SIM" or an empty text gives nullopt, and the caller picks the
// fallback.
std::optional<backend_kind> parse_backend_kind(std::string_view text) {
    if (text == "libftdi") {
        return backend_kind::libftdi;
    }
    if (text == "sim") {
        return backend_kind::sim;
    }
    if (text == "none") {
        return backend_kind::none;
    }
    return std::nullopt;
}

// The environment is read only while nothing is selected, so later changes to the variable have no
// effect. An unset variable and an unknown name both end as libftdi.
backend_kind current_backend_kind() {
    int kind = selected_kind.load(std::memory_order_acquire);
    if (kind == unselected) {
        const char* text = std::getenv(backend_variable);
        const auto parsed = text != nullptr ? parse_backend_kind(text) : std::nullopt;
        int expected = unselected;
        // Stores only if the value is still unselected. If another thread or select_backend got in
        // first, the exchange fails and the reload below returns that choice, so all callers
        // agree.
        selected_kind.compare_exchange_strong(
            expected, static_cast<int>(parsed.value_or(backend_kind::libftdi)),
            std::memory_order_acq_rel);
        kind = selected_kind.load(std::memory_order_acquire);
    }
    return static_cast<backend_kind>(kind);
}

// Replaces any earlier choice, including one from the environment. Handles already open keep their
// device.
void select_backend(backend_kind kind) {
    selected_kind.store(static_cast<int>(kind), std::memory_order_release);
}

backend& current_backend() {
    switch (current_backend_kind()) {
    case backend_kind::sim:
        return sim_backend();
    case backend_kind::none:
        return none_backend();
    case backend_kind::libftdi:
        // Leaves the switch so that the final return also serves a value outside the enumerators.
        break;
    }
    return libftdi_backend();
}

FT_STATUS FT_ListDevices(void* arg1, void* arg2, DWORD flags) {
    // Tested first, so this flag wins over the others; arg1 is then where the count goes.
    if ((flags & FT_LIST_NUMBER_ONLY) != 0) {
        if (arg1 == nullptr) {
            return FT_INVALID_PARAMETER;
        }
        return current_backend().count(static_cast<DWORD*>(arg1));
    }
    // Exactly one of the two bits must be set: with both, the masked value equals neither constant
    // and is rejected.
    const DWORD which = flags & (FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION);
    if ((flags & FT_LIST_BY_INDEX) == 0 || arg2 == nullptr ||
        (which != FT_OPEN_BY_SERIAL_NUMBER && which != FT_OPEN_BY_DESCRIPTION)) {
        return FT_INVALID_PARAMETER;
    }
    // The index is carried in the pointer value itself, so a null arg1 means device 0 and is not
    // an error.
    const auto index = static_cast<DWORD>(reinterpret_cast<std::uintptr_t>(arg1));
    return current_backend().describe(index, which, static_cast<char*>(arg2));
}

FT_STATUS FT_Open(int index, FT_HANDLE* handle) {
    if (handle == nullptr) {
        return FT_INVALID_PARAMETER;
    }
    *handle = nullptr;
    if (index < 0) {
        return FT_DEVICE_NOT_FOUND;
    }
    // Ownership passes to the caller only on FT_OK; otherwise anything the backend left here is
    // destroyed and the handle stays null.
    std::unique_ptr<device> opened;
    const FT_STATUS status = current_backend().open(static_cast<DWORD>(index), opened);
    if (status == FT_OK) {
        *handle = opened.release();
    }
    return status;
}

FT_STATUS FT_Close(FT_HANDLE handle) {
    if (handle == nullptr) {
        return FT_INVALID_HANDLE;
    }
    // The device is deleted even when closing fails, so the handle must not be used again or
    // closed twice.
    const FT_STATUS status = handle->close();
    delete handle;
    return status;
}

FT_STATUS FT_SetBaudRate(FT_HANDLE handle, DWORD baud_rate) {
    return handle == nullptr ? FT_INVALID_HANDLE : handle->set_baud_rate(baud_rate);
}

// The last two arguments are accepted but ignored.
FT_STATUS FT_SetFlowControl(FT_HANDLE handle, std::uint16_t flow, std::uint8_t, std::uint8_t) {
    return handle == nullptr ? FT_INVALID_HANDLE : handle->set_flow_control(flow);
}

FT_STATUS FT_SetTimeouts(FT_HANDLE handle, DWORD read_ms, DWORD write_ms) {
    return handle == nullptr ? FT_INVALID_HANDLE : handle->set_timeouts(read_ms, write_ms);
}

FT_STATUS FT_SetLatencyTimer(FT_HANDLE handle, std::uint8_t ms) {
    return handle == nullptr ? FT_INVALID_HANDLE : handle->set_latency_timer(ms);
}

FT_STATUS FT_SetDataCharacteristics(FT_HANDLE handle, std::uint8_t word_length,
                                    std::uint8_t stop_bits, std::uint8_t parity) {
    return handle == nullptr ? FT_INVALID_HANDLE
                             : handle->set_data_characteristics(word_length, stop_bits, parity);
}

FT_STATUS FT_SetUSBParameters(FT_HANDLE handle, DWORD in_transfer_size, DWORD) {
    return handle == nullptr ? FT_INVALID_HANDLE : handle->set_usb_parameters(in_transfer_size);
}

FT_STATUS FT_Read(FT_HANDLE handle, void* buffer, DWORD size, DWORD* count) {
    if (handle == nullptr) {
        return FT_INVALID_HANDLE;
    }
    // A null buffer is allowed for a zero-byte read; count is always required.
    if (count == nullptr || (buffer == nullptr && size > 0)) {
        return FT_INVALID_PARAMETER;
    }
    *count = 0;
    return handle->read(static_cast<std::uint8_t*>(buffer), size, count);
}

FT_STATUS FT_Write(FT_HANDLE handle, const void* buffer, DWORD size, DWORD* count) {
    if (handle == nullptr) {
        return FT_INVALID_HANDLE;
    }
    if (count == nullptr || (buffer == nullptr && size > 0)) {
        return FT_INVALID_PARAMETER;
    }
    *count = 0;
    return handle->write(static_cast<const std::uint8_t*>(buffer), size, count);
}

FT_STATUS FT_StopInTask(FT_HANDLE handle) {
    return handle == nullptr ? FT_INVALID_HANDLE : handle->stop_in_task();
}

FT_STATUS FT_RestartInTask(FT_HANDLE handle) {
    return handle == nullptr ? FT_INVALID_HANDLE : handle->restart_in_task();
}

FT_STATUS FT_Purge(FT_HANDLE handle, DWORD mask) {
    return handle == nullptr ? FT_INVALID_HANDLE : handle->purge(mask);
}

FT_STATUS FT_GetModemStatus(FT_HANDLE handle, DWORD* status) {
    if (handle == nullptr) {
        return FT_INVALID_HANDLE;
    }
    return status == nullptr ? FT_INVALID_PARAMETER : handle->modem_status(status);
}

} // namespace QTX::usb::d2xx
