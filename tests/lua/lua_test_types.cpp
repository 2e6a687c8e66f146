/*
 * Supplies the functions that the tests call from Lua and registers them, with the test types, in
 * an interpreter. A call from a chunk passes through the binding layer into one of the small
 * functions here, and its result or exception goes back the same way. Most functions stand alone
 * and cover one way to pass or return a value. The two that print and nest work on the shared
 * active state, which must be set before a chunk calls them.
 */
#include "lua_test_types.hpp"

#include "foundation/json.hpp"
#include "lua/bind/bind.hpp"

#include <stdexcept>

namespace lua_test {

using QTX::format::basic_json_nvp;
using QTX::format::json_scope_object;

// This text is what a chunk prints when it returns a probe: make_probe(7) shows number 7 and an
// empty text. The other members are left out.
std::ostream& operator<<(std::ostream& out, const probe& value) {
    json_scope_object object;
    object << basic_json_nvp<int>("number", value.number)
           << basic_json_nvp<std::string>("text", value.text);
    return out << object;
}

std::ostream& operator<<(std::ostream& out, const item& value) {
    json_scope_object object;
    object << basic_json_nvp<std::string>("name", value.name)
           << basic_json_nvp<int>("weight", value.weight);
    return out << object;
}

int locked::value() const {
    // Unwinding from the throw releases the mutex before the exception reaches the caller. The
    // mutex is static, so a lock left held would block later calls on every instance.
    std::lock_guard lock(mutex);
    throw std::runtime_error(std::string(64, '-') + " failed while locked");
}

namespace {

// It lives as long as the program and counts in probe::alive, so that counter does not start from
// zero in a test.
probe shared_probe;

probe make_probe(int number) {
    probe made;
    made.number = number;
    made.names = {"a", "b"};
    return made;
}
// False gives a null pointer, the case of an owning result with no object.
std::unique_ptr<probe> make_owned(bool present) {
    return present ? std::make_unique<probe>() : nullptr;
}
// The caller gets a pointer it does not own and must not delete. Changes made through it remain
// for later calls.
probe* borrow() {
    return &shared_probe;
}
std::unique_ptr<item_list> make_list(int count) {
    auto list = std::make_unique<item_list>();
    // Numbering starts at 1, as in Lua: a count of 3 gives item1 to item3 with weights 1 to 3.
    // Zero or a negative count leaves the list empty.
    for (int i = 1; i <= count; ++i) {
        list->items.emplace_back("item" + std::to_string(i), i);
    }
    return list;
}
item make_item(const std::string& name, int weight) {
    return item(name, weight);
}
// Trailing parameters of a function whose result is an object.
item make_marked(const std::string& name, bool marked) {
    // make_marked("a", true) gives the name "a*", and with false it stays "a"; the weight is 0
    // either way.
    return item(marked ? name + "*" : name, 0);
}
item copy_item(const item& it) {
    return it;
}
shelf make_shelf(int count) {
    shelf made;
    for (int i = 1; i <= count; ++i) {
        made.list.items.emplace_back("item" + std::to_string(i), i);
    }
    return made;
}
locked make_locked() {
    return {};
}
std::vector<probe> make_probes(int count) {
    // The elements are default probes. A negative count turns into a huge size, and the vector
    // throws std::length_error.
    return std::vector<probe>(count);
}
std::string tag_item(const std::string& prefix, const item& it) {
    return prefix + it.name;
}

std::string echo_text(const std::string& text) {
    return text;
}
std::string echo_view(std::string_view text) {
    // The copy gives the result its own storage, so it does not depend on the memory the view
    // points to.
    return std::string(text);
}
int echo_int(int value) {
    return value;
}
std::uint64_t echo_u64(std::uint64_t value) {
    return value;
}
double echo_double(const double& value) {
    return value;
}
bool echo_bool(bool value) {
    return value;
}
std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        // Each space ends a word, even an empty one: "a  b" with two spaces gives "a", "" and "b".
        if (c == ' ') {
            words.push_back(word);
            word.clear();
        } else {
            word.push_back(c);
        }
    }
    // The last word has no space after it and is added here. Empty text therefore gives one empty
    // word, not an empty list.
    words.push_back(word);
    return words;
}

void fail_standard() {
    throw std::runtime_error("standard failure");
}
void fail_other() {
    // An int does not derive from std::exception, so a handler for that type alone would miss it.
    throw 42;
}

// Overloads tried in order; a null probe (nil) is taken by the first.
std::string pick_probe(const probe* p) {
    return p == nullptr ? "nil probe" : "probe";
}
std::string pick_item(const item* p) {
    return p == nullptr ? "nil item" : "item " + p->name;
}

void emit(const std::string& text) {
    // The fixture sets the active state when it is built and clears it when destroyed, so this may
    // be called only in between.
    active_state->print(text);
}
std::string nest(const std::string& chunk) {
    // The interpreter is entered again while the calling chunk still runs. The reply comes back
    // unsplit, so a failed inner chunk is seen in its first byte and does not raise an error here.
    return active_state->command_line(chunk, "inner");
}

} // namespace

// It has the form of a Lua C function so that it can run in a protected call, where a Lua error
// during registration comes back as a message. Returning 0 means it leaves no results for the
// caller.
int bind_test_types(lua_State* L) {
    namespace lb = QTX::veltra::lua_bind;
    // ratio is bound through a getter and a setter, while tag has only a getter and so cannot be
    // assigned.
    lb::usertype<probe>(L, "probe")
        .readwrite<&probe::number>("number")
        .readwrite<&probe::text>("text")
        .readonly<&probe::key>("key")
        .property<&probe::get_ratio, &probe::set_ratio>("ratio")
        .readonly<&probe::triple>("triple")
        .property<&probe::tag>("tag")
        .view<&probe::names>("names")
        .method<&probe::add>("add")
        .method<&probe::label>("label");
    lb::usertype<item>(L, "item").readonly<&item::name>("name").readonly<&item::weight>("weight");
    lb::usertype<item_list>(L, "item_list")
        .view<&item_list::items>("items")
        .method<&item_list::list>("list");
    // The list reached here has a view of its own, items, so a chunk can go through two levels of
    // members in place.
    lb::usertype<shelf>(L, "shelf").view<&shelf::list>("list");
    lb::usertype<locked>(L, "locked").property<&locked::value>("value");

    lb::set_function<&make_probe>(L, "make_probe");
    lb::set_function<&make_owned>(L, "make_owned");
    lb::set_function<&borrow>(L, "borrow");
    lb::set_function<&make_list>(L, "make_list");
    lb::set_function<&make_item>(L, "make_item");
    lb::set_function<&make_marked>(L, "make_marked");
    lb::set_function<&copy_item>(L, "copy_item");
    lb::set_function<&make_shelf>(L, "make_shelf");
    lb::set_function<&make_locked>(L, "make_locked");
    lb::set_function<&make_probes>(L, "make_probes");
    lb::set_function<&tag_item>(L, "tag_item");
    lb::set_function<&echo_text>(L, "echo_text");
    lb::set_function<&echo_view>(L, "echo_view");
    lb::set_function<&echo_int>(L, "echo_int");
    lb::set_function<&echo_u64>(L, "echo_u64");
    lb::set_function<&echo_double>(L, "echo_double");
    lb::set_function<&echo_bool>(L, "echo_bool");
    lb::set_function<&split_words>(L, "split_words");
    lb::set_function<&fail_standard>(L, "fail_standard");
    lb::set_function<&fail_other>(L, "fail_other");
    // Order matters: nil suits both pointer parameters and goes to the first, giving "nil probe".
    // An item does not fit the first and falls to the second.
    lb::set_overloads<&pick_probe, &pick_item>(L, "pick");
    lb::set_function<&emit>(L, "emit");
    lb::set_function<&nest>(L, "nest");
    return 0;
}

} // namespace lua_test
