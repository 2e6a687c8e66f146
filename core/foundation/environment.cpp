/*
 * Wraps getenv and setenv; a value read is copied at once, because a later change to the
 * environment may invalidate getenv's pointer.
 */
#include "foundation/environment.hpp"

#include <cstdlib>

namespace QTX::utility {

bool environment::read(const std::string& name, std::string& out) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) {
        return false;
    }
    out = value;
    return true;
}

bool environment::write(const std::string& name, const std::string& value) {
    return ::setenv(name.c_str(), value.c_str(), 0) == 0;
}

} // namespace QTX::utility
