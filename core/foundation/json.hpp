#pragma once

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace QTX::format {

// Value types that print themselves as one JSON text through their own
// `operator<<(std::ostream&, const T&)`. A later type opts in by specialising this trait to true;
// the writer then inserts what the printer writes as the member's value or array element.
template <typename T> struct json_uses_stream_printer : std::false_type {};

namespace detail {

// Appends the quoted, escaped JSON string of the text's bytes; a byte sequence that is not
// well-formed UTF-8 becomes U+FFFD.
void append_json_string(std::string& out, std::string_view text);
// Appends the number text (six decimals, trailing zeros removed); "null" when not finite, since
// JSON has no form for NaN or infinities.
void append_json_number(std::string& out, double value);

// Depth, separator and indentation shared by objects and arrays: the depth alone decides the
// layout (0 is one line, d >= 1 is one item per line indented by 2 * d blanks).
class json_scope {
public:
    explicit json_scope(std::uint64_t depth) : depth_(depth) {}

    std::uint64_t depth() const { return depth_; }
    bool has_members() const { return has_members_; }

    // Writes the separator and indentation for the next item and returns the body to append the
    // item's text to.
    std::string& begin_item();

protected:
    std::string enclose(char open, char close) const;

private:
    std::uint64_t depth_;
    bool has_members_ = false;
    std::string body_;
};

} // namespace detail

// A JSON object under construction; members are written with operator<< and basic_json_nvp.
class json_scope_object : public detail::json_scope {
public:
    explicit json_scope_object(std::uint64_t depth = 0) : json_scope(depth) {}
    std::string to_string() const { return enclose('{', '}'); }
};

// A JSON array under construction; elements are written with append.
class json_scope_array : public detail::json_scope {
public:
    explicit json_scope_array(std::uint64_t depth = 0) : json_scope(depth) {}
    std::string to_string() const { return enclose('[', ']'); }
};

// One member to be written: references to its name and value, which must live until the member
// is written (build it in the statement that writes it).
template <typename T> struct basic_json_nvp {
    basic_json_nvp(const std::string& n, const T& v) : name(n), value(v) {}
    const std::string& name;
    const T& value;
};

std::string json_encode(std::string_view text);
std::string json_encode(const std::string& text);
std::string json_encode(const char* text);
std::string json_encode(double value);
std::string json_encode(const json_scope_object& object);
std::string json_encode(const json_scope_array& array);

// A number as JSON text, trimmed (six decimals, trailing zeros and a bare point removed): the form
// every document of the system uses for reals. Not finite gives "null".
template <typename T, bool Trimmed> std::string json_encode(const T& value);
template <> inline std::string json_encode<double, true>(const double& value) {
    return json_encode(value);
}

// Writes one member given by name and value (a shorthand for basic_json_nvp).
template <typename T>
json_scope_object& write_member(json_scope_object& object, const std::string& name, const T& value);

namespace detail {

template <typename T> void append_json_value(std::string& out, const T& value) {
    using V = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<V, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<V, char>) {
        static_assert(!std::is_same_v<V, char>, "a single char has no JSON form; use a string");
    } else if constexpr (std::is_integral_v<V>) {
        out += std::to_string(value);
    } else if constexpr (std::is_floating_point_v<V>) {
        append_json_number(out, static_cast<double>(value));
    } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
        if (value == nullptr) {
            out += "null";
        } else {
            append_json_string(out, std::string_view(value));
        }
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        append_json_string(out, std::string_view(value));
    } else if constexpr (std::is_same_v<V, json_scope_object> ||
                         std::is_same_v<V, json_scope_array>) {
        out += value.to_string();
    } else if constexpr (json_uses_stream_printer<V>::value) {
        std::ostringstream printed;
        printed << value;
        out += printed.str();
    } else {
        static_assert(json_uses_stream_printer<V>::value, "no JSON text for this value type");
    }
}

} // namespace detail

// Writes one member: the quoted name, ": " and the value's text.
template <typename T>
json_scope_object& operator<<(json_scope_object& object, const basic_json_nvp<T>& member) {
    std::string& out = object.begin_item();
    detail::append_json_string(out, member.name);
    out += ": ";
    detail::append_json_value(out, member.value);
    return object;
}

// Writes each element of [first, last) as one array element, in order.
template <typename Iterator> void append(json_scope_array& array, Iterator first, Iterator last) {
    for (; first != last; ++first) {
        detail::append_json_value(array.begin_item(), *first);
    }
}

template <typename T>
json_scope_object& write_member(json_scope_object& object, const std::string& name,
                                const T& value) {
    return object << basic_json_nvp<T>(name, value);
}

std::ostream& operator<<(std::ostream& stream, const json_scope_object& object);
std::ostream& operator<<(std::ostream& stream, const json_scope_array& array);

} // namespace QTX::format
