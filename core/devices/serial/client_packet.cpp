#include "devices/serial/client_packet.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace QTX::usb::utility {

namespace {

constexpr std::size_t packet_12bit_short = 14;
constexpr std::size_t packet_12bit = 15;
constexpr std::size_t packet_words_short = 18;
constexpr std::size_t packet_long = 20;

constexpr std::size_t values_9 = 9;
constexpr std::size_t values_10 = 10;
constexpr std::size_t values_13 = 13;
constexpr std::size_t max_values = values_13;

// Full scale of a 12-bit reading; axes mounted the other way round count down from it.
constexpr int full_12bit = 4095;
// Offsets of the mounting of the 12-bit gyroscopes and magnetometers.
constexpr int gyroscope_offset_3 = 372;
constexpr int gyroscope_flip_3 = 3722;
constexpr int magnetometer_flip_6 = 3575;
constexpr int offset_6 = 520;
// Accelerometer zero of the 16-bit types 7 to 9.
constexpr int accelerometer_zero_16bit = 13200;
// A 16-bit magnetometer word with this value is a skipped reading.
constexpr int magnetometer_gap = -4096;

// The 12-bit temperature reading in 1/8 degree from -50 to 280 degrees spans the codes 0..4095.
constexpr double temperature_step = 0.125;
constexpr double temperature_zero = 50.0;
constexpr double temperature_scale = 12.409090909090908;
constexpr int temperature_bits = 12;

using raw_values = std::array<int, max_values>;

int byte_at(const std::vector<char>& packet, std::size_t i) {
    return static_cast<unsigned char>(packet[i]);
}

// The nine packed 12-bit readings c0..c8 of types 0 to 6.
std::array<int, 9> unpack_12bit(const std::vector<char>& p) {
    std::array<int, 9> c{};
    for (std::size_t k = 0; k < 4; ++k) {
        const int b0 = byte_at(p, 3 * k);
        const int b1 = byte_at(p, 3 * k + 1);
        const int b2 = byte_at(p, 3 * k + 2);
        c[2 * k] = b0 + 256 * (b1 >> 4);
        c[2 * k + 1] = 256 * (b2 & 0x0F) + 16 * (b1 & 0x0F) + (b2 >> 4);
    }
    c[8] = byte_at(p, 12) + 256 * (byte_at(p, 13) >> 4);
    return c;
}

int temperature_12bit_raw(const std::vector<char>& p) {
    return 256 * (byte_at(p, 13) & 0x0F) + byte_at(p, 14);
}

int temperature_code(const std::vector<char>& p) {
    int s = temperature_12bit_raw(p);
    if (s >= (1 << (temperature_bits - 1))) {
        s -= 1 << temperature_bits;
    }
    const double code = (s * temperature_step + temperature_zero) * temperature_scale + 0.5;
    if (code > full_12bit) {
        return full_12bit;
    }
    if (code < 0) {
        return 0;
    }
    return static_cast<int>(code);
}

int word_at(const std::vector<char>& p, std::size_t i) {
    const auto low = static_cast<std::uint16_t>(byte_at(p, 2 * i));
    const auto high = static_cast<std::uint16_t>(byte_at(p, 2 * i + 1));
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

// Negation that keeps -32768 in range instead of wrapping it onto itself.
int negate_saturated(int word) {
    return word == INT16_MIN ? INT16_MAX : -word;
}

void decode_12bit(const std::vector<char>& p, unsigned long type, raw_values& v) {
    const auto c = unpack_12bit(p);
    const int f = full_12bit;
    const int g = gyroscope_offset_3;
    const int h = gyroscope_flip_3;
    const int m = magnetometer_flip_6;
    const int o = offset_6;
    // Types 0 and 1 send no temperature (and their packet ends before its bytes).
    const int t = type <= 1 ? 0 : type == 2 ? temperature_12bit_raw(p) : temperature_code(p);
    // Rows: accelerometer x y z, magnetometer x y z; gyroscope x y z, temperature.
    // clang-format off
    switch (type) {
    case 0:
    case 1:
        v = {c[0],     f - c[2], c[1],     c[6],     f - c[7], f - c[8],
             f - c[3], f - c[4], c[5]};
        return;
    case 2:
        v = {f - c[1], c[0],     c[2],     c[8],     c[7],     f - c[6],
             f - c[3], f - c[5], c[4],     t};
        return;
    case 3:
        v = {f - c[0], f - c[1], f - c[2], c[7],     c[6],     c[8],
             c[3] + g, h - c[5], c[4] + g, t};
        return;
    case 4:
        v = {f - c[0], f - c[2], f - c[1], f - c[6], f - c[8], f - c[7],
             c[3] + g, h - c[5], c[4] + g, t};
        return;
    case 5:
        v = {f - c[0], f - c[1], f - c[2], c[7],     c[6],     c[8],
             c[3] + g, c[5] + g, c[4] + g, t};
        return;
    default:
        v = {f - c[0], f - c[1], f - c[2], m - c[7], m - c[6], c[8] + o,
             m - c[3], m - c[5], c[4] + o, t};
        // clang-format on
        if (p.size() == packet_long) {
            v[10] = byte_at(p, 15) + 256 * (byte_at(p, 16) >> 4);
            v[11] = byte_at(p, 18) + 256 * (byte_at(p, 19) >> 4);
            v[12] = 256 * (byte_at(p, 17) & 0x0F) + 16 * (byte_at(p, 16) & 0x0F) +
                    (byte_at(p, 17) >> 4);
        }
        return;
    }
}

// The magnetometer word for value slot `slot`, or the previous sample's value there when the
// device skipped the reading; negate applies only to a fresh reading.
int magnetometer(int word, bool negate, std::size_t slot, const std::vector<short>& previous,
                 bool fill_gaps) {
    if (fill_gaps && word == magnetometer_gap) {
        return previous[slot];
    }
    return negate ? -word : word;
}

void decode_words(const std::vector<char>& p, unsigned long type,
                  const std::vector<short>& previous, raw_values& v) {
    std::array<int, 10> w{};
    for (std::size_t i = 0; i < p.size() / 2 && i < w.size(); ++i) {
        w[i] = word_at(p, i);
    }
    const int a = accelerometer_zero_16bit;
    const bool fill_gaps = (type == 7 || type == 9) && previous.size() == values_10;
    switch (type) {
    case 7:
    case 8:
    case 9: {
        // Type 9 leaves out the word that types 7 and 8 send as W3, so the words after it come
        // one place earlier and the last value is 0.
        const std::size_t s = type == 9 ? 1 : 0;
        v = {w[0] - a,
             a - w[2],
             w[1] - a,
             magnetometer(w[8 - s], false, 3, previous, fill_gaps),
             magnetometer(w[9 - s], false, 4, previous, fill_gaps),
             magnetometer(w[7 - s], true, 5, previous, fill_gaps),
             negate_saturated(w[5 - s]),
             negate_saturated(w[6 - s]),
             w[4 - s],
             type == 9 ? 0 : w[3]};
        return;
    }
    case 10:
        v = {w[0], w[1], w[2], w[3], w[4], w[5], w[6], w[7], w[8], w[9]};
        return;
    default:
        v = {-w[0], -w[2], -w[1], w[7], w[9], w[8], -w[4], -w[6], -w[5], 0};
        return;
    }
}

// The number of values a packet of this size from this device type decodes to; 0 when the
// device type never sends such a packet.
std::size_t value_count(std::size_t size, unsigned long type) {
    switch (size) {
    case packet_12bit_short:
        return type <= 1 ? values_9 : 0;
    case packet_12bit:
        return type >= 2 && type <= 6 ? values_10 : 0;
    case packet_words_short:
        return type == 9 ? values_10 : 0;
    case packet_long:
        if (type == 6) {
            return values_13;
        }
        return type == 7 || type == 8 || type == 10 || type == 16 ? values_10 : 0;
    default:
        return 0;
    }
}

} // namespace

bool unpack_sample(const std::vector<char>& packet, const std::vector<short>& previous,
                   std::vector<short>& values, unsigned long device_type) {
    const std::size_t count = value_count(packet.size(), device_type);
    if (count == 0) {
        return false;
    }
    raw_values raw{};
    if (device_type <= 6) {
        decode_12bit(packet, device_type, raw);
    } else {
        decode_words(packet, device_type, previous, raw);
    }
    values.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Values wrap to 16 bits as the device's own arithmetic does.
        values[i] = static_cast<short>(raw[i]);
    }
    return true;
}

} // namespace QTX::usb::utility
