#pragma once

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <memory>
#include <string>

namespace QTX::utility {

// A version-4 UUID. Only a valid value (not nil, version nibble 4) has a text or raw form; the
// canonical text is 36 lower-case characters in the groups 8-4-4-4-12. Not locked: copies share
// one random generator, so callers on several threads use one object under their own lock.
class uuid {
public:
    uuid() = default;

    bool is_valid() const;

    // The 16 bytes in text order; false (nothing written) for an invalid value.
    bool to_buffer(char* destination) const;
    // The canonical text; false (out unchanged) for an invalid value.
    bool to_string(std::string& out) const;

    // Takes the 16 bytes at source; true when they form a valid value.
    bool from_buffer(const char* source);
    // A fresh random version-4 value from the operating system's random source; false (nil
    // value) when that source fails.
    bool from_random();
    // Reads 32 hex digits in either case, optionally hyphenated 8-4-4-4-12 and optionally in
    // braces. Malformed text gives false and leaves the value unchanged; a well-formed text of
    // another version is stored but gives false.
    bool from_string(const std::string& text);

    // Replaces a readable UUID text by its canonical form; false (text unchanged) otherwise.
    static bool validate(std::string& text);

private:
    std::shared_ptr<boost::uuids::random_generator> generator_;
    boost::uuids::uuid value_{};
};

} // namespace QTX::utility
