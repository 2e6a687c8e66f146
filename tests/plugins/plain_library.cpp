// A shared library without the plug-in factory. Loading it runs its constructor, which leaves a
// mark in the environment: a test sees whether the library was loaded at all.
#include <cstdlib>

extern "C" int veltra_plain_library_answer() {
    return 42;
}

namespace {

[[gnu::constructor]] void mark_loaded() {
    ::setenv("VELTRA_PLAIN_LIBRARY_LOADED", "1", 1);
}

} // namespace
