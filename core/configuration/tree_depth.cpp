#include "configuration/tree_depth.hpp"

#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"

namespace QTX::veltra {

void log_too_deep(const std::string& id) {
    log::log_line(log::log_entry::error, "configuration tree too deep, ", basic_quote(id));
}

} // namespace QTX::veltra
