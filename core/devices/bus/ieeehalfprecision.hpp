#pragma once

// IEEE 754 binary16 (half-precision) conversion of whole arrays. Encoding rounds to nearest,
// ties to even; values beyond the half range become infinities, NaNs stay NaNs. Each returns 0,
// or -1 when a pointer is null and the count is not 0.

#include <bit>
#include <cstddef>
#include <cstdint>

int halfp2singles(float* target, const std::uint16_t* source, std::size_t count);
int singles2halfp(std::uint16_t* target, const float* source, std::size_t count);
int halfp2doubles(double* target, const std::uint16_t* source, std::size_t count);
int doubles2halfp(std::uint16_t* target, const double* source, std::size_t count);

namespace halfp_detail {

// Decoding is on the per-frame path, so it is two small table look-ups (8.5 KiB, built at
// compile time): the mantissa table holds the single-precision pattern of every half mantissa
// (subnormals normalised), the exponent table the rebiased exponent and sign of every top six
// bits, and the offset table picks the subnormal or the normal half of the mantissa table.
struct decode_tables {
    std::uint32_t mantissa[2048];
    std::uint32_t exponent[64];
    std::uint16_t offset[64];
};

constexpr decode_tables make_decode_tables() {
    decode_tables t{};
    t.mantissa[0] = 0;
    for (std::uint32_t i = 1; i < 1024; ++i) {
        std::uint32_t m = i << 13;
        std::uint32_t e = 0;
        while ((m & 0x00800000u) == 0) {
            e -= 0x00800000u;
            m <<= 1;
        }
        m &= ~0x00800000u;
        e += 0x38800000u;
        t.mantissa[i] = m | e;
    }
    for (std::uint32_t i = 1024; i < 2048; ++i) {
        t.mantissa[i] = 0x38000000u + ((i - 1024) << 13);
    }
    for (std::uint32_t i = 0; i < 32; ++i) {
        const std::uint32_t e = i == 31 ? 0x47800000u : i << 23;
        t.exponent[i] = e;
        t.exponent[i + 32] = 0x80000000u + e;
        t.offset[i] = i == 0 ? 0 : 1024;
        t.offset[i + 32] = i == 0 ? 0 : 1024;
    }
    return t;
}

inline constexpr decode_tables half_tables = make_decode_tables();

} // namespace halfp_detail

// One value; the array forms are loops over these.
inline float halfp_to_single(std::uint16_t h) noexcept {
    using halfp_detail::half_tables;
    const unsigned top = h >> 10; // sign and exponent
    const std::uint32_t bits =
        half_tables.mantissa[half_tables.offset[top] + (h & 0x3FFu)] + half_tables.exponent[top];
    return std::bit_cast<float>(bits);
}

std::uint16_t double_to_halfp(double value) noexcept;
