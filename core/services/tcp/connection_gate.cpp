#include "services/tcp/connection_gate.hpp"

#include "shared_data/shared_data.hpp"

namespace QTX::veltra::detail {

connection_gate::connection_gate(std::size_t limit) : limit_(limit > 0 ? limit : kDefaultLimit) {}

std::size_t positive_setting(shared_data* hub, const char* name, std::size_t fallback) {
    int value = 0;
    if (hub == nullptr || !hub->read_system_value<int>(name, value) || value < 1) {
        return fallback;
    }
    return static_cast<std::size_t>(value);
}

std::shared_ptr<void> connection_gate::admit() {
    if (count_->load() >= limit_) {
        return nullptr;
    }
    ++*count_;
    // A token that gives the place back when the connection lets go of it; it points at the
    // count only so that it tests true.
    return std::shared_ptr<void>(count_.get(), [count = count_](void*) { --*count; });
}

} // namespace QTX::veltra::detail
