#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace QTX::veltra {

// The take folders a pass (clean-up, tracking, export) works on right now. One pass at a time
// per take: a pass on another thread waits for the folder (bounded); the thread that holds it
// may nest passes on it (the export job cleans up, tracks and exports one take).
class take_pass_lock {
public:
    class guard {
    public:
        guard() = default;
        guard(take_pass_lock* owner, std::filesystem::path folder)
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
        std::filesystem::path folder_;
    };

    // An empty guard when another thread still holds the folder after the wait.
    guard acquire(const std::filesystem::path& folder, std::chrono::milliseconds wait);

private:
    struct holder {
        std::thread::id thread;
        int depth = 0;
    };

    void release(const std::filesystem::path& folder);

    std::mutex mutex_;
    std::condition_variable released_;
    std::map<std::filesystem::path, holder> held_;
};

} // namespace QTX::veltra
