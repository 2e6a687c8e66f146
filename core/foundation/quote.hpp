#pragma once

#include "foundation/path_time_text.hpp"

#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>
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

// The same between quotes as a text of its own, for a cause handed on before it is logged.
inline std::string quote_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
}

} // namespace QTX::veltra
