#include "foundation/base64.hpp"

#include <boost/beast/core/detail/base64.hpp>

namespace QTX::utility {

std::string base64::encode(const std::string& data) {
    namespace b64 = boost::beast::detail::base64;
    std::string text(b64::encoded_size(data.size()), '\0');
    text.resize(b64::encode(text.data(), data.data(), data.size()));
    return text;
}

} // namespace QTX::utility
