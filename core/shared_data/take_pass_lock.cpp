#include "shared_data/take_pass_lock.hpp"

namespace QTX::veltra {

namespace {

// One take folder, however it was named.
std::filesystem::path folder_key(const std::filesystem::path& folder) {
    std::error_code error;
    auto key = std::filesystem::weakly_canonical(folder, error);
    return error ? folder.lexically_normal() : key;
}

} // namespace

take_pass_lock::guard take_pass_lock::acquire(const std::filesystem::path& folder,
                                              std::chrono::milliseconds wait) {
    auto key = folder_key(folder);
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    const bool free = released_.wait_for(lock, wait, [&] {
        const auto it = held_.find(key);
        return it == held_.end() || it->second.thread == self;
    });
    if (!free) {
        return {};
    }
    auto& h = held_[key];
    h.thread = self;
    ++h.depth;
    return guard(this, std::move(key));
}

void take_pass_lock::release(const std::filesystem::path& folder) {
    {
        std::lock_guard lock(mutex_);
        const auto it = held_.find(folder);
        if (it == held_.end() || --it->second.depth > 0) {
            return;
        }
        held_.erase(it);
    }
    released_.notify_all();
}

} // namespace QTX::veltra
