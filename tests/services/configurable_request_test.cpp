// A client's request on the configurable stream is read in one pass: the channel names it
// selects are those the property-tree reading of the hub selects, and the session takes its
// options from the same pass.
#include "configuration/configuration.hpp"
#include "services/tcp/configurable_request.hpp"
#include "services/tcp/session_configurable.hpp"
#include "shared_data/shared_data.hpp"

#include <gtest/gtest.h>
#include <memory>
#include <string>

namespace {

using namespace QTX::veltra;
using request_session = session_configurable<Service::configurable>;

// Checks the reading of a client's request at two levels: the parsing function against the hub's
// own reading, used as the reference, and the session that turns a request into mode, stride and
// selection. The last test goes through the session as well, with requests filled up to its size
// bound. The helper here builds deeply nested input for the first test; a depth of 2 wraps the Lq
// element in two a elements inside the root.
std::string nested(std::size_t depth) {
    std::string text = "<configurable>";
    for (std::size_t i = 0; i < depth; ++i) {
        text += "<a>";
    }
    text += "<Lq/>";
    for (std::size_t i = 0; i < depth; ++i) {
        text += "</a>";
    }
    return text + "</configurable>";
}

TEST(ConfigurableRequest, SelectsWhatTheHubsReadingSelects) {
    // Accepted and refused texts are mixed, and none is labelled, since the hub's answer decides
    // what is expected. The entry with an explicit length of 38 has 34 characters of markup, a
    // null byte and three more characters; without the length the string would end at the null
    // byte.
    const std::string requests[] = {
        "<configurable><Gq/><Lq/></configurable>",
        "<?xml version=\"1.0\"?>\n<configurable stride=\"2\"><Lq/>text<c/></configurable>",
        "<configurable><group><Gq/><sub><Lq/></sub></group><a/></configurable>",
        "<configurable><Gq mode=\"x\"/><Lq>text</Lq><c></c></configurable>",
        "<configurable><!-- <Gq/> --><![CDATA[<Lq/>]]><c/></configurable>",
        std::string("<configurable><Lq/></configurable>\0<<<", 38),
        "<configurable><Lq/></configurable><configurable><Gq/></configurable>",
        "<configurable><Unknown/></configurable>",
        "<configurable/>",
        "<configurable><Lq></configurable>",
        "<configurable><Lq/>",
        "<state/>",
        "not xml",
        nested(990),
        nested(1000),
    };
    for (const auto& text : requests) {
        SCOPED_TRACE(text.substr(0, 80));
        QTX::track::data_configurable expected;
        const bool expected_taken = shared_data::xml_configurable_to_active(text, expected);
        detail::configurable_request request;
        QTX::track::data_configurable got;
        // The order matters: names are enabled only once the text was read, its root is the
        // expected one and no second root follows. Reading alone does not refuse another root, so
        // a caller has to test these fields itself.
        const bool taken = detail::read_configurable_request(text, request) &&
                           request.root == "configurable" && request.single_root &&
                           got.set_enabled(request.names);
        EXPECT_EQ(taken, expected_taken);
        // Indexes are compared only when both readings accept, as a refused request has no
        // selection to agree on.
        if (taken && expected_taken) {
            EXPECT_EQ(got.index, expected.index);
        }
    }
}

TEST(ConfigurableRequest, TheSessionTakesItsOptionsFromTheRequest) {
    struct request_case {
        std::string text;
        bool taken;
        int mode;
        std::uint64_t stride;
    };
    constexpr int frames = QTX::io::base::mode_frame | QTX::io::base::mode_list;
    constexpr int inactive = QTX::io::base::mode_inactive;
    constexpr int state = QTX::io::base::mode_state;
    constexpr int binary = QTX::io::base::mode_binary;
    // Refused requests expect mode 0 and stride 0. The character reference &#51; stands for the
    // digit 3, so that stride is 3. Of two stride attributes the first counts, and as x is no
    // number the stride stays 0 rather than 4. A second root refuses a configurable request but
    // not a state one.
    const request_case cases[] = {
        {"<configurable><Lq/></configurable>", true, frames, 0},
        {"<configurable stride=\"3\" inactive=\"1\"><Lq/></configurable>", true, frames | inactive,
         3},
        {"<configurable stride=\"&#51;\" inactive=\"0\"><Lq/></configurable>", true, frames, 3},
        {"<configurable stride=\"x\" stride=\"4\"><Lq/></configurable>", true, frames, 0},
        {"<configurable><Lq/></configurable><state/>", false, 0, 0},
        {"<state/>", true, state, 0},
        {"<state binary=\"\"/>", true, state | binary, 0},
        {"<state mode=\"binary\"/>", true, state | binary, 0},
        {"<state mode=\"text\"/><configurable/>", true, state, 0},
        {"<stream><Lq/></stream>", false, 0, 0},
        {"", false, 0, 0},
    };
    const auto hub = std::make_shared<shared_data>(std::make_shared<configuration>());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A new session per case keeps the mode and stride of one request from showing up in the
        // next; the hub is shared by all of them.
        const auto reader = std::make_shared<request_session>(nullptr, hub);
        EXPECT_EQ(reader->parse_xml_mode(c.text), c.taken);
        EXPECT_EQ(reader->get_mode(), c.mode);
        EXPECT_EQ(reader->stride(), c.stride);
        // The selection is looked at only for accepted requests that expect frame or list mode;
        // its all flag must then follow the inactive attribute.
        if (c.taken && (c.mode & frames) != 0) {
            EXPECT_EQ(reader->selection().all, (c.mode & inactive) != 0);
        }
    }
}

// A request of the stream's bound, 1 MiB, is read whole; its selections are counted up to their
// own bound (repeats included), and one selection past it refuses the request.
TEST(ConfigurableRequest, ARequestAtTheSizeBoundIsReadWhole) {
    QTX::track::data_configurable one;
    ASSERT_TRUE(one.set_enabled(std::vector<std::string>{"Lq"}));
    // One Lq element may select several indexes, so the bound is divided by that number, rounding
    // down. With a bound of 10 and 3 indexes per element, fits would be 3: three elements give 9
    // indexes, a fourth would give 12.
    const std::size_t fits = QTX::track::data_configurable::kMaxEnabled / one.index.size();
    for (const std::size_t items : {fits, fits + 1}) {
        std::string text = "<configurable stride=\"2\">";
        for (std::size_t i = 0; i < items; ++i) {
            text += "<Lq/>";
        }
        const std::string end = "</configurable>";
        // A comment fills the rest, so both requests have the same length and differ in outcome
        // only by their number of selections. Its delimiters take 7 characters, hence a padding of
        // 100 means 93 spaces. The elements must leave at least those 7 free, or the unsigned
        // subtraction wraps around.
        const std::size_t padding = request_session::kMaxRequestSize - text.size() - end.size();
        text += "<!--" + std::string(padding - 7, ' ') + "-->" + end;
        ASSERT_EQ(text.size(), request_session::kMaxRequestSize);
        const auto reader = std::make_shared<request_session>(
            nullptr, std::make_shared<shared_data>(std::make_shared<configuration>()));
        ASSERT_EQ(reader->parse_xml_mode(text), items == fits) << items;
        if (items == fits) {
            EXPECT_EQ(reader->stride(), 2u);
            // Repeated elements are not merged: each adds its indexes again, which is what lets a
            // single name reach the bound.
            EXPECT_EQ(reader->selection().index.size(), items * one.index.size());
        }
    }
}

} // namespace
