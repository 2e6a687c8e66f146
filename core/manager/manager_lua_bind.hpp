#pragma once

struct lua_State;

namespace QTX::veltra {

// Registers the usertype "manager": the read-only property `version` and one method per command,
// callable with method syntax only (manager:quit()). Throws lua_exception when Lua refuses.
void bind_manager_usertype(lua_State* L);

} // namespace QTX::veltra
