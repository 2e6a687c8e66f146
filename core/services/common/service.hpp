#pragma once

#include <array>
#include <string>
#include <string_view>

namespace QTX::veltra::Service {

// The kinds of service that greet a client with a description; the value indexes Name.
enum Type : int {
    unknown = 0,
    configurable = 1,
    console = 2,
    http = 3,
    preview = 4,
    raw = 5,
    sensor = 6,
};

inline constexpr std::array<std::string_view, 7> Name{"",        "configurable", "console", "http",
                                                      "preview", "raw",          "sensor"};

namespace description {

// The one-element XML document a framed service sends first: the system version and the
// service's name, or an error element for an unknown type. Empty when it cannot be written.
std::string type_to_xml(Type type);

// The type a description names; unknown for anything else (not XML, another element, a name
// that differs in any byte).
Type xml_to_type(const std::string& text);

} // namespace description

} // namespace QTX::veltra::Service
