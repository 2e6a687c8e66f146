// The hub's open take.
#include "shared_data/shared_data.hpp"

namespace QTX::veltra {

bool shared_data::is_active_take() const {
    std::lock_guard lock(take_mutex);
    return false;
}

bool shared_data::stop_take() {
    return false;
}

void shared_data::write_take(const frame_map&) {}

} // namespace QTX::veltra
