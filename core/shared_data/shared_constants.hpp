#pragma once

#include "foundation/default.hpp"
#include "foundation/public.hpp"

#include <array>
#include <string_view>

// Names every part of the system shares, defined once here so that every unit sees the same.

namespace QTX::veltra::Service {
// Indexed by the service type (1 configurable ... 6 sensor).
inline constexpr std::array<std::string_view, 7> Name{"",        "configurable", "console", "http",
                                                      "preview", "raw",          "sensor"};
} // namespace QTX::veltra::Service

namespace QTX::veltra::Default {
// Where the network services listen when a setting keeps them local.
inline constexpr std::string_view HostName = "127.0.0.1";
// The XML declaration of remote-bus requests.
inline constexpr std::string_view XMLPreamble = "<?xml version=\"1.0\"?>";
static_assert(XMLPreamble.starts_with(XMLMagic));
// DNS-SD service type and name of the data service.
inline constexpr std::string_view DataServiceType = "_kavrelmocap._tcp";
inline constexpr std::string_view DataServiceName = "KavrelMocap Data Service";
// Indexed by the hub's plug-in kind; the last entry is empty.
inline constexpr std::array<std::string_view, 5> PluginTypeName{"unknown", "exporter", "source",
                                                                "tracker", ""};
} // namespace QTX::veltra::Default

namespace QTX::veltra::Environment::Var {
inline constexpr std::string_view DataPath = "VELTRA_DATA";
inline constexpr std::string_view HomePath = "VELTRA_HOME";
inline constexpr std::string_view EnableRemoteBus = "VELTRA_ENABLE_REMOTE_BUS";
inline constexpr std::string_view ProductName = "VELTRA_PRODUCT_NAME";
} // namespace QTX::veltra::Environment::Var
