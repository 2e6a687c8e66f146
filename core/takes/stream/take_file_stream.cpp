#include "takes/stream/take_file_stream.hpp"

#include "foundation/zlib_ofstream.hpp"

#include <algorithm>
#include <cstring>

namespace QTX::veltra::take {

file_stream::file_stream(const std::string& path, std::ios_base::openmode open_mode) {
    open(path, open_mode);
}

file_stream::~file_stream() {
    close();
}

void file_stream::set_mode(compress::zlib_mode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

void file_stream::open(const std::string& path, std::ios_base::openmode) {
    close();
    std::unique_lock lock(mutex_);
    storage_ = std::make_unique<char[]>(kCapacity);
    read_pos_ = write_pos_ = size_ = 0;
    open_ = stop_ = failed_ = false;
    path_ = path;
    thread_ = std::make_unique<utility::scoped_thread>([this] { thread_fn(); });
    cv_.wait(lock, [this] { return open_ || stop_; });
}

bool file_stream::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool file_stream::write(const char* data, long n) {
    if (data == nullptr || n <= 0) {
        return false;
    }
    auto remaining = static_cast<std::size_t>(n);
    std::unique_lock lock(mutex_);
    while (remaining > 0) {
        cv_.wait(lock, [this] { return !open_ || size_ < kCapacity; });
        if (!open_) {
            lock.unlock();
            cv_.notify_all();
            return false;
        }
        // Whatever fits now goes in now; the rest follows as the thread makes room.
        const std::size_t room = kCapacity - size_;
        std::size_t count = std::min(room, remaining);
        remaining -= count;
        size_ += count;
        while (count > 0) {
            const std::size_t run = std::min(count, kCapacity - write_pos_);
            std::memcpy(storage_.get() + write_pos_, data, run);
            write_pos_ = (write_pos_ + run) % kCapacity;
            data += run;
            count -= run;
        }
        // The thread only acts on a whole piece, so smaller fills need not wake it.
        if (size_ >= kPieceSize) {
            cv_.notify_all();
        }
    }
    return true;
}

bool file_stream::close() {
    if (!thread_) {
        return true;
    }
    {
        std::lock_guard lock(mutex_);
        if (open_) {
            stop_ = true;
        }
    }
    cv_.notify_all();
    std::unique_ptr<utility::scoped_thread> thread = std::move(thread_);
    thread.reset();
    std::lock_guard lock(mutex_);
    return !failed_;
}

void file_stream::take_bytes(char* out, std::size_t n) {
    size_ -= n;
    while (n > 0) {
        const std::size_t run = std::min(n, kCapacity - read_pos_);
        std::memcpy(out, storage_.get() + read_pos_, run);
        read_pos_ = (read_pos_ + run) % kCapacity;
        out += run;
        n -= run;
    }
}

void file_stream::thread_fn() {
    std::unique_lock lock(mutex_);
    compress::zlib_ofstream output;
    output.set_mode(mode_);
    const std::string path = path_;
    lock.unlock();
    output.open(path, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
    const bool opened = output.is_open();

    lock.lock();
    open_ = opened;
    if (!opened) {
        stop_ = true;
        failed_ = true;
    }
    lock.unlock();
    cv_.notify_all();

    bool ok = opened;
    if (opened) {
        auto piece = std::make_unique<char[]>(kPieceSize);
        lock.lock();
        for (;;) {
            cv_.wait(lock, [this] { return size_ >= kPieceSize || stop_; });
            const std::size_t n = std::min(size_, kPieceSize);
            if (n == 0) {
                break;
            }
            take_bytes(piece.get(), n);
            lock.unlock();
            cv_.notify_all();
            if (!output.write(piece.get(), static_cast<std::int64_t>(n))) {
                ok = false;
                lock.lock();
                break;
            }
            lock.lock();
        }
        lock.unlock();
        // The end of a compressed stream and the last buffered bytes reach the file here, so a
        // full disk may show up only now.
        ok = output.close() && ok;
        lock.lock();
    } else {
        lock.lock();
    }
    open_ = false;
    stop_ = true;
    if (!ok) {
        failed_ = true;
    }
    lock.unlock();
    cv_.notify_all();
}

} // namespace QTX::veltra::take
