// Links the EGM96 geoid grid (little-endian int16 centimetres, see tools/geomagnetic/generate.py)
// into the read-only data without a multi-megabyte source file, and turns it into the metres the
// model reads.
#include "devices/geomagnetic/geomagnetism_geoid_digest.hpp"
#include "devices/geomagnetic/geomagnetism_tables.hpp"

#include <bit>
#include <cstdint>
#include <memory>

static_assert(std::endian::native == std::endian::little,
              "the geoid blob holds little-endian integers");

// The digest ties this source's text to the blob's content.
static_assert(sizeof(VELTRA_GEOID_DIGEST) == 65, "a SHA-256 in hexadecimal");

#ifndef VELTRA_GEOID_BLOB
#error "VELTRA_GEOID_BLOB must name the geoid grid blob"
#endif

__asm__(".section .rodata\n"
        ".balign 16\n"
        ".globl veltra_geoid_centimetres\n"
        ".hidden veltra_geoid_centimetres\n"
        ".type veltra_geoid_centimetres, @object\n"
        "veltra_geoid_centimetres:\n"
        ".incbin \"" VELTRA_GEOID_BLOB "\"\n"
        ".size veltra_geoid_centimetres, . - veltra_geoid_centimetres\n"
        ".previous\n");

// The blob's symbol is named by the assembly above, so it is declared unmangled.
extern "C" const std::int16_t veltra_geoid_centimetres[QTX::geomagnetic::detail::kGeoidValues];

namespace QTX::geomagnetic::detail {

namespace {

constexpr double kCentimetresPerMetre = 100;

} // namespace

const float* GeoidHeightBuffer() {
    // Centimetres over 100 in double, rounded once to float: the single-precision metres of the
    // published grid, bit for bit.
    static const std::unique_ptr<float[]> heights = [] {
        auto metres = std::make_unique<float[]>(kGeoidValues);
        for (std::size_t i = 0; i < kGeoidValues; ++i) {
            metres[i] = static_cast<float>(veltra_geoid_centimetres[i] / kCentimetresPerMetre);
        }
        return metres;
    }();
    return heights.get();
}

} // namespace QTX::geomagnetic::detail
