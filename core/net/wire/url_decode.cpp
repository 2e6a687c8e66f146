/*
 * Decodes request targets and turns their query into parameters. decode_target cuts the target,
 * runs url_decode over each part and passes the decoded query to url_to_param, which enters pairs
 * only after parse_query has accepted the whole text. As decoding comes before splitting, an
 * escaped "&" separates pairs like a plain one, and a "+" becomes a blank that makes the query
 * malformed.
 */
#include "net/wire/url_decode.hpp"

#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace QTX::http {

bool url_decode(const std::string& in, std::string& out) {
    out.clear();
    out.reserve(in.size());
    std::istringstream escape;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '+') {
            out.push_back(' ');
        } else if (c != '%') {
            out.push_back(c);
        } else {
            // An escape needs three characters counted from the "%": "%4" at the end leaves two
            // and fails.
            if (in.size() - i < 3) {
                return false;
            }
            // Resets the end-of-input state left by the previous escape; str() alone would not,
            // and the next extraction would fail.
            escape.clear();
            escape.str(in.substr(i + 1, 2));
            int value = 0;
            if (!(escape >> std::hex >> value)) {
                return false;
            }
            // A signed escape can be negative: "%-1" reads as -1 and is masked to 0xff.
            out.push_back(static_cast<char>(value & 0xff));
            i += 2;
        }
    }
    return true;
}

namespace {

bool is_query_char(char c) {
    return c > 0x20 && c < 0x7f && c != '=' && c != '&';
}

// Length of the run of query characters at the start of `text`.
std::size_t query_token(std::string_view text) {
    std::size_t n = 0;
    while (n < text.size() && is_query_char(text[n])) {
        ++n;
    }
    return n;
}

// Parses the whole query into (key, value) pairs; false when any part of it is malformed.
bool parse_query(std::string_view rest,
                 std::vector<std::pair<std::string_view, std::string_view>>& elements) {
    while (true) {
        const auto key_size = query_token(rest);
        if (key_size == 0) {
            return false;
        }
        const auto key = rest.substr(0, key_size);
        rest.remove_prefix(key_size);
        std::string_view value;
        if (!rest.empty() && rest.front() == '=') {
            rest.remove_prefix(1);
            const auto value_size = query_token(rest);
            if (value_size == 0) {
                return false;
            }
            value = rest.substr(0, value_size);
            rest.remove_prefix(value_size);
        }
        elements.emplace_back(key, value);
        if (rest.empty()) {
            return true;
        }
        // A second "=" stops here, so "a=b=c" is malformed. After a trailing "&" the next turn
        // finds an empty key and fails too.
        if (rest.front() != '&') {
            return false;
        }
        rest.remove_prefix(1);
    }
}

} // namespace

bool url_to_param(const std::string& url, std::string& path, url_params& params) {
    const auto mark = url.find('?');
    if (mark == std::string::npos) {
        path = url;
        return true;
    }
    path = url.substr(0, mark);
    std::string_view query(url);
    query.remove_prefix(mark);
    if (query.size() <= 1) {
        return true;
    }
    const auto start = query.find_first_not_of('?');
    if (start == std::string_view::npos) {
        return true;
    }
    query.remove_prefix(start);
    std::vector<std::pair<std::string_view, std::string_view>> elements;
    if (!parse_query(query, elements)) {
        return true;
    }
    for (const auto& [key, value] : elements) {
        // The views point into `url`, so both are copied; a name already in `params` keeps its
        // value.
        params.try_emplace(std::string(key), value);
    }
    return true;
}

bool decode_target(const std::string& target, std::string& path, url_params& params) {
    const auto mark = target.find('?');
    if (!url_decode(target.substr(0, mark), path)) {
        return false;
    }
    if (mark == std::string::npos) {
        return true;
    }
    std::string query;
    // The "?" stays in front, so url_to_param finds it at position 0 and the path it splits off is
    // empty.
    if (!url_decode(target.substr(mark), query)) {
        return false;
    }
    std::string before_query;
    return url_to_param(query, before_query, params);
}

} // namespace QTX::http
