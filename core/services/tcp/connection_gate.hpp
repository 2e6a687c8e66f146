#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

namespace QTX::veltra {

class shared_data;

namespace detail {

// A whole-number setting of the services that must be at least 1: `fallback` when the hub is
// null, or the setting is absent, not a number or below 1.
std::size_t positive_setting(shared_data* hub, const char* name, std::size_t fallback);

// The connections a listening service holds open at once. Each admitted connection holds a
// token for as long as it lives; a connection past the limit is closed as soon as it is
// accepted. The count is atomic because a connection may end on another thread than the
// service's (when the loop's last handlers are destroyed with it).
class connection_gate {
public:
    static constexpr std::size_t kDefaultLimit = 1024;
    static constexpr const char* kLimitSetting = "service_connection_limit";

    explicit connection_gate(std::size_t limit = kDefaultLimit);

    // A token to keep with the connection, or null when the service is full.
    std::shared_ptr<void> admit();
    std::size_t open() const { return count_->load(); }
    std::size_t limit() const { return limit_; }

private:
    std::size_t limit_;
    std::shared_ptr<std::atomic<std::size_t>> count_ =
        std::make_shared<std::atomic<std::size_t>>(0);
};

} // namespace detail
} // namespace QTX::veltra
