#pragma once

#include "foundation/log.hpp"
#include "foundation/log_entry.hpp"
#include "foundation/public.hpp"
#include "foundation/quote.hpp"

#include <string>

namespace QTX::veltra::sources {

// Writes one line with code 0 to the system log.
template <typename... Parts> void log_line(log::log_entry::severity level, const Parts&... parts) {
    log::log_entry entry(level, 0);
    (entry.message << ... << parts);
    log::log::system_log().write(entry);
}

template <typename... Parts> void log_error(const Parts&... parts) {
    log_line(log::log_entry::error, parts...);
}

// "<text>Node id, "<id>"<tail>": how source messages name a node.
template <typename... Tail>
void log_node_error(const char* text, const std::string& id, const Tail&... tail) {
    log_error(text, Public::Name, " id, ", basic_quote<std::string>(id), tail...);
}

} // namespace QTX::veltra::sources
