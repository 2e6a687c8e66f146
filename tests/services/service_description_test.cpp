/*
 * Checks the two static conversions between a service type and its XML description without
 * starting any service. Writing is held to exact text, while reading is tested on its own output
 * and on foreign input. Malformed, incomplete or unrecognised input must come back as the unknown
 * type.
 */
#include "services/common/service.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using namespace QTX::veltra;

TEST(ServiceDescription, DocumentsAreExactTexts) {
    const struct {
        Service::Type type;
        std::string text;
    } cases[] = {
        {Service::console, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<service version=\"4.2.0\" "
                           "name=\"console\"/>"},
        {Service::raw,
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<service version=\"4.2.0\" name=\"raw\"/>"},
        {Service::unknown, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<error version=\"4.2.0\" "
                           "message=\"unknown service type\"/>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Service::description::type_to_xml(c.type), c.text) << c.type;
    }
    // The declaration takes 38 characters and its line feed one, so the 41-character console
    // element makes 80.
    EXPECT_EQ(Service::description::type_to_xml(Service::console).size(), 80u);
    EXPECT_EQ(Service::description::type_to_xml(Service::raw).size(), 76u);
    EXPECT_EQ(Service::description::type_to_xml(Service::unknown).size(), 94u);
}

TEST(ServiceDescription, EveryTypeReadsBack) {
    // The enumerators must stay contiguous from unknown to sensor, and one added after sensor is
    // not covered. Unknown also survives the round trip, because its error element names no
    // service.
    for (int t = Service::unknown; t <= Service::sensor; ++t) {
        const auto type = static_cast<Service::Type>(t);
        EXPECT_EQ(Service::description::xml_to_type(Service::description::type_to_xml(type)), type);
    }
}

// The name must match exactly, including case and spaces, whereas attribute order, extra
// attributes, another version or a missing declaration do not matter.
TEST(ServiceDescription, ReadsOnlyAServiceElementNamingAKnownService) {
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";
    const struct {
        std::string text;
        Service::Type type;
    } cases[] = {
        {"", Service::unknown},
        {"console", Service::unknown},
        {"{\"service\": {\"name\": \"console\"}}", Service::unknown},
        {"<service version=\"4.2.0\"/>", Service::unknown},
        {"<service name=\"Console\"/>", Service::unknown},
        {"<service name=\"console \"/>", Service::unknown},
        {"<service name=\"console\"", Service::unknown},
        {"<other name=\"console\"/>", Service::unknown},
        {declaration + "<!-- greeting --><service name=\"sensor\"/>", Service::sensor},
        {"<service extra=\"1\" name=\"preview\" version=\"9\"/>", Service::preview},
        {"<service name=\"http\"/>", Service::http},
        // Far deeper than any description: refused before the recursive reader sees it.
        {std::string(100000, '<') + "service name=\"console\"/>", Service::unknown},
        {[] {
             // Real nesting, unlike the run of brackets above: 5000 opened elements in 15000
             // characters, none closed.
             std::string deep;
             for (int i = 0; i < 5000; ++i) {
                 deep += "<a>";
             }
             return deep;
         }(),
         Service::unknown},
    };
    for (const auto& c : cases) {
        // The cut keeps a failure on the huge inputs readable, and is valid for the empty text
        // too.
        EXPECT_EQ(Service::description::xml_to_type(c.text), c.type) << c.text.substr(0, 60);
    }
}

} // namespace
