/*
 * Keeps a Boost UUID that is filled from raw bytes, random data or text and given out again as
 * bytes or text. Filling may store a value that fails is_valid, so both ways out repeat that test
 * before they write.
 */
#include "foundation/uuid.hpp"

#include <algorithm>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cstring>
#include <stdexcept>

namespace QTX::utility {

bool uuid::is_valid() const {
    // The upper half of byte 6 is the version: 0x4A passes, 0x1A does not.
    return !value_.is_nil() && (value_.data[6] >> 4) == 4;
}

bool uuid::to_buffer(char* destination) const {
    if (!is_valid()) {
        return false;
    }
    std::memcpy(destination, value_.data, sizeof value_.data);
    return true;
}

bool uuid::to_string(std::string& out) const {
    if (!is_valid()) {
        return false;
    }
    out = boost::uuids::to_string(value_);
    return true;
}

bool uuid::from_buffer(const char* source) {
    // Stored before it is checked, so bad bytes still replace the earlier value.
    std::memcpy(value_.data, source, sizeof value_.data);
    return is_valid();
}

bool uuid::from_random() {
    value_ = boost::uuids::uuid{};
    try {
        if (!generator_) {
            // Made on first use; only copies taken afterwards share it.
            generator_ = std::make_shared<boost::uuids::random_generator>();
        }
        value_ = (*generator_)();
    } catch (const std::runtime_error&) {
        // The random source failed (Boost's entropy error); there is no value to give.
        return false;
    }
    return is_valid();
}

bool uuid::from_string(const std::string& text) {
    if (text.empty()) {
        return false;
    }
    try {
        // A throw comes before the assignment, which keeps the old value.
        value_ = boost::uuids::string_generator()(text);
    } catch (const std::runtime_error&) {
        return false;
    }
    return is_valid();
}

bool uuid::validate(std::string& text) {
    uuid parsed;
    if (!parsed.from_string(text)) {
        return false;
    }
    return parsed.to_string(text);
}

} // namespace QTX::utility
