/*
 * Picks the pause after a failed accept: the errno names below mean shortages only in the system
 * category, so other categories get zero.
 */
#include "net/wire/accept_retry.hpp"

#include <cerrno>

namespace QTX::io {

std::chrono::milliseconds accept_retry_delay(const boost::system::error_code& error) {
    if (error.category() != boost::system::system_category()) {
        return std::chrono::milliseconds{0};
    }
    switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return kAcceptPause;
    default:
        return std::chrono::milliseconds{0};
    }
}

} // namespace QTX::io
