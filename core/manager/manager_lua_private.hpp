#pragma once

#include "foundation/log_entry.hpp"
#include "foundation/quote.hpp"

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

// Helpers shared by the files of the manager's commands.
namespace QTX::veltra::command {

// The id that stands for every node.
inline const std::string all_nodes;

// One argument as a command's log lines show it: a text in double quotes (unescaped), an integer
// in decimal, a boolean as 1 or 0, a real as the stream prints it, a Lua object as obj.
class argument {
public:
    struct object_tag {};

    argument(const std::string& text) : value(std::string_view(text)) {}
    argument(const char* text) : value(std::string_view(text)) {}
    argument(int number) : value(static_cast<long long>(number)) {}
    argument(bool flag) : value(static_cast<long long>(flag ? 1 : 0)) {}
    argument(double number) : value(number) {}
    argument(object_tag) : value(object_tag{}) {}

    void write(std::string& out) const;

private:
    std::variant<std::string_view, long long, double, object_tag> value;
};

// Stands for a Lua object argument (written obj).
inline constexpr argument::object_tag object{};

// "name(arg, arg)" as commands and conditions are written in log lines.
std::string call_text(std::string_view name, std::initializer_list<argument> args);

// Writes the refusal line `<call>, failed precondition "<condition>"` (warn, code 0).
void refuse(const std::string& call, std::string_view condition);

// The condition text `<call> == true` or `<call> == false`.
std::string holds(const std::string& call, bool expected = true);

// True when the answer is the expected one; otherwise writes the refusal of `call` whose
// condition is `<name>("<argument>") == <expected>` and gives false. Chained with && the checks
// run in order and stop at the first refusal.
bool expect(const std::string& call, bool answer, std::string_view name,
            const std::string& argument, bool expected = true);

using ::QTX::veltra::quote_text;

} // namespace QTX::veltra::command
