/*
 * Applies the depth limit of configuration trees: one function logs the node that lies too deep,
 * the other parses a text under a nesting limit and reports success as a bool.
 */
#include "configuration/tree_depth.hpp"

#include "foundation/log_line.hpp"
#include "foundation/quote.hpp"

namespace QTX::veltra {

void log_too_deep(const std::string& id) {
    log::log_line(log::log_entry::error, "configuration tree too deep, ", basic_quote(id));
}

bool parse_within_depth(const std::string& text, boost::property_tree::ptree& out,
                        std::size_t nesting_limit) {
    bool is_xml = false;
    const ptree_parse_result parsed = parse_ptree(text, out, is_xml, nesting_limit);
    // Only this refusal is logged here; other failures just return false.
    if (parsed == ptree_parse_result::too_deep) {
        log::log_line(log::log_entry::error, "configuration tree too deep, nested beyond ",
                      max_tree_depth, " levels");
    }
    return parsed == ptree_parse_result::parsed;
}

} // namespace QTX::veltra
