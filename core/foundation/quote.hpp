#pragma once

#include "foundation/path_time_text.hpp"

#include <filesystem>
#include <ostream>
#include <type_traits>

namespace QTX::veltra {

// Shows a text, id or path between double quotes in a log message, as it stands: no escaping.
// Holds a reference; build it in the statement that prints it.
template <typename T> class basic_quote {
public:
    explicit basic_quote(const T& v) : value(v) {}
    const T& value;
};

template <typename T> std::ostream& operator<<(std::ostream& stream, const basic_quote<T>& quoted) {
    stream << '"';
    if constexpr (std::is_same_v<T, std::filesystem::path>) {
        stream << to_string(quoted.value);
    } else {
        stream << quoted.value;
    }
    return stream << '"';
}

} // namespace QTX::veltra
