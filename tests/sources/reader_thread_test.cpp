/*
 * Drives reader_thread through its public calls while its body runs on another thread, with a
 * scripted fake_source in place of a device. Most tests fill script_ and a node, call run, which
 * builds the reader and starts its body, and then check three places: the reader's answers, the
 * hub's state and what the script recorded. The script has to be complete before run, because the
 * body begins to use it at once. Tests that loop over cases put a new script in place for each and
 * close the reader before the next. The last test checks the calibration copy without any reader.
 */
#include "foundation/scoped_thread.hpp"
#include "sources/fake_source.hpp"
#include "sources/reader/reader_thread.hpp"
#include "sources/source_test_support.hpp"

#include <gtest/gtest.h>

namespace {

using namespace source_test;
using namespace std::chrono_literals;
using QTX::utility::scoped_thread;
using QTX::veltra::configuration;
using QTX::veltra::configuration_node;
using QTX::veltra::configuration_node_value;
using QTX::veltra::reader_thread;

// A hub over a configuration the test fills, and readers run on threads of their own.
class ReaderThread : public testing::Test {
protected:
    configuration_node_value add(const configuration_node& node) {
        configuration_node_value value;
        // The insert yields the handle that set then fills, so the returned value refers to the
        // node in the configuration.
        EXPECT_TRUE(config_->insert(node.id, value, node.parent_id));
        value.set(node);
        // A bus node is registered with false, as is an inactive one; only an active node that is
        // no bus passes true.
        hub_->register_channel(node.id, node.active && !node.bus);
        return value;
    }

    configuration_node_value add_node(const std::string& id, const std::string& source) {
        return add(configuration_node(id, id, source));
    }

    // The one node of the table tests, made on first use, with a fresh script each time.
    configuration_node_value hips() {
        // The node outlives a case: what one case changes in it, such as its source, is still
        // there in the next unless that case sets it again.
        configuration_node_value node;
        if (!config_->get_node("Hips", node)) {
            node = add_node("Hips", "file://take");
        }
        return node;
    }

    // Returns without waiting for the connection; is_connected does the waiting, up to the bound.
    // The lambda holds its own shared pointer, so the reader lives as long as its body.
    std::shared_ptr<reader_thread> run(const configuration_node_value& node,
                                       std::chrono::nanoseconds bound = 10s) {
        auto reader = std::make_shared<reader_thread>(std::make_unique<fake_source>(script_), hub_,
                                                      node, bound);
        readers_.push_back(reader);
        threads_.emplace_back([reader] { (*reader)(); });
        return reader;
    }

    // A test that stopped early leaves no body waiting for a start request.
    void TearDown() override {
        // Closing and releasing come before the threads are dropped, so that no body is still
        // waiting then. Only the current script is released; a connect held by an earlier one
        // would end at its own connect_bound.
        for (const auto& reader : readers_) {
            reader->close();
        }
        script_->release_connect();
        threads_.clear();
    }

    bool published_with(std::uint64_t key) {
        return wait_for([&] {
            // A frame that holds the channel with flags of 0 does not count, so the channel must
            // have received data.
            shared_data::frame_map frame;
            return hub_->get_all(frame, std::chrono::seconds(1)) && frame.count(key) != 0 &&
                   frame.at(key).flags != 0;
        });
    }

    std::shared_ptr<configuration> config_ = std::make_shared<configuration>();
    std::shared_ptr<shared_data> hub_ = std::make_shared<shared_data>(config_);
    std::shared_ptr<fake_script> script_ = std::make_shared<fake_script>();
    std::vector<std::shared_ptr<reader_thread>> readers_;
    // Declared last, so the threads are destroyed before the readers, the script and the hub they
    // use.
    std::vector<scoped_thread> threads_;
};

// Connected and reading are separate states: a stop ends only the reading, so the same reader can
// start again, while a close ends both and the body with them.
TEST_F(ReaderThread, StartStopAndCloseHandshakes) {
    auto node = add_node("Hips", "file://take");
    auto reader = run(node);
    ASSERT_TRUE(reader->is_connected());
    EXPECT_TRUE(hub_->is_connected("Hips"));
    EXPECT_FALSE(reader->is_reading());
    EXPECT_FALSE(reader->stop()) << "not reading: answered at once";

    ASSERT_TRUE(reader->start());
    EXPECT_TRUE(hub_->is_reading("Hips"));
    EXPECT_FALSE(reader->start()) << "reading already";
    EXPECT_TRUE(published_with(hub_->get_channel_key("Hips", false)));

    ASSERT_TRUE(reader->stop());
    EXPECT_FALSE(hub_->is_reading("Hips"));
    EXPECT_TRUE(hub_->is_connected("Hips"));
    ASSERT_TRUE(reader->start());
    ASSERT_TRUE(reader->stop());
    // Two starts succeeded. The one refused while reading never reached the source, or this would
    // be 3.
    EXPECT_EQ(script_->get(&fake_script::starts_asked), 2);

    EXPECT_TRUE(reader->close());
    EXPECT_TRUE(reader->is_terminated());
    EXPECT_FALSE(reader->is_connected());
    EXPECT_FALSE(hub_->is_connected("Hips"));
    EXPECT_EQ(script_->get(&fake_script::closes), 2) << "after the loop and on the way out";
    // The source is given the uri without its scheme. Reading the field without the lock is
    // possible because the body has ended.
    EXPECT_EQ(script_->uri, "take");
}

TEST_F(ReaderThread, CloseWhileWaitingForAStartEndsTheBody) {
    auto node = add_node("Hips", "file://take");
    auto reader = run(node);
    ASSERT_TRUE(reader->is_connected());
    reader->close();
    EXPECT_TRUE(reader->is_terminated());
    EXPECT_EQ(script_->get(&fake_script::starts_asked), 0);
    EXPECT_FALSE(hub_->is_connected("Hips"));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(reader->start()) << "closed";
    // The reader's bound is 10 s here, so an answer within 1 s cannot come from a wait that ran
    // out.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s) << "answered without waiting";
}

// A source that never connects: every wait of a caller ends at the bound with false, and the
// body ends once the source's own connect gives up.
TEST_F(ReaderThread, SourceThatNeverConnectsIsWaitedForBoundedly) {
    script_->hold_connect = true;
    auto node = add_node("Hips", "file://take");
    // Each of the two calls below may wait 200 ms, about 400 ms together. The 3 s limit leaves
    // room for a busy machine and is still below the 5 s after which the held connect gives up by
    // itself.
    auto reader = run(node, 200ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(reader->is_connected());
    EXPECT_FALSE(reader->start());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 3s);
    EXPECT_TRUE(reader->is_connect_pending());
    reader->close();
    EXPECT_FALSE(reader->is_connect_pending());
    // The script still answers true, so this connect succeeds late; the body has to end all the
    // same because the reader was closed before.
    script_->release_connect();
    // The body ends once its connect returns, which a busy machine may take longer than the
    // reader's own bound to schedule.
    EXPECT_TRUE(wait_for([&] { return reader->is_terminated(); }));
}

TEST_F(ReaderThread, FailuresEndTheReaderWithTheirLines) {
    struct failure_case {
        const char* name;
        void (*script)(fake_script&);
        bool connects;
        std::string logged;
    };
    // The source's error text is appended after a comma only when there is one, as the two read
    // cases show. A source whose name does not match the node's "file" scheme is refused without a
    // log line.
    const failure_case cases[] = {
        {"connect", [](fake_script& s) { s.connects = false; }, false,
         "failed to connect to Node id, \"Hips\""},
        {"read_with_text",
         [](fake_script& s) {
             s.frames_before_failure = 3;
             s.error = "boom";
         },
         true, "failed to read frame, boom"},
        {"read", [](fake_script& s) { s.frames_before_failure = 0; }, true, "failed to read frame"},
        {"name", [](fake_script& s) { s.name = "usb"; }, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = std::make_shared<fake_script>();
        c.script(*script_);
        configuration_node_value node = hips();
        // Made before the reader runs, so that lines logged during the connect are caught too.
        log_capture log;
        auto reader = run(node);
        EXPECT_EQ(reader->is_connected(), c.connects);
        if (c.connects) {
            reader->start();
        }
        // For the read cases this turns false only once the body has met the failing frame, so it
        // is polled rather than asked once.
        EXPECT_TRUE(wait_for([&] { return !reader->is_connected(); }));
        reader->close();
        EXPECT_TRUE(reader->is_terminated());
        EXPECT_FALSE(hub_->is_connected("Hips"));
        const auto lines = log.take();
        if (c.logged.empty()) {
            EXPECT_TRUE(lines.empty());
        } else {
            ASSERT_FALSE(lines.empty());
            // Only the first line is compared; others may follow it.
            EXPECT_EQ(lines[0].text, c.logged);
        }
    }
}

TEST_F(ReaderThread, StartFailureAnswersFalse) {
    script_->starts = false;
    auto node = add_node("Hips", "file://take");
    auto reader = run(node);
    ASSERT_TRUE(reader->is_connected());
    EXPECT_FALSE(reader->start());
    // The answer to start can come before the body has fully ended, so either state is accepted.
    EXPECT_TRUE(reader->is_terminated() || !reader->is_connected());
}

// The channel flags the source is started with follow the final mask.
TEST_F(ReaderThread, ChannelMasksFromOptionsAndSource) {
    struct mask_case {
        const char* name;
        std::string source;
        int default_mask;
        int allowed_mask;
        std::int32_t channel_flags;
    };
    const mask_case cases[] = {
        // Sensor triples, no orientation by the source: the pipeline orients.
        {"default", "file://take", 0x700, 0x700, 0x2F},
        {"raw_only", "file://take:raw=1", 0x7000, 0x7000, 0x10},
        {"output_over_raw", "file://take:output=1", 0x1000, 0x1000, 0x3F},
        {"sensor_by_orienting_source", "file://take:sensor=1", 0x713, 0x713, 0x08},
        {"output_by_orienting_source", "file://take:output=1", 0x1F80013, 0x1F80013, 0x27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_ = std::make_shared<fake_script>();
        // Both masks are equal in each row, so the fake never answers with a bit outside that
        // value: a request that shares bits with it is narrowed to them, and one that shares none
        // gets the whole value.
        script_->default_mask = c.default_mask;
        script_->allowed_mask = c.allowed_mask;
        configuration_node_value node = hips();
        node.update([&](configuration_node& n) { n.source = c.source; });
        auto reader = run(node);
        ASSERT_TRUE(reader->is_connected());
        ASSERT_TRUE(reader->start());
        // A start that answered true has already passed its settings to the source. A node that is
        // no bus gives exactly one entry.
        const auto settings = script_->get(&fake_script::started_with);
        ASSERT_EQ(settings.size(), 1u);
        EXPECT_EQ(settings[0].channel_flags, c.channel_flags);
        reader->close();
        EXPECT_TRUE(reader->is_terminated());
    }
}

TEST_F(ReaderThread, PreparesNodesFromTheSourceAndTheReference) {
    // Not real time: the node keeps its own range; a time step of 0 that the source cannot
    // give becomes 0.01; a node without a reference takes the hub's.
    configuration_node own("Hips", "Hips", "file://take");
    // The fake's own time_step is also 0 by default, so neither side has a usable value and the
    // fallback of 0.01 applies.
    own.time_step = 0;
    own.calibrate.fill(3);
    auto node = add(own);
    auto reader = run(node);
    ASSERT_TRUE(reader->is_connected());
    configuration_node got = node.get();
    EXPECT_EQ(got.time_step, 0.01);
    // The node was never given a range, so 2 is what a new node holds; the script's 0 must not
    // replace it.
    EXPECT_EQ(got.gselect, 2);
    EXPECT_EQ(got.geomagnetic, hub_->get_reference());
    EXPECT_EQ(got.calibrate[0], 3) << "only a device resets calibration";
    reader->close();
    ASSERT_TRUE(reader->is_terminated());

    // Real time: the device decides range, time step and version and resets the calibration.
    script_ = std::make_shared<fake_script>();
    script_->realtime = true;
    script_->gselect = 8;
    script_->time_step = 0.005;
    script_->hardware_version = 14;
    auto device = add_node("Chest", "file://device");
    // Both fields get values that differ from the expected result, so the checks below show that
    // they were overwritten: calibration returns to pairs of 0 and 1, and the reference becomes
    // the hub's.
    device.update([](configuration_node& n) {
        n.calibrate.fill(3);
        n.geomagnetic = {1, 2, 3, 0, 1, 0};
    });
    auto second = run(device);
    ASSERT_TRUE(second->is_connected());
    got = device.get();
    EXPECT_EQ(got.gselect, 8);
    EXPECT_EQ(got.time_step, 0.005);
    EXPECT_EQ(got.node_version, 14);
    EXPECT_EQ(got.calibrate[0], 0);
    EXPECT_EQ(got.calibrate[1], 1);
    EXPECT_EQ(got.geomagnetic, hub_->get_reference()) << "a device takes the hub's reference";
    EXPECT_EQ(got.flags & 0x7u, 0u);
}

TEST_F(ReaderThread, FilterStrideSetting) {
    struct stride_case {
        const char* text;
        bool connects;
        std::int32_t stride;
    };
    // A negative stride is taken as 0, while text that is no number, the empty text included,
    // keeps the reader from connecting.
    for (const auto& c : {stride_case{"4", true, 4}, stride_case{"-3", true, 0},
                          stride_case{"abc", false, 0}, stride_case{"", false, 0}}) {
        SCOPED_TRACE(c.text);
        script_ = std::make_shared<fake_script>();
        // Written before the reader runs, because the setting is read on the way to the
        // connection.
        ASSERT_TRUE(hub_->write_system_nvp("imu_filter_stride", c.text));
        configuration_node_value node = hips();
        log_capture log;
        auto reader = run(node);
        EXPECT_EQ(reader->is_connected(), c.connects);
        if (c.connects) {
            ASSERT_TRUE(reader->start());
            EXPECT_EQ(script_->get(&fake_script::started_with)[0].filter_stride, c.stride);
        } else {
            EXPECT_FALSE(log.take().empty()) << "the conversion's own text";
        }
        reader->close();
        EXPECT_TRUE(reader->is_terminated());
    }
}

// A bus source serves the configured children it lists; a child it does not list makes the
// mapping invalid, and samples of entries nobody configured are left out of every frame.
TEST_F(ReaderThread, BusMappingOfChildren) {
    script_->bus = true;
    // The three samples get keys 1, 2 and 3, in the order of the channels "x", "a" and "b". No
    // child names "x", so the wanted samples are the second and third, and a mapping that merely
    // counted children would pick the wrong ones.
    script_->samples = 3;
    script_->channels = {"x", "a", "b"};
    configuration_node bus("Suit", "Suit", "file://bus");
    bus.bus = true;
    auto suit = add(bus);
    // The ids are upper case and the channel names lower case: a child is matched by the last part
    // of its uri, not by its id.
    for (const std::string id : {"A", "B"}) {
        // White space around a child's uri does not count.
        configuration_node child(id, id, "file:// bus/" + std::string(id == "A" ? "a " : "b"));
        child.parent = "Suit";
        add(child);
    }
    auto reader = run(suit);
    ASSERT_TRUE(reader->is_connected());
    EXPECT_EQ(script_->options.at("bus"), 1) << "a file node with the bus flag";
    ASSERT_TRUE(reader->start());
    for (const std::string id : {"A", "B"}) {
        EXPECT_TRUE(published_with(hub_->get_channel_key(id, false))) << id;
    }
    // One entry for each configured child; "x" gets none.
    EXPECT_EQ(script_->get(&fake_script::started_with).size(), 2u);
    reader->close();
    ASSERT_TRUE(reader->is_terminated());

    // A child the source does not list.
    configuration_node missing("C", "C", "file://bus/c");
    missing.parent = "Suit";
    // Joins A and B under the same bus, so two of three children are still listed and the single
    // missing one must be enough to refuse the connection.
    add(missing);
    script_ = std::make_shared<fake_script>();
    script_->bus = true;
    script_->channels = {"a", "b"};
    log_capture log;
    auto invalid = run(suit);
    EXPECT_FALSE(invalid->is_connected());
    EXPECT_TRUE(invalid->is_terminated());
    const auto lines = log.take();
    ASSERT_EQ(lines.size(), 2u);
    // The first line names the entry by its uri part, "c"; the second names the bus node by its
    // id.
    EXPECT_EQ(lines[0].text, "missing bus entry for Node id, \"c\"");
    EXPECT_EQ(lines[1].text, "bus source invalid for Node id, \"Suit\"");
}

TEST(SparseCalibrationCopy, CopiesOnlyBlocksThatCarryCalibration) {
    struct copy_case {
        const char* name;
        std::array<double, 6> block;
        bool copied;
    };
    // A block of zeros is skipped just like an identity. The tolerance lies between the two small
    // offsets: 1e-16 still passes for identity and 1e-14 does not.
    const copy_case cases[] = {
        {"identity", {0, 1, 0, 1, 0, 1}, false},
        {"zeros", {0, 0, 0, 0, 0, 0}, false},
        {"one_value_off_identity", {1e-14, 1, 0, 1, 0, 1}, true},
        {"within_tolerance", {1e-16, 1, 0, 1, 0, 1}, false},
        {"scaled", {0.1, 1.02, -0.2, 0.98, 0, 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t block = 0; block < 3; ++block) {
            // All three blocks carry the same values; the loop around this only chooses which of
            // them is checked.
            std::array<double, 18> from{};
            for (std::size_t b = 0; b < 3; ++b) {
                std::copy(c.block.begin(), c.block.end(), from.begin() + 6 * b);
            }
            std::array<double, 18> to;
            // None of the cases contains a 7, so a block that still holds it was not written.
            to.fill(7);
            QTX::veltra::sparse_calibration_copy(from, to);
            for (std::size_t i = 0; i < 6; ++i) {
                // For block 1 and i 3 this looks at index 9, which is 0.98 in the scaled case and
                // 7 in the identity case.
                EXPECT_EQ(to[6 * block + i], c.copied ? c.block[i] : 7);
            }
        }
    }
}

} // namespace
