#include "foundation/ptree_parse.hpp"

#include "foundation/default.hpp"
#include "foundation/utf8.hpp"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <boost/spirit/include/qi.hpp>
#include <cstring>
#include <sstream>
#include <string_view>

namespace QTX::veltra {

namespace {

namespace pt = boost::property_tree;

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The XML parser takes any bytes (and turns a character reference to a surrogate into bytes no
// UTF-8 reader takes), while the JSON parser and every writer work in UTF-8: a text it let
// through would be saved with U+FFFD in place of its bytes and come back as another value.
bool tree_is_utf8(const pt::ptree& tree) {
    if (!format::utf8_well_formed(tree.data())) {
        return false;
    }
    for (const auto& [key, child] : tree) {
        if (!format::utf8_well_formed(key) || !tree_is_utf8(child)) {
            return false;
        }
    }
    return true;
}

} // namespace

// Deepest nesting of arrays and objects outside strings.
bool json_nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) {
                return false;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

// Deepest nesting of elements: start tags that are not self-closing, less end tags; comments,
// CDATA, declarations and processing instructions are skipped whole.
bool xml_nesting_within(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    std::size_t i = 0;
    const auto skip_past = [&](std::string_view end) {
        const auto at = text.find(end, i);
        i = at == std::string_view::npos ? text.size() : at + end.size();
    };
    while ((i = text.find('<', i)) != std::string_view::npos) {
        const std::string_view rest = text.substr(i);
        if (rest.starts_with("<!--")) {
            skip_past("-->");
        } else if (rest.starts_with("<![CDATA[")) {
            skip_past("]]>");
        } else if (rest.starts_with("<?")) {
            skip_past("?>");
        } else if (rest.starts_with("<!")) {
            skip_past(">");
        } else if (rest.starts_with("</")) {
            depth -= depth > 0 ? 1 : 0;
            skip_past(">");
        } else {
            // A start tag ends at the first ">" outside quoted attribute values.
            char quote = 0;
            std::size_t j = i + 1;
            for (; j < text.size(); ++j) {
                if (quote != 0) {
                    quote = text[j] == quote ? 0 : quote;
                } else if (text[j] == '"' || text[j] == '\'') {
                    quote = text[j];
                } else if (text[j] == '>') {
                    break;
                }
            }
            const bool self_closing = j < text.size() && text[j - 1] == '/';
            if (!self_closing && ++depth > limit) {
                return false;
            }
            i = j;
        }
    }
    return true;
}

ptree_parse_result parse_ptree(const std::string& text, pt::ptree& out, bool& is_xml,
                               std::size_t nesting_limit) {
    const std::size_t magic_length = std::strlen(Default::XMLMagic);
    is_xml = text.compare(0, magic_length, Default::XMLMagic) == 0;
    const bool shallow =
        is_xml ? xml_nesting_within(text, nesting_limit) : json_nesting_within(text, nesting_limit);
    if (!shallow) {
        return ptree_parse_result::too_deep;
    }
    pt::ptree parsed;
    try {
        std::istringstream in(text);
        if (is_xml) {
            pt::read_xml(in, parsed, pt::xml_parser::no_comments);
            if (!tree_is_utf8(parsed)) {
                return ptree_parse_result::failed;
            }
        } else {
            pt::read_json(in, parsed);
        }
    } catch (const pt::file_parser_error&) {
        return ptree_parse_result::failed;
    }
    out.swap(parsed);
    return out.empty() ? ptree_parse_result::failed : ptree_parse_result::parsed;
}

bool buffer_parse_ptree(const std::string& text, pt::ptree& out, bool& is_xml) {
    return parse_ptree(text, out, is_xml, max_ptree_nesting) == ptree_parse_result::parsed;
}

bool string_to_list(const std::string& text, std::vector<double>& out, std::uint64_t count) {
    namespace qi = boost::spirit::qi;
    out.clear();
    if (text.empty() || count == 0) {
        return false;
    }
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, text.size())));
    auto it = text.begin();
    const auto end = text.end();
    const auto skip_space = [end](auto pos) {
        while (pos != end && is_space(*pos)) {
            ++pos;
        }
        return pos;
    };
    double value = 0;
    it = skip_space(it);
    if (!qi::parse(it, end, qi::double_, value)) {
        return false;
    }
    out.push_back(value);
    while (it != end) {
        auto next = skip_space(it);
        if (next != end && *next == ',') {
            break;
        }
        if (!qi::parse(next, end, qi::double_, value)) {
            break;
        }
        out.push_back(value);
        it = next;
    }
    if (skip_space(it) != end) {
        return false;
    }
    return out.size() == count;
}

bool ptree_to_list(const pt::ptree& tree, std::vector<double>& out, std::uint64_t count) {
    if (tree.empty()) {
        return string_to_list(tree.data(), out, count);
    }
    if (tree.size() != count) {
        return false;
    }
    const std::size_t kept = out.size();
    out.reserve(kept + tree.size());
    for (const auto& [key, child] : tree) {
        const auto value = child.get_value_optional<double>();
        // Only an array's elements (empty keys) holding numbers form a list; on anything else
        // out is left as it was handed in.
        if (!key.empty() || !value || out.size() >= count) {
            out.resize(kept);
            return false;
        }
        out.push_back(*value);
    }
    return out.size() == count;
}

} // namespace QTX::veltra
