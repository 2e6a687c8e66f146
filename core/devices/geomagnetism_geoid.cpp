// Links the EGM96 geoid grid (little-endian float32, see tools/geomagnetic/generate.py) into the
// read-only data without a multi-megabyte source file.
#include "devices/geomagnetism_geoid_digest.hpp"
#include "devices/geomagnetism_tables.hpp"

#include <bit>

static_assert(std::endian::native == std::endian::little,
              "the geoid blob holds little-endian floats");

// The digest ties this source's text to the blob's content.
static_assert(sizeof(VELTRA_GEOID_DIGEST) == 65, "a SHA-256 in hexadecimal");

#ifndef VELTRA_GEOID_BLOB
#error "VELTRA_GEOID_BLOB must name the geoid grid blob"
#endif

__asm__(".section .rodata\n"
        ".balign 16\n"
        ".globl veltra_geoid_height_buffer\n"
        ".hidden veltra_geoid_height_buffer\n"
        ".type veltra_geoid_height_buffer, @object\n"
        "veltra_geoid_height_buffer:\n"
        ".incbin \"" VELTRA_GEOID_BLOB "\"\n"
        ".size veltra_geoid_height_buffer, . - veltra_geoid_height_buffer\n"
        ".previous\n");
