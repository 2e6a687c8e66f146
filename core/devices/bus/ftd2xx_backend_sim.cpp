/*
 * Serves the bridge calls from the simulated bus controllers. The backend looks an index up in the
 * simulator or opens it there, and wraps an opened one in a device that holds just that index and
 * a closed flag. Settings, transfers and line status go through sim::simulator() on each call, and
 * its status codes are handed back unchanged. A successful open is paired with one close, made
 * explicitly or by the destructor.
 */
#include "devices/bus/bus_simulator.hpp"
#include "devices/bus/ftd2xx_backend.hpp"

#include <cstring>

namespace QTX::usb::d2xx {

namespace {

// One open simulated bridge: forwards to the simulator by device index.
class sim_device final : public device {
public:
    explicit sim_device(std::size_t index) : index_(index) {}
    ~sim_device() override { close(); }

    // The flag is set before the simulator is called, so an explicit close followed by the
    // destructor reaches it once. A repeated call returns FT_OK even if the first one reported an
    // error.
    FT_STATUS close() override {
        if (closed_) {
            return FT_OK;
        }
        closed_ = true;
        return sim::simulator().close(index_);
    }

    FT_STATUS set_baud_rate(DWORD baud_rate) override {
        return configure([&](sim::bridge_settings& b) { b.baud_rate = baud_rate; });
    }
    FT_STATUS set_flow_control(std::uint16_t flow) override {
        return configure([&](sim::bridge_settings& b) { b.flow = flow; });
    }
    FT_STATUS set_timeouts(DWORD read_ms, DWORD write_ms) override {
        return configure([&](sim::bridge_settings& b) {
            b.read_timeout = read_ms;
            b.write_timeout = write_ms;
            ++b.set_timeouts_calls;
        });
    }
    FT_STATUS set_latency_timer(std::uint8_t ms) override {
        return configure([&](sim::bridge_settings& b) { b.latency = ms; });
    }
    // Recorded as given, whereas the libftdi device refuses anything but 8 data bits, 1 stop bit
    // and no parity.
    FT_STATUS set_data_characteristics(std::uint8_t word_length, std::uint8_t stop_bits,
                                       std::uint8_t parity) override {
        return configure([&](sim::bridge_settings& b) {
            b.word_length = word_length;
            b.stop_bits = stop_bits;
            b.parity = parity;
        });
    }
    FT_STATUS set_usb_parameters(DWORD in_transfer_size) override {
        return configure([&](sim::bridge_settings& b) { b.in_transfer_size = in_transfer_size; });
    }
    FT_STATUS read(std::uint8_t* buffer, DWORD size, DWORD* count) override {
        return sim::simulator().read(index_, buffer, size, count);
    }
    FT_STATUS write(const std::uint8_t* buffer, DWORD size, DWORD* count) override {
        return sim::simulator().write(index_, buffer, size, count);
    }
    FT_STATUS stop_in_task() override { return FT_OK; }
    FT_STATUS restart_in_task() override { return FT_OK; }
    // The mask is ignored: FT_PURGE_RX and FT_PURGE_TX lead to the same call.
    FT_STATUS purge(DWORD) override { return sim::simulator().purge(index_); }
    FT_STATUS modem_status(DWORD* status) override {
        return sim::simulator().modem_status(index_, status);
    }

private:
    // The changes capture their arguments by reference, so they are valid only until this call
    // returns.
    template <typename F> FT_STATUS configure(F&& change) {
        return sim::simulator().configure(index_, std::forward<F>(change));
    }

    std::size_t index_;
    bool closed_ = false;
};

class sim_backend_t final : public backend {
public:
    FT_STATUS count(DWORD* n) override {
        *n = static_cast<DWORD>(sim::simulator().size());
        return FT_OK;
    }
    FT_STATUS describe(DWORD index, DWORD which, char* text) override {
        std::memset(text, 0, FT_LIST_STRING_SIZE);
        auto& s = sim::simulator();
        if (index >= s.size()) {
            return FT_DEVICE_NOT_FOUND;
        }
        const auto& c = s.controller(index);
        // Only the serial can be unreadable; the description is still served. The text is already
        // all zeros here.
        if (which == FT_OPEN_BY_SERIAL_NUMBER && !c.serial_readable) {
            return FT_IO_ERROR;
        }
        const std::string& source = which == FT_OPEN_BY_SERIAL_NUMBER ? c.serial : c.description;
        // At most 63 bytes are copied, so the zeros written above terminate the text: a
        // 70-character serial arrives as its first 63.
        std::memcpy(text, source.data(),
                    std::min<std::size_t>(source.size(), FT_LIST_STRING_SIZE - 1));
        return FT_OK;
    }
    FT_STATUS open(DWORD index, std::unique_ptr<device>& opened) override {
        const FT_STATUS status = sim::simulator().open(index);
        // On failure no device is made, so no destructor can close a bridge that another holder
        // has open.
        if (status == FT_OK) {
            opened = std::make_unique<sim_device>(index);
        }
        return status;
    }
};

} // namespace

backend& sim_backend() {
    static sim_backend_t instance;
    return instance;
}

} // namespace QTX::usb::d2xx
