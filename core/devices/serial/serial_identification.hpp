#pragma once

// Picks the device's identification text ("QTX", a body, "\r\n") out of a byte stream that may
// carry noise and the tail of a stream before it.

#include <string>

namespace QTX::usb {

class identification_scanner {
public:
    enum class state { pending, complete, failed };

    // Takes the next byte of the line. After complete or failed the scanner takes no more.
    state feed(char byte);

    state current() const { return state_; }
    // Head, body and tail joined; set once complete.
    const std::string& text() const { return text_; }

private:
    void restart_with(char byte);

    std::string head_;
    std::string body_;
    std::string tail_;
    std::string text_;
    state state_ = state::pending;
};

} // namespace QTX::usb
