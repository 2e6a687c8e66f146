#pragma once

#include "foundation/open_descriptor.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <tuple>
#include <utility>

namespace QTX::veltra {

// The take folders a pass (clean-up, tracking, export) works on right now. One pass at a time
// per take: a pass on another thread waits for the folder (bounded); the thread that holds it
// may nest passes on it (the export job cleans up, tracks and exports one take).
class take_pass_lock {
public:
    // One take folder, however it was named or wherever it was moved meanwhile: the folder
    // itself (device and inode); its path only when it cannot be opened.
    struct folder_key {
        dev_t device = 0;
        ino_t inode = 0;
        std::string path;
        bool operator==(const folder_key& other) const = default;
        bool operator<(const folder_key& other) const {
            return std::tie(device, inode, path) < std::tie(other.device, other.inode, other.path);
        }
    };

    class guard {
    public:
        guard() = default;
        guard(take_pass_lock* owner, folder_key folder)
            : owner_(owner), folder_(std::move(folder)) {}
        ~guard() {
            if (owner_ != nullptr) {
                owner_->release(folder_);
            }
        }
        guard(guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), folder_(std::move(other.folder_)) {}
        guard& operator=(guard&&) = delete;
        guard(const guard&) = delete;
        guard& operator=(const guard&) = delete;

        explicit operator bool() const { return owner_ != nullptr; }

    private:
        take_pass_lock* owner_ = nullptr;
        folder_key folder_;
    };

    // The folder held open; `shown` names it where it cannot be examined.
    static folder_key key_of(const open_descriptor& folder, const std::filesystem::path& shown);
    static folder_key key_of(const std::filesystem::path& folder);

    // An empty guard when another thread still holds the folder after the wait.
    guard acquire(const folder_key& folder, std::chrono::milliseconds wait);

private:
    struct holder {
        std::thread::id thread;
        int depth = 0;
    };

    void release(const folder_key& folder);

    std::mutex mutex_;
    std::condition_variable released_;
    std::map<folder_key, holder> held_;
};

} // namespace QTX::veltra
