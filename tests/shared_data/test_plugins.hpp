#pragma once

// The folder of the plug-in libraries that tests/plugins builds for the hub's tests.

#include <filesystem>

namespace hub_test {

inline const std::filesystem::path kBuilt = VELTRA_TEST_PLUGIN_DIR;

} // namespace hub_test
