#include "lua/lua_types.hpp"

namespace QTX::veltra {

// The value types, their lists and the manager register here as they are built; until then the
// interpreter offers the standard libraries alone.
void lua_types::bind(lua_State*) {}

} // namespace QTX::veltra
