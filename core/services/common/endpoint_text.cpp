/*
 * Formats an endpoint through its stream operator, which puts IPv6 addresses in brackets.
 */
#include "services/common/endpoint_text.hpp"

#include <sstream>

namespace QTX::veltra {

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

} // namespace QTX::veltra
