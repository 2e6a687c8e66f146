// USB bridges through libftdi. The bridge's own read time-out is emulated with a deadline loop:
// libftdi returns whatever has arrived after each bulk transfer, so reads are repeated until the
// buffer is full or the deadline passes.

#include "devices/bus/ftd2xx_backend.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <libftdi1/ftdi.h>
#include <mutex>
#include <set>

namespace QTX::usb::d2xx {

namespace {

constexpr int default_timeout_ms = 5000;
// The slice of a read's deadline given to one bulk transfer, so a long wait still notices data.
constexpr int bulk_slice_ms = 100;
// A bulk read shorter than one USB packet overflows when the bridge sends a full packet, so the
// read chunk is a whole number of packets.
constexpr DWORD usb_packet_bytes = 64;

using clock_type = std::chrono::steady_clock;

struct context_deleter {
    void operator()(ftdi_context* ctx) const { ftdi_free(ctx); }
};
using context_ptr = std::unique_ptr<ftdi_context, context_deleter>;

struct list_deleter {
    void operator()(ftdi_device_list* list) const { ftdi_list_free2(list); }
};
using list_ptr = std::unique_ptr<ftdi_device_list, list_deleter>;

// The FTDI devices on the bus in libftdi's order; the index of a device is its place here. The
// listing borrows its context: a device found in it belongs to that context's USB session, which
// must outlive any handle opened on the device, so the context's owner decides how long it lives.
struct device_listing {
    list_ptr list;
    int count = -1;

    explicit device_listing(ftdi_context* ctx) {
        if (ctx == nullptr) {
            return;
        }
        ftdi_device_list* raw = nullptr;
        count = ftdi_usb_find_all(ctx, &raw, 0, 0);
        list.reset(raw);
    }

    libusb_device* at(DWORD index) const {
        ftdi_device_list* item = list.get();
        for (DWORD i = 0; item != nullptr && i < index; ++i) {
            item = item->next;
        }
        return item != nullptr ? item->dev : nullptr;
    }
};

class libftdi_backend_t;

class libftdi_device final : public device {
public:
    libftdi_device(libftdi_backend_t& owner, DWORD index, context_ptr ctx)
        : owner_(owner), index_(index), ctx_(std::move(ctx)) {}
    ~libftdi_device() override;

    FT_STATUS close() override {
        if (closed_) {
            return FT_OK;
        }
        closed_ = true;
        return check(ftdi_usb_close(ctx_.get()));
    }

    FT_STATUS set_baud_rate(DWORD baud_rate) override {
        return check(ftdi_set_baudrate(ctx_.get(), static_cast<int>(baud_rate)));
    }
    FT_STATUS set_flow_control(std::uint16_t flow) override {
        return check(ftdi_setflowctrl(ctx_.get(), flow == FT_FLOW_RTS_CTS ? SIO_RTS_CTS_HS
                                                                          : SIO_DISABLE_FLOW_CTRL));
    }
    FT_STATUS set_timeouts(DWORD read_ms, DWORD write_ms) override {
        read_ms_ = read_ms;
        ctx_->usb_write_timeout = static_cast<int>(std::min<DWORD>(write_ms, INT32_MAX));
        return FT_OK;
    }
    FT_STATUS set_latency_timer(std::uint8_t ms) override {
        return check(ftdi_set_latency_timer(ctx_.get(), std::max<std::uint8_t>(ms, 1)));
    }
    FT_STATUS set_data_characteristics(std::uint8_t word_length, std::uint8_t stop_bits,
                                       std::uint8_t parity) override {
        if (word_length != FT_BITS_8 || stop_bits != FT_STOP_BITS_1 || parity != FT_PARITY_NONE) {
            return FT_NOT_SUPPORTED;
        }
        return check(ftdi_set_line_property(ctx_.get(), BITS_8, STOP_BIT_1, NONE));
    }
    FT_STATUS set_usb_parameters(DWORD in_transfer_size) override {
        const std::uint64_t wanted = std::max<std::uint64_t>(in_transfer_size, 1);
        const std::uint64_t chunk = std::min<std::uint64_t>(
            (wanted + usb_packet_bytes - 1) / usb_packet_bytes * usb_packet_bytes, INT32_MAX);
        return check(ftdi_read_data_set_chunksize(ctx_.get(), static_cast<unsigned>(chunk)));
    }
    FT_STATUS read(std::uint8_t* buffer, DWORD size, DWORD* count) override;
    FT_STATUS write(const std::uint8_t* buffer, DWORD size, DWORD* count) override {
        DWORD done = 0;
        while (done < size) {
            const int n = ftdi_write_data(ctx_.get(), buffer + done, static_cast<int>(size - done));
            if (n <= 0) {
                break;
            }
            done += static_cast<DWORD>(n);
        }
        *count = done;
        return done == size ? FT_OK : FT_IO_ERROR;
    }
    // libftdi has no reader task of its own to pause.
    FT_STATUS stop_in_task() override { return FT_OK; }
    FT_STATUS restart_in_task() override { return FT_OK; }
    FT_STATUS purge(DWORD) override { return check(ftdi_tcioflush(ctx_.get())); }
    FT_STATUS modem_status(DWORD* status) override {
        unsigned short word = 0;
        const FT_STATUS result = check(ftdi_poll_modem_status(ctx_.get(), &word));
        *status = word;
        return result;
    }

private:
    static FT_STATUS check(int rc) { return rc < 0 ? FT_IO_ERROR : FT_OK; }

    libftdi_backend_t& owner_;
    DWORD index_;
    context_ptr ctx_;
    DWORD read_ms_ = default_timeout_ms;
    bool closed_ = false;
};

FT_STATUS libftdi_device::read(std::uint8_t* buffer, DWORD size, DWORD* count) {
    const auto deadline = clock_type::now() + std::chrono::milliseconds(read_ms_);
    DWORD done = 0;
    while (done < size) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        ctx_->usb_read_timeout =
            static_cast<int>(std::clamp<long long>(left.count(), 1, bulk_slice_ms));
        const int n = ftdi_read_data(ctx_.get(), buffer + done, static_cast<int>(size - done));
        if (n < 0) {
            *count = done;
            return FT_IO_ERROR;
        }
        done += static_cast<DWORD>(n);
        if (clock_type::now() >= deadline) {
            break;
        }
    }
    *count = done;
    return FT_OK;
}

class libftdi_backend_t final : public backend {
public:
    FT_STATUS count(DWORD* n) override {
        const context_ptr ctx{ftdi_new()};
        const device_listing listing(ctx.get());
        if (listing.count < 0) {
            *n = 0;
            return FT_IO_ERROR;
        }
        *n = static_cast<DWORD>(listing.count);
        return FT_OK;
    }

    FT_STATUS describe(DWORD index, DWORD which, char* text) override {
        std::memset(text, 0, FT_LIST_STRING_SIZE);
        const context_ptr ctx{ftdi_new()};
        const device_listing listing(ctx.get());
        libusb_device* dev = listing.at(index);
        if (dev == nullptr) {
            return FT_DEVICE_NOT_FOUND;
        }
        const int size = static_cast<int>(FT_LIST_STRING_SIZE) - 1;
        const int rc =
            which == FT_OPEN_BY_SERIAL_NUMBER
                ? ftdi_usb_get_strings(ctx.get(), dev, nullptr, 0, nullptr, 0, text, size)
                : ftdi_usb_get_strings(ctx.get(), dev, nullptr, 0, text, size, nullptr, 0);
        text[FT_LIST_STRING_SIZE - 1] = '\0';
        return rc < 0 ? FT_IO_ERROR : FT_OK;
    }

    FT_STATUS open(DWORD index, std::unique_ptr<device>& opened) override {
        std::lock_guard lock(mutex_);
        if (open_.count(index) != 0) {
            return FT_DEVICE_NOT_OPENED;
        }
        // Found and opened on one context, which the open device then owns: freeing it ends the
        // USB session, and with it every handle opened in that session.
        context_ptr ctx{ftdi_new()};
        if (!ctx) {
            return FT_DEVICE_NOT_OPENED;
        }
        {
            const device_listing listing(ctx.get());
            libusb_device* dev = listing.at(index);
            if (dev == nullptr) {
                return FT_DEVICE_NOT_FOUND;
            }
            if (ftdi_usb_open_dev(ctx.get(), dev) < 0) {
                return FT_DEVICE_NOT_OPENED;
            }
        } // the listing drops its references to the devices; the open handle keeps its own
        ctx->usb_read_timeout = default_timeout_ms;
        ctx->usb_write_timeout = default_timeout_ms;
        open_.insert(index);
        opened = std::make_unique<libftdi_device>(*this, index, std::move(ctx));
        return FT_OK;
    }

    void release(DWORD index) {
        std::lock_guard lock(mutex_);
        open_.erase(index);
    }

private:
    std::mutex mutex_;
    std::set<DWORD> open_;
};

libftdi_device::~libftdi_device() {
    close();
    owner_.release(index_);
}

} // namespace

backend& libftdi_backend() {
    static libftdi_backend_t instance;
    return instance;
}

} // namespace QTX::usb::d2xx
