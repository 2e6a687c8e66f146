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
  include(GoogleTest)
endif()
if(VELTRA_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
