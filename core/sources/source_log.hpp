#pragma once

#include "foundation/log_line.hpp"
#include "foundation/public.hpp"
#include "foundation/quote.hpp"

#include <string>

namespace QTX::veltra::sources {

// "<text>Node id, "<id>"<tail>": how source messages name a node.
template <typename... Tail>
void log_node_error(const char* text, const std::string& id, const Tail&... tail) {
    log::log_error(text, Public::Name, " id, ", basic_quote<std::string>(id), tail...);
}

} // namespace QTX::veltra::sources
