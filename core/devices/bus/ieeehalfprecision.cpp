/*
 * Converts between half-precision bit patterns and floats or doubles. Encoding has a single path,
 * double_to_halfp, which splits the double into sign, exponent and mantissa and lets round_shift
 * do the one rounding; decoding uses the table look-up of the header. The array functions check
 * their pointers and then loop over these two, keeping no state.
 */
#include "devices/bus/ieeehalfprecision.hpp"

#include <bit>

namespace {

constexpr std::uint32_t half_sign = 0x8000;
constexpr int half_mantissa_bits = 10;
constexpr std::uint32_t half_mantissa_mask = 0x3FF;
constexpr std::uint16_t half_infinity = 0x7C00;
constexpr std::uint16_t half_quiet_bit = 0x200;
constexpr int half_bias = 15;
constexpr int double_bias = 1023;
constexpr int double_mantissa_bits = 52;
constexpr std::uint64_t double_mantissa_mask = (std::uint64_t{1} << double_mantissa_bits) - 1;
// Mantissa bits a double has beyond a half's.
constexpr int dropped_mantissa_bits = double_mantissa_bits - half_mantissa_bits;

// Drops the low `shift` bits of a value, rounding to nearest with ties to even.
std::uint64_t round_shift(std::uint64_t value, int shift) {
    // The values passed in are below 2^53, so such a shift leaves less than half a unit. It also
    // has to be caught because shifting 64 bits by 64 or more is undefined.
    if (shift >= 64) {
        return 0;
    }
    const std::uint64_t kept = value >> shift;
    const std::uint64_t rest = value & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    // With a shift of 2, 6 (1.5 units) is a tie on an odd 1 and becomes 2, while 10 (2.5 units) is
    // a tie on an even 2 and stays 2.
    return (rest > half || (rest == half && (kept & 1) != 0)) ? kept + 1 : kept;
}

} // namespace

std::uint16_t double_to_halfp(double value) noexcept {
    const auto bits = std::bit_cast<std::uint64_t>(value);
    const auto sign = static_cast<std::uint16_t>((bits >> 48) & half_sign);
    const int exponent = static_cast<int>((bits >> double_mantissa_bits) & 0x7FF);
    const std::uint64_t mantissa = bits & double_mantissa_mask;
    if (exponent == 0x7FF) {
        if (mantissa == 0) {
            return sign | half_infinity;
        }
        const auto payload =
            static_cast<std::uint16_t>(mantissa >> dropped_mantissa_bits) & half_mantissa_mask;
        // The quiet bit is forced because the upper ten mantissa bits may all be zero, which would
        // turn the NaN into an infinity.
        return sign | half_infinity | half_quiet_bit | payload;
    }
    const int e = exponent - double_bias;
    // From 65536 up the exponent no longer fits. Smaller overflows come from rounding: 65520 is a
    // tie above 65504 (0x7BFF) and carries to 0x7C00, infinity.
    if (e >= half_bias + 1) {
        return sign | half_infinity;
    }
    if (e >= 1 - half_bias) {
        // Normal: a rounding carry may run into the exponent and up to infinity, as it should.
        const std::uint64_t joined =
            (static_cast<std::uint64_t>(e + half_bias) << double_mantissa_bits) | mantissa;
        return sign | static_cast<std::uint16_t>(round_shift(joined, dropped_mantissa_bits));
    }
    // Zeros end here too and keep their sign: -0.0 gives 0x8000.
    if (exponent == 0) {
        return sign; // double subnormals are far below the half range
    }
    // Half subnormal: units of 2^-24.
    const std::uint64_t full = mantissa | (std::uint64_t{1} << double_mantissa_bits);
    // The value is full * 2^(e - 52), hence the shift: 2^-24 shifts 2^52 by 52 and gives 1. A
    // carry to 0x400 is the smallest normal half.
    return sign | static_cast<std::uint16_t>(round_shift(full, 28 - e));
}

int halfp2singles(float* target, const std::uint16_t* source, std::size_t count) {
    if (count > 0 && (target == nullptr || source == nullptr)) {
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        target[i] = halfp_to_single(source[i]);
    }
    return 0;
}

int singles2halfp(std::uint16_t* target, const float* source, std::size_t count) {
    if (count > 0 && (target == nullptr || source == nullptr)) {
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        target[i] = double_to_halfp(static_cast<double>(source[i]));
    }
    return 0;
}

int halfp2doubles(double* target, const std::uint16_t* source, std::size_t count) {
    if (count > 0 && (target == nullptr || source == nullptr)) {
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        target[i] = static_cast<double>(halfp_to_single(source[i]));
    }
    return 0;
}

int doubles2halfp(std::uint16_t* target, const double* source, std::size_t count) {
    if (count > 0 && (target == nullptr || source == nullptr)) {
        return -1;
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Going through float would round twice: 1 + 2^-11 + 2^-40 would become a tie and fall to
        // 1, where the direct way gives 0x3C01.
        target[i] = double_to_halfp(source[i]);
    }
    return 0;
}
