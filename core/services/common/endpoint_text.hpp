#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <string>

namespace QTX::veltra {

// A peer's address and port as log lines name it ("127.0.0.1:40000", "[::1]:40000").
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

} // namespace QTX::veltra
