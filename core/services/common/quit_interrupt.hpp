#pragma once

#include <functional>
#include <memory>

namespace QTX::veltra {

class lua_state;
struct state_change;

// A state listener that asks the Lua state to end its running chunk when a quit or restart is
// announced, on whatever thread announces it. It holds the state weakly, so a listener left
// connected keeps nothing alive.
std::function<void(const state_change&)> interrupt_on_quit(const std::shared_ptr<lua_state>& lua);

} // namespace QTX::veltra
