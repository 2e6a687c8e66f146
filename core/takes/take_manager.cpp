/*
 * Ties one take record to the reader and writer of its stream, with each object's own is_open
 * deciding whether the record may be loaded or saved and what close has to end.
 */
#include "takes/take_manager.hpp"

#include "takes/stream/take_reader.hpp"

namespace QTX::veltra::take {

manager::~manager() {
    // The writer refers to the record, so it goes first.
    writer_.reset();
    reader_.reset();
}

bool manager::is_readable() const {
    return reader_ && reader_->is_open();
}

bool manager::is_writable() const {
    return writer_ && writer_->is_open();
}

bool manager::load(const std::filesystem::path& path) {
    if (is_writable() || is_readable()) {
        return false;
    }
    return record_.load(path);
}

bool manager::save() {
    if (is_writable() || is_readable()) {
        return false;
    }
    // An empty `working` refuses the save only when no writer is held; a writer that is closed but
    // still in place lets the record through.
    if (!writer_ && record_.working.empty()) {
        return false;
    }
    return record_.save();
}

bool manager::close() {
    bool ok = true;
    if (is_writable()) {
        ok = writer_->close() && ok;
    }
    if (is_readable()) {
        // The call stands left of `&&`, so a false `ok` from the writer cannot short-circuit it
        // away.
        ok = reader_->close() && ok;
    }
    return ok;
}

bool manager::write(const frame_map& frame) {
    return writer_->write_frame(frame);
}

void manager::clear() {
    // The writer refers to the record: it is closed before the record it writes into changes.
    if (writer_) {
        writer_->close();
    }
    record_ = take::info{};
    reader_.reset();
    writer_.reset();
}

std::unique_ptr<reader_base> manager::make_reader(const take::info& record, int channel_mask) {
    return std::make_unique<take::reader>(record, static_cast<unsigned int>(channel_mask));
}

std::unique_ptr<writer_base> manager::make_writer(take::info& record) {
    return std::make_unique<take::writer>(record);
}

} // namespace QTX::veltra::take
