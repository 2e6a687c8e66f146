// A start whose script could create none of the services it asked for: a supervisor must not
// take it for a clean stop.
#include "cli/application_fixture.hpp"
#include "net/common/held_port.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/syslog.h>

namespace {

using cli_test::application;
using ::testing::Contains;
using ::testing::HasSubstr;

TEST_F(application, a_start_that_created_none_of_its_services_ends_with_exit_code_3) {
    const net_test::held_port port;
    ASSERT_NE(port.number, 0);
    const std::string held = std::to_string(port.number);
    bootstrap("for _, name in ipairs({'console', 'http', 'monitor'}) do\n"
              "  if not manager:service(name, " +
              held +
              ") then print('failed to create service \"' .. name .. '\"') end\n"
              "end\n");
    auto child = start(in_folders());
    EXPECT_EQ(child->wait(std::chrono::seconds(120)), 3) << child->err();
    EXPECT_THAT(syslog_texts(LOG_ERR),
                Contains(HasSubstr("failed to create any of the 3 services asked for")));
}

} // namespace
