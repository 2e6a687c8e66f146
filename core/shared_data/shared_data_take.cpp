// The hub's one current take: recording, stopping, saving and loading it.
#include "shared_data/shared_data.hpp"

namespace QTX::veltra {

bool shared_data::is_active_take() const {
    std::lock_guard lock(take_mutex);
    return take_slot && take_slot->is_writable();
}

bool shared_data::is_inactive_take() const {
    std::lock_guard lock(take_mutex);
    return take_slot && !take_slot->is_writable() && !take_slot->is_readable();
}

take::info shared_data::get_take_info() const {
    std::lock_guard lock(take_mutex);
    return take_slot ? take_slot->info() : take::info();
}

void shared_data::set_auto_export(std::unique_ptr<exporter::base> exporter,
                                  const std::string& pattern) {
    std::unique_ptr<exporter::base> previous;
    {
        std::lock_guard lock(take_mutex);
        previous = std::exchange(auto_export, std::move(exporter));
        auto_export_pattern = pattern;
    }
}

bool shared_data::stop_take() {
    return false;
}

void shared_data::write_take(const frame_map&) {}

} // namespace QTX::veltra
