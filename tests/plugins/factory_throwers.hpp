#pragma once

// The test plug-ins whose factory throws at the first call, and the line the registry logs for
// each: the text of an exception, or what it says of anything else thrown.
namespace test_plugin {

struct factory_thrower {
    const char* library;
    const char* line;
};

inline constexpr factory_thrower kFactoryThrowers[] = {
    {"factory_throws_own", "the factory of this library failed"},
    {"factory_throws_int", "plugin \"factory_throws_int.so\" threw an exception of unknown type"},
};

} // namespace test_plugin
