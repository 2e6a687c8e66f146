#pragma once

// IEEE 754 binary16 (half-precision) conversion of whole arrays. Encoding rounds to nearest,
// ties to even; values beyond the half range become infinities, NaNs stay NaNs. Each returns 0,
// or -1 when a pointer is null and the count is not 0.

#include <cstddef>
#include <cstdint>

int halfp2singles(float* target, const std::uint16_t* source, std::size_t count);
int singles2halfp(std::uint16_t* target, const float* source, std::size_t count);
int halfp2doubles(double* target, const std::uint16_t* source, std::size_t count);
int doubles2halfp(std::uint16_t* target, const double* source, std::size_t count);

// One value; the array forms are loops over these.
float halfp_to_single(std::uint16_t h) noexcept;
std::uint16_t double_to_halfp(double value) noexcept;
