#pragma once

#include <boost/system/error_code.hpp>
#include <chrono>

namespace QTX::io {

// How long an accept loop waits after a failed accept before it accepts again. Out of
// descriptors or memory, every accept fails the same way until a connection closes, so
// accepting again at once would only spin; any other failure concerns the one connection.
inline constexpr std::chrono::milliseconds kAcceptPause{250};

// kAcceptPause for a shortage of descriptors or memory, zero for anything else.
std::chrono::milliseconds accept_retry_delay(const boost::system::error_code& error);

} // namespace QTX::io
