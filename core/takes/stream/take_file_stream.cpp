#include "takes/stream/take_file_stream.hpp"

#include "foundation/zlib_ofstream.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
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
    start(path, open_descriptor());
}

void file_stream::open(open_descriptor file, const std::string& shown) {
    start(shown, std::move(file));
}

void file_stream::start(const std::string& path, open_descriptor file) {
    close();
    std::unique_lock lock(mutex_);
    storage_ = std::make_unique<char[]>(kCapacity);
    read_pos_ = write_pos_ = size_ = 0;
    open_ = stop_ = failed_ = false;
    path_ = path;
    file_ = std::move(file);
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
        // Whatever fits now goes in now; the rest follows as the thread makes room. The free
        // room belongs to this side alone, so the copy runs without the lock.
        const std::size_t count = std::min(kCapacity - size_, remaining);
        std::size_t at = write_pos_;
        lock.unlock();
        for (std::size_t left = count; left > 0;) {
            const std::size_t run = std::min(left, kCapacity - at);
            std::memcpy(storage_.get() + at, data, run);
            at = (at + run) % kCapacity;
            data += run;
            left -= run;
        }
        lock.lock();
        write_pos_ = at;
        const std::size_t before = size_;
        size_ += count;
        remaining -= count;
        // The thread waits only while less than a piece is stored, so only the fill that
        // completes a piece needs to wake it.
        if (before < kPieceSize && size_ >= kPieceSize) {
            cv_.notify_all();
        }
    }
    return open_;
}

int file_stream::error() const {
    std::lock_guard lock(mutex_);
    return error_;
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

void file_stream::thread_fn() {
    std::unique_lock lock(mutex_);
    compress::zlib_ofstream output;
    output.set_mode(mode_);
    const std::string path = path_;
    open_descriptor file = std::move(file_);
    lock.unlock();
    if (file.is_open()) {
        output.open(std::move(file));
    } else {
        output.open(path, std::ios_base::out | std::ios_base::binary | std::ios_base::trunc);
    }
    const bool opened = output.is_open();

    lock.lock();
    open_ = opened;
    if (!opened) {
        stop_ = true;
        failed_ = true;
        error_ = errno;
    }
    lock.unlock();
    cv_.notify_all();

    bool ok = opened;
    lock.lock();
    auto last_sync = std::chrono::steady_clock::now();
    bool unsynced = false;
    while (opened) {
        const auto due = last_sync + kSyncPeriod;
        cv_.wait_until(lock, due, [this] { return size_ >= kPieceSize || stop_; });
        // Once a period everything stored goes out, so a crash loses at most about a period.
        const bool syncing = !stop_ && std::chrono::steady_clock::now() >= due;
        while (size_ >= kPieceSize || ((syncing || stop_) && size_ > 0)) {
            // Stored bytes belong to this side until they are released, so the file write reads
            // them in place, without the lock; a piece ends early at the end of the storage.
            const std::size_t n = std::min({size_, kPieceSize, kCapacity - read_pos_});
            const char* piece = storage_.get() + read_pos_;
            lock.unlock();
            const bool written = output.write(piece, static_cast<std::int64_t>(n));
            lock.lock();
            if (!written) {
                ok = false;
                break;
            }
            unsynced = true;
            read_pos_ = (read_pos_ + n) % kCapacity;
            size_ -= n;
            if (!stop_) {
                cv_.notify_all();
            }
        }
        if (!ok || stop_) {
            break;
        }
        if (syncing) {
            if (unsynced) {
                lock.unlock();
                ok = output.sync();
                lock.lock();
                unsynced = false;
                if (!ok) {
                    break;
                }
            }
            last_sync = std::chrono::steady_clock::now();
        }
    }
    if (opened) {
        lock.unlock();
        // The end of a compressed stream and the last buffered bytes reach the file here, so a
        // full disk may show up only now.
        ok = output.close() && ok;
        lock.lock();
    }
    open_ = false;
    stop_ = true;
    if (!ok) {
        failed_ = true;
        error_ = output.error();
    }
    lock.unlock();
    cv_.notify_all();
}

} // namespace QTX::veltra::take
