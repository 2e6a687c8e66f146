/*
 * Stamps each event with the UTC time of its construction; the code-only form delegates with empty
 * text.
 */
#include "shared_data/state_change.hpp"

#include "foundation/path_time_text.hpp"

#include <utility>

namespace QTX::veltra {

state_change::state_change(Code c) : state_change(c, std::string()) {}

state_change::state_change(Code c, std::string t)
    : code(c), timestamp(utc_now()), text(std::move(t)) {}

} // namespace QTX::veltra
