#include "devices/bus/ftd2xx_backend.hpp"

namespace QTX::usb::d2xx {

namespace {

// No bridges: an empty list, and nothing to open.
class none_backend_t final : public backend {
public:
    FT_STATUS count(DWORD* n) override {
        *n = 0;
        return FT_OK;
    }
    FT_STATUS describe(DWORD, DWORD, char* text) override {
        text[0] = '\0';
        return FT_DEVICE_NOT_FOUND;
    }
    FT_STATUS open(DWORD, std::unique_ptr<device>&) override { return FT_DEVICE_NOT_FOUND; }
};

} // namespace

backend& none_backend() {
    static none_backend_t instance;
    return instance;
}

} // namespace QTX::usb::d2xx
