#pragma once

#include "lua/lua_state.hpp"

#include <array>
#include <cstdint>
#include <lua.hpp>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

// Small bound types that exercise every kind of binding the scripting interface needs.
namespace lua_test {

// Counts its live instances, so tests see when Lua has destroyed one.
struct probe {
    static inline int alive = 0;
    static inline int calls = 0;

    probe() { ++alive; }
    probe(const probe& other)
        : number(other.number), text(other.text), key(other.key), ratio(other.ratio),
          triple(other.triple), names(other.names) {
        ++alive;
    }
    probe& operator=(const probe&) = default;
    ~probe() { --alive; }

    double get_ratio() const { return ratio; }
    void set_ratio(const double& value) { ratio = value; }
    std::string tag() const { return "probe " + std::to_string(number); }
    int add(int amount) {
        ++calls;
        number += amount;
        return number;
    }
    std::string label(const std::string& prefix) const { return prefix + text; }

    int number = 0;
    std::string text;
    std::uint64_t key = 0;
    double ratio = 0;
    std::array<double, 3> triple{};
    std::vector<std::string> names;
};

std::ostream& operator<<(std::ostream& out, const probe& value);

struct item {
    static inline int alive = 0;

    item() { ++alive; }
    item(std::string n, int w) : name(std::move(n)), weight(w) { ++alive; }
    item(const item& other) : name(other.name), weight(other.weight) { ++alive; }
    item& operator=(const item&) = default;
    ~item() { --alive; }
    bool operator==(const item& other) const = default;

    std::string name;
    int weight = 0;
};

std::ostream& operator<<(std::ostream& out, const item& value);

// A list object in the shape of the scripting interface's lists: a vector member reached in
// place, a copying accessor, and iteration.
struct item_list {
    static inline int alive = 0;

    using value_type = item;
    using const_iterator = std::vector<item>::const_iterator;

    item_list() { ++alive; }
    item_list(const item_list& other) : items(other.items) { ++alive; }
    item_list& operator=(const item_list&) = default;
    ~item_list() { --alive; }

    const std::vector<item>& list() const { return items; }
    const_iterator begin() const { return items.begin(); }
    const_iterator end() const { return items.end(); }

    std::vector<item> items;
};

// An object with a member reached in place whose own member is reached in place: a view of a
// view.
struct shelf {
    item_list list;
};

// A getter that holds a lock when it fails: the lock must be released although Lua's error is
// a longjmp.
struct locked {
    static inline std::mutex mutex;
    int value() const;
};

// The state the bound helper functions print to and nest into.
inline QTX::veltra::lua_state* active_state = nullptr;

// Registers the test types and functions (a lua_CFunction for call_protected).
int bind_test_types(lua_State* L);

} // namespace lua_test
