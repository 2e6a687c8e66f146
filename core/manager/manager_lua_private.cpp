/*
 * Words and logs the refusals of the manager's commands: the call is rendered as text, the
 * condition it failed is added, and the line goes out as a warning. Logging stops nothing, so the
 * command itself must still return its failure.
 */
#include "manager/manager_lua_private.hpp"

#include "foundation/log.hpp"
#include "foundation/log_line.hpp"

#include <sstream>

namespace QTX::veltra::command {

void argument::write(std::string& out) const {
    // Text is quoted but not escaped, so a quote inside it appears as it is.
    if (const auto* text = std::get_if<std::string_view>(&value)) {
        out += '"';
        out += *text;
        out += '"';
    } else if (const auto* number = std::get_if<long long>(&value)) {
        out += std::to_string(*number);
    } else if (const auto* real = std::get_if<double>(&value)) {
        // A stream keeps six significant digits by default: 48.1234567 is logged as 48.1235.
        std::ostringstream stream;
        stream << *real;
        out += stream.str();
    } else {
        out += "obj";
    }
}

std::string call_text(std::string_view name, std::initializer_list<argument> args) {
    std::string text(name);
    text += '(';
    bool first = true;
    for (const argument& arg : args) {
        if (!first) {
            text += ", ";
        }
        first = false;
        arg.write(text);
    }
    text += ')';
    return text;
}

void refuse(const std::string& call, std::string_view condition) {
    log::log_line(QTX::log::log_entry::warn, call, ", failed precondition \"", condition, "\"");
}

std::string holds(const std::string& call, bool expected) {
    return call + (expected ? " == true" : " == false");
}

// With answer false, expected true and name is_id, logs the condition is_id("x") == true for
// argument x and returns false.
bool expect(const std::string& call, bool answer, std::string_view name,
            const std::string& argument, bool expected) {
    if (answer == expected) {
        return true;
    }
    refuse(call, holds(call_text(name, {argument}), expected));
    return false;
}

} // namespace QTX::veltra::command
