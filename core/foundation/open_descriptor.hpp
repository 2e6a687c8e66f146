#pragma once

#include <string>

namespace QTX::veltra {

// A descriptor, closed with its holder.
class open_descriptor {
public:
    explicit open_descriptor(int fd = -1) : fd_(fd) {}
    ~open_descriptor();
    open_descriptor(open_descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    open_descriptor& operator=(open_descriptor&& other) noexcept;
    open_descriptor(const open_descriptor&) = delete;
    open_descriptor& operator=(const open_descriptor&) = delete;

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    // Another descriptor of the same open file (closed on exec); closed when none can be had.
    open_descriptor duplicate() const;
    // Closes it now; false (errno set) when the system reports the close failed, which for a file
    // just written means what was written may not have landed.
    bool close();
    // Gives the descriptor up to a holder that closes it itself (fdopendir's stream); this one
    // holds none after.
    int release();

private:
    int fd_;
};

// The name under which the system opens again the file the descriptor holds
// ("/proc/self/fd/N"), for a reader that opens by name.
std::string descriptor_name(const open_descriptor& file);

} // namespace QTX::veltra
