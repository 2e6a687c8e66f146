/*
 * Escapes in one pass over the source, never over its own output, so an inserted '&' is not
 * escaped again; an entity already in the text is: "&lt;" becomes "&amp;lt;".
 */
#include "foundation/markup_escape.hpp"

namespace QTX::veltra {

std::string escape_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out.push_back(c);
        }
    }
    return out;
}

} // namespace QTX::veltra
