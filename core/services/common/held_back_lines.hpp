#pragma once

#include "foundation/log_limited.hpp"
#include "foundation/repeat_limiter.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string_view>

namespace QTX::veltra {

// The limited lines of a service and its sessions, on the service's loop: a line held back is
// counted in the line that passes next, and when none follows (a burst of connections shorter
// than the interval) a timer writes the count once the interval is over, so a flood never shows
// in the log as the one line that passed. Held in a shared_ptr; the timer holds it weakly.
class held_back_lines : public std::enable_shared_from_this<held_back_lines> {
public:
    explicit held_back_lines(boost::asio::any_io_executor executor) : timer_(std::move(executor)) {}

    template <typename... Parts>
    void line(log::log_entry::severity level, std::string_view kind, std::string_view subject,
              const Parts&... parts) {
        log::log_limited(limit_, level, kind, subject, parts...);
        watch();
    }
    // Writes what is still held back and stops the timer: the service stops.
    void flush();

private:
    void watch();

    log::repeat_limiter limit_;
    boost::asio::steady_timer timer_;
    bool armed_ = false;
};

} // namespace QTX::veltra
