#include "configuration/data_source.hpp"

#include "foundation/lower_case.hpp"

#include <charconv>
#include <string_view>

namespace QTX::veltra {

const std::array<std::string, 7> TypeName{"unknown", "bus", "file", "plugin", "serial", "usb", ""};
const std::string UriSeperator = "://";
const std::string OptionSeperator = ":";

namespace {

// The type names a text may spell; the seventh, empty entry is never matched.
constexpr std::int32_t kNumNamedType = 6;
constexpr char kUnknownName[] = "unknown";

bool is_known_type(std::int32_t value) {
    return value > data_source::Unknown && value < kNumNamedType;
}

// One integer option value: an optional sign and decimal digits that fit a signed 32-bit int.
bool parse_integer(std::string_view text, std::int32_t& value) {
    std::size_t start = 0;
    if (!text.empty() && text.front() == '+') {
        start = 1; // from_chars takes a '-' but not a '+'
        if (text.size() > 1 && text[1] == '-') {
            return false;
        }
    }
    const char* first = text.data() + start;
    const char* last = text.data() + text.size();
    if (first == last) {
        return false;
    }
    const auto [end, ec] = std::from_chars(first, last, value, 10);
    return ec == std::errc{} && end == last;
}

// item ("," item)*; item: name ["=" integer]; a name is one or more characters other than '='
// and ','. Nothing is skipped, so white space belongs to names and spoils numbers. The map
// receives the items only when the whole text is one list.
bool parse_options(std::string_view text, data_source::option_map& out) {
    data_source::option_map parsed;
    std::size_t pos = 0;
    while (true) {
        const std::size_t name_end = text.find_first_of("=,", pos);
        const std::string_view name = text.substr(
            pos, name_end == std::string_view::npos ? text.size() - pos : name_end - pos);
        if (name.empty()) {
            return false;
        }
        std::int32_t value = 1;
        std::size_t item_end = name_end;
        if (name_end != std::string_view::npos && text[name_end] == '=') {
            const std::size_t number_begin = name_end + 1;
            item_end = text.find(',', number_begin);
            const std::string_view number = text.substr(
                number_begin, item_end == std::string_view::npos ? text.size() - number_begin
                                                                 : item_end - number_begin);
            if (!parse_integer(number, value)) {
                return false; // also a second '=' in the item
            }
        }
        parsed.emplace(std::string(name), value); // the first occurrence of a name wins
        if (item_end == std::string_view::npos) {
            break;
        }
        pos = item_end + 1; // past ','; an empty item after it fails above
    }
    out = std::move(parsed);
    return true;
}

} // namespace

data_source::data_source() : type_name_(kUnknownName) {}

data_source::data_source(const type& kind, const std::string& uri) : data_source() {
    if (uri.empty() || !is_known_type(kind)) {
        return;
    }
    valid_ = true;
    type_ = kind;
    type_name_ = TypeName[static_cast<std::size_t>(kind)];
    uri_ = uri;
}

data_source::data_source(const std::string& plugin_name, const std::string& uri) : data_source() {
    if (uri.empty()) {
        return;
    }
    valid_ = true;
    type_ = Plugin;
    type_name_ = plugin_name;
    uri_ = uri;
}

bool data_source::from_string(const std::string& text) {
    *this = data_source();
    if (text.empty() || text.front() == ':') {
        return false;
    }
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos || text.compare(colon, UriSeperator.size(), UriSeperator) != 0) {
        return false;
    }
    const std::string name = lower_case(text.substr(0, colon));

    type_ = Plugin;
    type_name_ = name;
    for (std::int32_t i = 0; i < kNumNamedType; ++i) {
        if (name == TypeName[static_cast<std::size_t>(i)]) {
            type_ = static_cast<type>(i);
            break;
        }
    }
    uri_ = text.substr(colon + UriSeperator.size());
    valid_ = true;

    const std::size_t option_begin = uri_.rfind(OptionSeperator);
    if (!uri_.empty() && option_begin != std::string::npos &&
        parse_options(std::string_view(uri_).substr(option_begin + OptionSeperator.size()),
                      option_)) {
        uri_.erase(option_begin);
    }
    return valid_;
}

bool data_source::to_string(std::string& text) const {
    text.clear();
    if (!valid_ || !is_known_type(type_)) {
        return false;
    }
    text = type_name_ + UriSeperator + uri_;
    const char* separator = OptionSeperator.c_str();
    for (const auto& [name, value] : option_) {
        text += separator;
        text += name;
        text += value != 0 ? "=1" : "=0";
        separator = ",";
    }
    return true;
}

const std::string& data_source::GetUriSeperator() {
    return UriSeperator;
}

const std::string& data_source::GetOptionSeperator() {
    return OptionSeperator;
}

} // namespace QTX::veltra
