/*
 * Matches the identification text one byte at a time, so the text may arrive split over several
 * reads. Bytes extend the head, then the body or the tail, and a mismatch in head or tail starts
 * the match over.
 */
#include "devices/serial/serial_identification.hpp"

#include "devices/serial/serial.hpp"

namespace QTX::usb {

void identification_scanner::restart_with(char byte) {
    head_.clear();
    body_.clear();
    tail_.clear();
    if (byte == ConnectResponseHead[0]) {
        head_.push_back(byte);
    }
}

identification_scanner::state identification_scanner::feed(char byte) {
    if (state_ != state::pending) {
        return state_;
    }
    if (head_.size() < ConnectResponseHead.size()) {
        if (byte == ConnectResponseHead[head_.size()]) {
            head_.push_back(byte);
        } else {
            restart_with(byte);
        }
        return state_;
    }
    if (byte == ConnectResponseTail[tail_.size()]) {
        tail_.push_back(byte);
    } else if (tail_.empty()) {
        body_.push_back(byte);
    } else {
        // A "\r" without "\n" drops everything gathered, but the byte itself may open a new head:
        // "QTXab\rQTXc\r\n" yields "QTXc\r\n".
        restart_with(byte);
        return state_;
    }
    if (tail_.size() == ConnectResponseTail.size()) {
        if (body_.empty()) {
            state_ = state::failed;
        } else {
            text_ = head_ + body_ + tail_;
            state_ = state::complete;
        }
    }
    return state_;
}

} // namespace QTX::usb
