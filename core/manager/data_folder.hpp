#pragma once

#include <functional>
#include <string>

namespace QTX::veltra {

// Reads an environment variable: false when it is not set, else its value (which may be empty).
using environment_reader = std::function<bool(const std::string& name, std::string& value)>;

// The data folder a manager settles on: the given path when not empty; else VELTRA_DATA as it
// stands (set but empty gives "data"); else the first existing entry among VELTRA_HOME/Veltra,
// HOME/Documents/Veltra and HOME/Veltra; else "data".
std::string settle_data_folder(const std::string& given, const environment_reader& read);

} // namespace QTX::veltra
