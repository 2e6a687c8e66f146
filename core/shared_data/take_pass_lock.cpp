/*
 * Lets one thread at a time hold a folder, nesting as deep as it likes. A key from key_of goes to
 * acquire, and destroying the returned guard calls release. An entry of held_ lives from the first
 * acquire to the last matching release, under mutex_.
 */
#include "shared_data/take_pass_lock.hpp"

#include "foundation/folder_walk.hpp"

#include <sys/stat.h>

namespace QTX::veltra {

take_pass_lock::folder_key take_pass_lock::key_of(const open_descriptor& folder,
                                                  const std::filesystem::path& shown) {
    struct stat facts {};
    // The path stays empty here, so two names of one folder give equal keys.
    if (folder.is_open() && ::fstat(folder.get(), &facts) == 0) {
        return {facts.st_dev, facts.st_ino, {}};
    }
    std::error_code error;
    auto path = std::filesystem::weakly_canonical(shown, error);
    return {0, 0, (error ? shown.lexically_normal() : path).string()};
}

take_pass_lock::folder_key take_pass_lock::key_of(const std::filesystem::path& folder) {
    std::string refusal;
    return key_of(open_start_folder(folder.string(), refusal), folder);
}

take_pass_lock::guard take_pass_lock::acquire(const folder_key& folder,
                                              std::chrono::milliseconds wait) {
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    // On timeout this yields the predicate's last value; a nested call passes without waiting.
    const bool free = released_.wait_for(lock, wait, [&] {
        const auto it = held_.find(folder);
        return it == held_.end() || it->second.thread == self;
    });
    if (!free) {
        return {};
    }
    // A new entry starts at depth 0, so the first hold makes it 1.
    auto& h = held_[folder];
    h.thread = self;
    ++h.depth;
    return guard(this, folder);
}

void take_pass_lock::release(const folder_key& folder) {
    {
        std::lock_guard lock(mutex_);
        const auto it = held_.find(folder);
        if (it == held_.end() || --it->second.depth > 0) {
            return;
        }
        held_.erase(it);
    }
    // Waiters for different folders share this condition, so waking just one could pick the wrong
    // one.
    released_.notify_all();
}

} // namespace QTX::veltra
