#include "configuration/configuration_log_capture.hpp"
#include "manager/clients/stand_in_service.hpp"
#include "manager/console_client/console_thread.hpp"

#include <cerrno>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

namespace {

using manager_test::console_script;
using manager_test::reply;
using manager_test::stand_in_service;
using QTX::veltra::console_thread;

// What a session showed and sent.
struct session_result {
    bool result = false;
    std::string output;
    // Holds replies with a status other than 0 as well as the client's own messages; output gets
    // the prompts and the replies with status 0.
    std::string error;
    std::vector<std::string> requests;
};

session_result run_session(const std::string& input, bool interactive,
                           std::function<std::optional<std::string>(const std::string&)> answer) {
    // Declared before the service, which keeps a pointer to its requests, so the list outlives the
    // service.
    session_result r;
    stand_in_service service(console_script(std::move(answer), &r.requests));
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    console_thread session("127.0.0.1", std::to_string(service.port()), interactive, in, out, err);
    r.result = session();
    // Waits until the script has finished with the list of requests; only then is it complete.
    service.join();
    r.output = out.str();
    r.error = err.str();
    return r;
}

// Answers like the console service for a few chunks: a loop header alone is incomplete until
// its end arrives (the service joins the lines), a call of error fails, the rest prints a line.
std::function<std::optional<std::string>(const std::string&)> lua_like() {
    // Shared, because a std::function may be copied and all copies must go on with the same
    // unfinished chunk.
    auto pending = std::make_shared<std::string>();
    return [pending](const std::string& request) -> std::optional<std::string> {
        *pending += request;
        // A copy, as the pending text is cleared before the chunk is looked at for the last time.
        const std::string chunk = *pending;
        // A plain search of the text, enough for these inputs: "for i = 1, 2 do" has "do" but no
        // "end", so it stays pending and gets status 2, the sign to continue.
        if (chunk.find("do") != std::string::npos && chunk.find("end") == std::string::npos) {
            *pending += "\n";
            return reply(2, "console:1: 'end' expected near <eof>\n");
        }
        pending->clear();
        if (chunk.find("error") != std::string::npos) {
            return reply(1, "console:1: failed\n");
        }
        // The size shows how much was joined: "x = 1" alone answers "ran 5".
        return reply(0, "ran " + std::to_string(chunk.size()) + "\n");
    };
}

TEST(console_client, splits_an_address_into_host_and_port) {
    struct address_case {
        const char* address;
        const char* host;
        const char* port;
    };
    const address_case cases[] = {
        {"", "127.0.0.1", "32075"},
        {":", "127.0.0.1", "32075"},
        {"10.1.2.3", "10.1.2.3", "32075"},
        {"10.1.2.3:", "10.1.2.3", "32075"},
        {"10.1.2.3:4000", "10.1.2.3", "4000"},
        {":4000", "127.0.0.1", "4000"},
        {"unit.local:console", "unit.local", "console"},
        {"::1", "127.0.0.1", "32075"},
        {"fe80::1:4000", "127.0.0.1", "32075"},
    };
    for (const auto& c : cases) {
        std::string host;
        std::string port;
        console_thread::split_address(c.address, host, port);
        EXPECT_EQ(host, c.host) << c.address;
        EXPECT_EQ(port, c.port) << c.address;
    }
}

// Piped input is one request, which succeeds only when its reply is done.
TEST(console_client, sends_piped_input_whole_and_shows_the_reply_where_it_belongs) {
    struct piped_case {
        const char* input;
        std::string reply;
        const char* output;
        const char* error;
        bool result;
    };
    // Status 0 goes to the output and any other to the error stream with a failed result. That
    // includes 2, since piped input has no further lines to offer, and the unknown 9.
    const piped_case cases[] = {
        {"print(1)\nprint(2)\n", reply(0, "1\n2\n"), "1\n2\n", "", true},
        {"error('x')\n", reply(1, "console:1: x\n"), "", "console:1: x\n", false},
        {"for i = 1, 2 do\n", reply(2, "console:2: 'end' expected near <eof>\n"), "",
         "console:2: 'end' expected near <eof>\n", false},
        {"odd()\n", reply(9, "status nine\n"), "", "status nine\n", false},
    };
    for (const auto& c : cases) {
        // Capturing the case by reference is enough, because run_session() joins the service
        // before it returns.
        const auto r = run_session(c.input, false, [&](const std::string&) { return c.reply; });
        EXPECT_EQ(r.result, c.result) << c.input;
        // One entry with its line ends intact: piped text is not cut into lines.
        EXPECT_EQ(r.requests, std::vector<std::string>{c.input});
        EXPECT_EQ(r.output, c.output) << c.input;
        EXPECT_EQ(r.error, c.error) << c.input;
    }
}

TEST(console_client, empty_piped_input_sends_nothing) {
    const auto r = run_session("", false, lua_like());
    // Nothing to send counts as success, not as a missing reply.
    EXPECT_TRUE(r.result);
    EXPECT_TRUE(r.requests.empty());
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, "");
}

TEST(console_client, an_interactive_session_prompts_line_by_line) {
    const auto r = run_session("x = 1\n\nfor i = 1, 2 do\n\nprint(i)\nend\nerror('y')\nlast\n",
                               true, lua_like());
    // The chunk that failed does not spoil the result: at a prompt, an error in a chunk is shown
    // and the session goes on.
    EXPECT_TRUE(r.result);
    // Empty lines are not sent; the continued lines go out one by one.
    EXPECT_EQ(r.requests, (std::vector<std::string>{"x = 1", "for i = 1, 2 do", "print(i)", "end",
                                                    "error('y')", "last"}));
    const std::string prompt(QTX::veltra::Prompt);
    const std::string more(QTX::veltra::PromptContinue);
    // The empty line after "x = 1" brings a second prompt, and the one inside the loop a second
    // continuation prompt. The joined loop has 15 + 1 + 8 + 1 + 3 = 28 characters. The failed
    // chunk adds nothing here, and the end of the input leaves a last prompt and a line end.
    EXPECT_EQ(r.output, prompt + "ran 5\n" + prompt + prompt + more + more + more + "ran 28\n" +
                            prompt + prompt + "ran 4\n" + prompt + "\n");
    EXPECT_EQ(r.error, "console:1: failed\n");
}

TEST(console_client, refuses_a_service_that_is_no_console) {
    struct greeting_case {
        std::string greeting;
        const char* error;
    };
    // The last two are reported with an empty signature, so neither a description made for
    // "Console" nor a bare "type" member passes for a console.
    const greeting_case cases[] = {
        {manager_test::service_description("raw"), "invalid console service signature, \"raw\"\n"},
        {manager_test::service_description("configurable"),
         "invalid console service signature, \"configurable\"\n"},
        {manager_test::service_description("Console"), "invalid console service signature, \"\"\n"},
        {"{\"type\": \"console\"}", "invalid console service signature, \"\"\n"},
    };
    for (const auto& c : cases) {
        stand_in_service service([&](int fd) {
            stand_in_service::send_all(fd, stand_in_service::frame(c.greeting));
            // Waiting for a byte keeps the connection open while the client judges the greeting;
            // closing at once would test a lost connection instead.
            stand_in_service::read_bytes(fd, 1);
        });
        std::istringstream in("print(1)");
        std::ostringstream out;
        std::ostringstream err;
        console_thread session("127.0.0.1", std::to_string(service.port()), false, in, out, err);
        EXPECT_FALSE(session());
        EXPECT_EQ(err.str(), c.error);
        EXPECT_EQ(out.str(), "");
    }
}

// A service that takes the connection and closes it without a greeting.
TEST(console_client, says_why_no_greeting_came) {
    // The handler returns at once, so the client's first read finds the end of the stream.
    stand_in_service service([](int) {});
    std::istringstream in("print(1)");
    std::ostringstream out;
    std::ostringstream err;
    const std::string port = std::to_string(service.port());
    console_thread session("127.0.0.1", port, false, in, out, err);
    EXPECT_FALSE(session());
    EXPECT_EQ(err.str(), "no greeting from console service, 127.0.0.1:" + port + ": End of file\n");
    EXPECT_EQ(out.str(), "");
}

// Takes nothing, failing as a full disk does.
class full_disk : public std::streambuf {
protected:
    // Zero characters taken puts the stream into its failed state. errno is set because the
    // expected message ends with the system's text for it.
    std::streamsize xsputn(const char*, std::streamsize) override {
        errno = ENOSPC;
        return 0;
    }
    // There is no buffer, so single characters end up here and must fail in the same way.
    int_type overflow(int_type) override {
        errno = ENOSPC;
        return traits_type::eof();
    }
};

// A reply that could not be shown is no success, at a terminal either: the session ends there.
TEST(console_client, a_reply_that_cannot_be_written_ends_the_session_failed) {
    for (const bool interactive : {false, true}) {
        SCOPED_TRACE(interactive ? "interactive" : "piped");
        std::vector<std::string> requests;
        stand_in_service service(console_script(lua_like(), &requests));
        // Two lines, so that a session going on after the failed write would send "b" as a second
        // request.
        std::istringstream in("a\nb\n");
        full_disk disk;
        std::ostream out(&disk);
        std::ostringstream err;
        const std::string port = std::to_string(service.port());
        console_thread session("127.0.0.1", port, interactive, in, out, err);
        EXPECT_FALSE(session());
        service.join();
        // Piped, both lines are one request. At the prompt only "a" goes out, which also shows
        // that a prompt that cannot be written does not stop the first request.
        EXPECT_EQ(requests.size(), 1u);
        EXPECT_EQ(err.str(), "failed to write the reply of console service, 127.0.0.1:" + port +
                                 ": No space left on device\n");
    }
}

TEST(console_client, reports_a_service_it_cannot_reach) {
    const manager_test::refusing_port refusing;
    std::istringstream in("print(1)");
    std::ostringstream out;
    std::ostringstream err;
    const std::string port = std::to_string(refusing.port());
    console_thread session("127.0.0.1", port, true, in, out, err);
    EXPECT_FALSE(session());
    EXPECT_EQ(err.str(), "failed to connect to console service, 127.0.0.1:" + port + "\n");
    // Even an interactive session shows no prompt before it has a connection.
    EXPECT_EQ(out.str(), "");
}

TEST(console_client, ends_quietly_when_the_service_goes_and_says_so_for_an_empty_reply) {
    struct ending_case {
        std::optional<std::string> answer;
        bool lost_message;
    };
    // No answer stands for a service that goes away, an empty string for a reply with nothing in
    // it; only the second is reported as a lost connection.
    for (const auto& c : {ending_case{std::nullopt, false}, ending_case{std::string(), true}}) {
        const auto r = run_session("a\nb\n", true, [&](const std::string&) { return c.answer; });
        EXPECT_TRUE(r.result);
        // The line "b" is never sent, since the session ends at the first missing reply.
        EXPECT_EQ(r.requests, std::vector<std::string>{"a"});
        EXPECT_EQ(r.output, std::string(QTX::veltra::Prompt) + "\n");
        // Both sides are truth values, so the quiet case must also lack the message. The port is
        // left out of the comparison.
        EXPECT_EQ(r.error.find("lost connection to console service, 127.0.0.1:") == 0,
                  c.lost_message)
            << r.error;
    }
}

// A piped request whose reply never comes fails, saying the connection was lost.
TEST(console_client, a_piped_request_without_a_reply_fails_and_says_so) {
    // The same two endings as at the prompt, but here both fail and both are reported, because a
    // piped caller has only the result and the error text to go by.
    for (const std::optional<std::string>& answer :
         {std::optional<std::string>(), std::optional<std::string>(std::string())}) {
        const auto r = run_session("a\n", false, [&](const std::string&) { return answer; });
        EXPECT_FALSE(r.result);
        EXPECT_EQ(r.requests, std::vector<std::string>{"a\n"});
        EXPECT_EQ(r.output, "");
        EXPECT_EQ(r.error.find("lost connection to console service, 127.0.0.1:"), 0u) << r.error;
    }
}

} // namespace
