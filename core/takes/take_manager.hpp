#pragma once

#include "takes/info/take_info.hpp"
#include "takes/stream/take_reader_base.hpp"
#include "takes/stream/take_writer.hpp"

#include <filesystem>
#include <memory>

namespace QTX::veltra::take {

// One take: its record and at most one reader and one writer of its stream. No lock of its own:
// its holder serialises every call.
class manager {
public:
    manager() = default;
    ~manager();
    manager(const manager&) = delete;
    manager& operator=(const manager&) = delete;

    take::info& info() { return record_; }
    const take::info& info() const { return record_; }
    std::unique_ptr<reader_base>& reader() { return reader_; }
    const std::unique_ptr<reader_base>& reader() const { return reader_; }
    std::unique_ptr<writer_base>& writer() { return writer_; }
    const std::unique_ptr<writer_base>& writer() const { return writer_; }

    bool is_readable() const;
    bool is_writable() const;

    // Both refused while a reader or writer is open.
    bool load(const std::filesystem::path& path);
    bool save();
    // Closes the writer, then the reader (even when the writer failed); true when every close
    // made succeeded. The objects stay, closed.
    bool close();
    // Hands the frame to the writer, which must be present.
    bool write(const frame_map& frame);
    // A default record and neither reader nor writer.
    void clear();

    // A reader over the record's stream; bits 0x8 and 0x40 of the mask ask for the derived `r`
    // and `lt` channels. Never empty: ask is_open whether the stream could be opened.
    static std::unique_ptr<reader_base> make_reader(const take::info& record, int channel_mask);
    // A writer that updates the record as it writes; the record must outlive the writer.
    static std::unique_ptr<writer_base> make_writer(take::info& record);

private:
    take::info record_;
    std::unique_ptr<reader_base> reader_;
    std::unique_ptr<writer_base> writer_;
};

} // namespace QTX::veltra::take
