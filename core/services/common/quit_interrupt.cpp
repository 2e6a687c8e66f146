/*
 * Turns a Quit or Restart change into an interrupt request on the Lua state; other changes are
 * ignored, and once the state is destroyed the callback does nothing.
 */
#include "services/common/quit_interrupt.hpp"

#include "lua/lua_state.hpp"
#include "shared_data/state_change.hpp"

namespace QTX::veltra {

std::function<void(const state_change&)> interrupt_on_quit(const std::shared_ptr<lua_state>& lua) {
    return [weak = std::weak_ptr<lua_state>(lua)](const state_change& change) {
        if (change.code != state_change::Quit && change.code != state_change::Restart) {
            return;
        }
        if (const auto held = weak.lock()) {
            held->interrupt().request();
        }
    };
}

} // namespace QTX::veltra
