/*
 * Streams a manager as a JSON object of two members, a fixed type name and its version.
 */
#include "manager/manager.hpp"

namespace QTX::veltra {

std::ostream& operator<<(std::ostream& stream, const manager& value) {
    format::json_scope_object object(0);
    format::write_member(object, "type", "manager");
    format::write_member(object, "version", value.version.version);
    return stream << object;
}

} // namespace QTX::veltra
