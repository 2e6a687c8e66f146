#include "foundation/base64.hpp"

#include <mbedtls/base64.h>

namespace QTX::utility {

std::string base64::encode(const std::string& data) {
    if (data.empty()) {
        return {};
    }
    const auto* source = reinterpret_cast<const unsigned char*>(data.data());
    // Asked with no room, the encoder tells the size it needs, its closing NUL included.
    std::size_t needed = 0;
    mbedtls_base64_encode(nullptr, 0, &needed, source, data.size());
    std::string text(needed, '\0');
    std::size_t written = 0;
    if (mbedtls_base64_encode(reinterpret_cast<unsigned char*>(text.data()), text.size(), &written,
                              source, data.size()) != 0) {
        return {};
    }
    text.resize(written);
    return text;
}

} // namespace QTX::utility
