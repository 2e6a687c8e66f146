/*
 * Checks how take records compare, copy timing between one another and survive self-assignment.
 * The tests work on records in memory and write no files. They start from a default record or from
 * sample_record, then change a copy and compare it with the untouched original. Timecode stands
 * outside equality, so a test that cares about it has to compare it by itself.
 */
#include "takes/info/take_info.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace {

using QTX::veltra::take::info;

// The values must differ from those the change list in EachFieldMakesRecordsDiffer assigns, or a
// change there would do nothing and its check would fail. For example, end_time is 3.0 here and
// becomes 1 there.
info sample_record() {
    info r;
    r.version = 4;
    r.uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    r.name = "take/2025-03-07/0002";
    r.description = "walk";
    r.start = QTX::format::time_point(std::chrono::seconds(1741356309));
    r.end = r.start + std::chrono::seconds(3);
    r.start_time = 0.0;
    r.end_time = 3.0;
    r.timecode = "01:02:03:04";
    r.location = {47.5, 8.25, 410};
    r.geomagnetic = {21.1, 43.2, 1.5};
    r.time_step = 0.01;
    r.num_node = 2;
    // The timing agrees with itself: 300 frames at a step of 0.01 last 3 seconds, as do end minus
    // start and end_time minus start_time.
    r.num_frame = 300;
    r.frame_stride = 32;
    r.channel_mask = 0x1;
    r.flags = 1;
    r.working = "/data/take/2025-03-07/0002";
    r.stream_path = "data.vStream";
    r.configuration_path = "configuration.vNode";
    r.configuration = "{}";
    r.items = {{1, "Hips", "Hips", "bus://a", 1, ""}, {2, "Head", "Head", "bus://a", 1, ""}};
    r.info_path = "take.vTake";
    return r;
}

TEST(TakeRecord, DefaultRecordsAreEqualAndTimecodeTakesNoPart) {
    info a;
    info b;
    EXPECT_EQ(a, b);
    b.timecode = "00:00:01:00";
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.start.time_since_epoch().count(), 0);
    EXPECT_TRUE(a.items.empty());
}

// Every field but the timecode takes part in equality.
TEST(TakeRecord, EachFieldMakesRecordsDiffer) {
    // Pairs a label for the failure message with one change to one field. A field added to the
    // comparison needs an entry here to be covered. The times move by one nanosecond, so a
    // comparison rounded to seconds or milliseconds would fail.
    const std::vector<std::pair<const char*, std::function<void(info&)>>> changes = {
        {"version", [](info& r) { r.version = 3; }},
        {"uuid", [](info& r) { r.uuid = "x"; }},
        {"name", [](info& r) { r.name = "x"; }},
        {"description", [](info& r) { r.description = "x"; }},
        {"start", [](info& r) { r.start += std::chrono::nanoseconds(1); }},
        {"end", [](info& r) { r.end += std::chrono::nanoseconds(1); }},
        {"start_time", [](info& r) { r.start_time = 1; }},
        {"end_time", [](info& r) { r.end_time = 1; }},
        {"location", [](info& r) { r.location[2] = 1; }},
        {"geomagnetic", [](info& r) { r.geomagnetic[1] = 1; }},
        {"time_step", [](info& r) { r.time_step = 1; }},
        {"num_node", [](info& r) { r.num_node = 1; }},
        {"num_frame", [](info& r) { r.num_frame = 1; }},
        {"frame_stride", [](info& r) { r.frame_stride = 1; }},
        {"channel_mask", [](info& r) { r.channel_mask = 2; }},
        {"flags", [](info& r) { r.flags = 2; }},
        {"working", [](info& r) { r.working = "w"; }},
        {"stream_path", [](info& r) { r.stream_path = "s"; }},
        {"configuration_path", [](info& r) { r.configuration_path = "c"; }},
        {"configuration", [](info& r) { r.configuration = "c"; }},
        {"items", [](info& r) { r.items.emplace_back(); }},
        {"channel uuid", [](info& r) { r.items.front().uuid = "u"; }},
        {"info_path", [](info& r) { r.info_path = "i"; }},
    };
    const info base = sample_record();
    for (const auto& [field, change] : changes) {
        // A fresh copy for each change keeps an earlier difference from hiding a field that
        // equality misses.
        info changed = base;
        change(changed);
        EXPECT_NE(changed, base) << field;
        // Both operators are asked, so that they cannot disagree about a field.
        EXPECT_FALSE(changed == base) << field;
    }
}

TEST(TakeRecord, ChannelOrderAndNaNBreakEquality) {
    const info base = sample_record();
    info swapped = base;
    // The same two channels remain and just their order differs, so equality must compare them by
    // position, not as a set.
    std::swap(swapped.items[0], swapped.items[1]);
    EXPECT_NE(swapped, base);

    info with_nan = base;
    with_nan.location[0] = std::numeric_limits<double>::quiet_NaN();
    // NaN compares unequal to itself, so even an exact copy differs. Code that uses inequality to
    // detect a change will see one whenever a coordinate is NaN.
    const info copy = with_nan;
    EXPECT_NE(copy, with_nan);
}

TEST(TakeRecord, CopyTimeFromTakesOnlyTheTiming) {
    const info source = sample_record();
    info target;
    target.uuid = "keep";
    target.name = "keep/name";
    target.channel_mask = 0x4;
    target.working = "/keep";
    target.items = {{9, "Keep", "Keep", "file://x", 4, "u"}};
    const info before = target;

    target.copy_time_from(source);

    EXPECT_EQ(target.num_frame, source.num_frame);
    EXPECT_EQ(target.start, source.start);
    EXPECT_EQ(target.end, source.end);
    EXPECT_EQ(target.start_time, source.start_time);
    EXPECT_EQ(target.end_time, source.end_time);
    // Equality ignores the timecode, so the comparison at the end of this test would not notice a
    // wrong one.
    EXPECT_EQ(target.timecode, source.timecode);
    info untimed = target;
    // Copying the earlier timing back has to undo the first copy in full.
    untimed.copy_time_from(before);
    EXPECT_EQ(untimed, before);
}

TEST(TakeRecord, SelfAssignmentKeepsChannels) {
    info r = sample_record();
    const info copy = r;
    // Going through a reference keeps this a real self-assignment without the warning compilers
    // give for "r = r". An assignment that emptied its own channels before copying them would
    // leave none here.
    info& alias = r;
    r = alias;
    EXPECT_EQ(r, copy);
    EXPECT_EQ(r.items.size(), 2u);
}

} // namespace
