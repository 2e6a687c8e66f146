/*
 * Takes a manager through recording, closing, saving, loading, playback and clearing, with real
 * files in a temporary folder. The manager holds a record, a reader and a writer, which the tests
 * put in place through the references its accessors return. A recording is closed before it is
 * saved, and a loaded take's reader is closed before the manager loads again. Closing ends the
 * streams but keeps the objects, while clearing drops them and resets the record.
 */
#include "take_test_support.hpp"
#include "takes/take_manager.hpp"

namespace fs = std::filesystem;

namespace {

using QTX::veltra::take::frame_map;
using QTX::veltra::take::info;
using QTX::veltra::take::manager;
using take_test::make_frame;

using namespace take_test::channel;

// A writer whose close fails, as after a full disk.
class failing_writer : public QTX::veltra::take::writer_base {
public:
    bool open() override { return true; }
    // Open from construction, so a manager holding this writer has something to close without a
    // file or a call to open.
    bool is_open() const override { return open_; }
    bool write_frame(const frame_map&) override { return true; }
    // The writer counts as closed even though it reports failure, so a manager can end up not
    // writable after a failed close.
    bool close() override {
        open_ = false;
        return false;
    }
    double elapsed() const override { return 0; }
    bool write_stream_header(const frame_map&, const unsigned long&) override { return true; }

private:
    bool open_ = true;
};

class TakeManager : public take_test::temp_folder_test {
protected:
    // Records three frames through the manager as the hub does.
    void record(manager& m) {
        // The record must be filled before the writer is made from it. The frame count of 3 that
        // the tests later find in m.info() comes from this recording.
        m.info() = take_test::take_record(dir_ / "take" / "0001", 2, static_cast<int>(kGq));
        m.writer() = manager::make_writer(m.info());
        ASSERT_TRUE(m.writer()->open());
        for (std::uint64_t f = 0; f < 3; ++f) {
            // A failed ASSERT leaves this helper but not the test that called it.
            ASSERT_TRUE(m.write(make_frame(2, kGq, f)));
        }
    }
};

TEST_F(TakeManager, RecordsSavesAndLoadsATake) {
    manager m;
    EXPECT_FALSE(m.save()) << "a new manager has nothing to save";
    EXPECT_TRUE(fs::is_empty(dir_));

    record(m);
    EXPECT_TRUE(m.is_writable());
    EXPECT_FALSE(m.save()) << "refused while writing";
    EXPECT_FALSE(fs::exists(dir_ / "take" / "0001" / "take.vTake"));
    EXPECT_TRUE(m.close());
    EXPECT_FALSE(m.is_writable());
    ASSERT_NE(m.writer(), nullptr) << "closing keeps the objects";
    // Saving works now that the writer is closed, and the saved record carries the final frame
    // count.
    ASSERT_TRUE(m.save());
    EXPECT_EQ(m.info().num_frame, 3u);

    // A second manager starts with nothing in memory, so what it reports must come from the files.
    manager loaded;
    ASSERT_TRUE(loaded.load(dir_ / "take" / "0001" / "take.vTake"));
    EXPECT_EQ(loaded.info().num_frame, 3u);
    EXPECT_EQ(loaded.info().items.size(), 2u);
    loaded.reader() = manager::make_reader(loaded.info(), 0);
    ASSERT_TRUE(loaded.is_readable());
    frame_map frame;
    // The frame map has to be shaped before a frame can be read into it.
    ASSERT_TRUE(loaded.reader()->make_data_map(frame));
    ASSERT_TRUE(loaded.reader()->read_frame(0, frame));

    const info before = loaded.info();
    EXPECT_FALSE(loaded.load(dir_ / "take" / "0001" / "take.vTake")) << "refused while reading";
    EXPECT_FALSE(loaded.save());
    EXPECT_TRUE(loaded.close());
    EXPECT_FALSE(loaded.is_readable());
    EXPECT_EQ(loaded.info(), before);
    // The same call that was refused above succeeds once the reader is closed, so the refusal left
    // no lasting state.
    EXPECT_TRUE(loaded.load(dir_ / "take" / "0001" / "take.vTake"));
}

TEST_F(TakeManager, CloseReportsEveryCloseAndClosesTheReaderAnyway) {
    manager idle;
    // With neither a reader nor a writer there is nothing that can fail, so closing reports
    // success.
    EXPECT_TRUE(idle.close());

    manager m;
    record(m);
    ASSERT_TRUE(m.close());
    manager both;
    both.info() = m.info();
    both.reader() = manager::make_reader(both.info(), 0);
    ASSERT_TRUE(both.is_readable());
    // Installed beside an open reader, so one of the two closes fails. Stopping at that failure
    // would leave the reader open, which the checks below would catch.
    both.writer() = std::make_unique<failing_writer>();
    EXPECT_FALSE(both.close());
    EXPECT_FALSE(both.is_readable());
    EXPECT_FALSE(both.is_writable());
}

TEST_F(TakeManager, ClearLeavesAnEmptyManager) {
    manager m;
    record(m);
    // The writer is still open at this point, so clear has to deal with a reader and an unfinished
    // recording together.
    m.reader() = manager::make_reader(m.info(), 0);
    m.clear();
    EXPECT_FALSE(m.is_readable());
    EXPECT_FALSE(m.is_writable());
    EXPECT_EQ(m.reader(), nullptr);
    EXPECT_EQ(m.writer(), nullptr);
    EXPECT_EQ(m.info(), info{});
    // The recording it held was finished before the record went.
    info r = take_test::take_record(dir_ / "take" / "0001", 2, static_cast<int>(kGq));
    // The cleared manager no longer has the record, so a matching one is built by hand to reach
    // the same stream.
    r.num_frame = 3;
    EXPECT_TRUE(manager::make_reader(r, 0)->is_open());
}

TEST_F(TakeManager, ReaderOfAMissingStreamIsNeverEmpty) {
    const auto r = manager::make_reader(info{}, 0x8);
    // A failed open shows in is_open and not as a null pointer, so callers can ask the reader
    // directly.
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->is_open());
}

} // namespace
