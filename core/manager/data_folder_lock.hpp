#pragma once

#include <filesystem>
#include <string>

namespace QTX::veltra {

// One data folder serves one process: the holder of this lock. It is an advisory lock on a file
// inside the folder, held open for the holder's whole life, so the system frees it when the
// process ends however it ends (kill -9 included); programs started by the holder do not inherit
// it. The file holds the holder's process id, which names it to a process that is refused. Only
// its owner may open it: another user of the machine could otherwise hold the lock.
class data_folder_lock {
public:
    // The lock file's name inside the data folder.
    static constexpr const char* file_name = ".veltra.lock";

    enum class outcome {
        held,
        // Another process (or another handle of this one) holds it; why() names the folder and
        // the holder.
        in_use,
        // The file system offers no locks: the folder is used unguarded, why() says so.
        unsupported,
        // The lock file cannot be made or opened (the folder is a file, is read-only, is
        // missing): why() names the folder and the system's cause.
        failed,
    };

    data_folder_lock() = default;
    ~data_folder_lock();
    data_folder_lock(const data_folder_lock&) = delete;
    data_folder_lock& operator=(const data_folder_lock&) = delete;

    // Takes the lock of the folder without waiting, in place of one held before (which is let
    // go only when the new one is held). The file is written only once the lock is held.
    outcome take(const std::filesystem::path& folder);
    // Lets the lock go.
    void release();
    // The folder whose lock is held; empty when none is.
    const std::filesystem::path& folder() const { return folder_; }
    // Why the last take did not hold the lock.
    const std::string& why() const { return why_; }

private:
    int fd_ = -1;
    std::filesystem::path folder_;
    std::string why_;
};

} // namespace QTX::veltra
