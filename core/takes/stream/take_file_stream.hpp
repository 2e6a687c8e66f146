#pragma once

#include "foundation/open_descriptor.hpp"
#include "foundation/scoped_thread.hpp"
#include "foundation/zlib_context.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <ios>
#include <memory>
#include <mutex>
#include <string>

namespace QTX::veltra::take {

// The output file of a recording. `write` only copies into a ring buffer and returns; a thread of
// the stream's own drains the buffer in pieces through a plain, zlib or gzip output file, so the
// frame road never waits for compression or the disk. Once a period the thread also hands what
// it holds to the file, a compressed stream included, so a process that dies loses at most about
// a period of recording.
class file_stream {
public:
    static constexpr std::size_t kCapacity = 0x80000;
    static constexpr std::size_t kPieceSize = 0x10000;
    // What is stored reaches the file at least this often, whole pieces or not.
    static constexpr std::chrono::milliseconds kSyncPeriod{1000};

    file_stream() = default;
    file_stream(const std::string& path, std::ios_base::openmode open_mode);
    ~file_stream();
    file_stream(const file_stream&) = delete;
    file_stream& operator=(const file_stream&) = delete;

    // Takes effect at the next open.
    void set_mode(compress::zlib_mode mode);
    // Starts the writer thread on a fresh buffer and returns once the thread has tried to open
    // the file (binary output, replacing an existing file); ask is_open for the outcome.
    void open(const std::string& path, std::ios_base::openmode open_mode);
    // The same for a file already open for writing (made in its held folder); `shown` names it.
    void open(open_descriptor file, const std::string& shown);
    // False once the writer thread has ended, for instance after a failed file write.
    bool is_open() const;
    // True when all n bytes were taken. Waits only while the buffer is full; bytes larger than
    // the free room go in as the thread drains, so any size is taken without a deadlock.
    bool write(const char* data, long n);
    // Drains the buffer, finishes a compressed stream, closes the file and joins the thread.
    // True when every byte taken by write reached the closed file (true when nothing was open).
    bool close();
    // The system's error number of the failure that ended the stream (0 when none, or when the
    // system gave none).
    int error() const;

private:
    void thread_fn();
    void start(const std::string& path, open_descriptor file);

    std::unique_ptr<utility::scoped_thread> thread_;
    std::string path_;
    // The file to write through, when it was handed over open.
    open_descriptor file_;
    std::unique_ptr<char[]> storage_;
    std::size_t read_pos_ = 0;
    std::size_t write_pos_ = 0;
    std::size_t size_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
    bool stop_ = false;
    // A file write, the end of the compressed stream or the file close failed.
    bool failed_ = false;
    int error_ = 0;
    compress::zlib_mode mode_ = compress::zlib_mode::none;
};

} // namespace QTX::veltra::take
