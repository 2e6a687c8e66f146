# Every third-party library the tree links, found once and exposed as a target.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)
find_package(Boost 1.81.0 REQUIRED CONFIG)
find_package(ZLIB REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBFTDI1 REQUIRED IMPORTED_TARGET libftdi1)

# The date library is header-only here (date/date.h).
find_path(DATE_INCLUDE_DIR date/date.h REQUIRED)
add_library(veltra_date INTERFACE)
target_include_directories(veltra_date SYSTEM INTERFACE ${DATE_INCLUDE_DIR})

if(VELTRA_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(VELTRA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Libraries of the layers above the devices. Debian ships no CMake packages for most of them.
find_package(OpenSSL 3 REQUIRED)
pkg_check_modules(LUA54 REQUIRED IMPORTED_TARGET lua5.4)
pkg_check_modules(DNSSD REQUIRED IMPORTED_TARGET avahi-compat-libdns_sd)
pkg_check_modules(JSONPARSER REQUIRED IMPORTED_TARGET json-parser)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
find_path(MBEDTLS_INCLUDE_DIR mbedtls/sha256.h REQUIRED)
add_library(veltra_mbedcrypto INTERFACE)
target_link_libraries(veltra_mbedcrypto INTERFACE ${MBEDCRYPTO_LIBRARY})
target_include_directories(veltra_mbedcrypto SYSTEM INTERFACE ${MBEDTLS_INCLUDE_DIR})
