#pragma once

#include "manager/sdk/lua_console.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

namespace QTX::veltra {

// Reads the reply of a chunk that prints "<number> <message>": true when the exchange succeeded
// and the number is above 0. A reply that parses gives its message; one that does not leaves the
// message alone. The reply's text is trimmed in place.
bool NodeParseBoolString(std::pair<Veltra::SDK::LuaConsole::ResultCode, std::string>& reply,
                         std::string& message);

// The text as a Lua string literal in double quotes that reads back as exactly these bytes.
std::string lua_quoted(const std::string& text);

// The open-file call against the console service at 127.0.0.1 and the port: asks the service for
// its data folder, copies the file there ("default/monitor.tmp") unless it lies inside already,
// and has the service open it. 0 when the service reported success, else -1; what went wrong goes
// to `messages` when verbose.
int run_open_file(const char* filename, bool verbose, std::uint32_t port, std::ostream& messages);

} // namespace QTX::veltra
