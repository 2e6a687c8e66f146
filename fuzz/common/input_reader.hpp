#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace fuzz {

// Takes a fuzz input apart front to back. Past the end every read gives zero or an empty text,
// so a target never has to check lengths before it reads.
class input_reader {
public:
    input_reader(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    bool empty() const { return bytes_.empty(); }

    std::uint8_t byte() {
        if (bytes_.empty()) {
            return 0;
        }
        const std::uint8_t b = bytes_.front();
        bytes_ = bytes_.subspan(1);
        return b;
    }

    std::uint16_t u16() {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }

    // Up to the next NUL (which is dropped) or the end.
    std::string text() {
        std::size_t n = 0;
        while (n < bytes_.size() && bytes_[n] != 0) {
            ++n;
        }
        std::string out(reinterpret_cast<const char*>(bytes_.data()), n);
        bytes_ = bytes_.subspan(n < bytes_.size() ? n + 1 : n);
        return out;
    }

    std::span<const std::uint8_t> rest() {
        const auto out = bytes_;
        bytes_ = {};
        return out;
    }

private:
    std::span<const std::uint8_t> bytes_;
};

inline std::string as_text(const std::uint8_t* data, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

} // namespace fuzz
