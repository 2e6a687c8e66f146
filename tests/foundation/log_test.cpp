#include "foundation/file_size_limit.hpp"
#include "foundation/folder_walk.hpp"
#include "foundation/log.hpp"
#include "foundation/log_document.hpp"
#include "foundation/logger_callback.hpp"
#include "foundation/returns_within.hpp"
#include "foundation/small_file_system.hpp"

#include <atomic>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace {

using QTX::log::log;
using QTX::log::log_entry;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Time stamps change from run to run; golden texts compare them as "T".
std::string mask_times(const std::string& text) {
    static const std::regex json_time(R"("timestamp": "[^"]*")");
    static const std::regex xml_time(R"(time="[^"]*")");
    return std::regex_replace(std::regex_replace(text, json_time, R"("timestamp": "T")"), xml_time,
                              R"(time="T")");
}

struct callback_record {
    int severity = -1;
    std::string text;
    int code = 0;
    int calls = 0;
    int verdict = 0;
};
callback_record g_record;

int record_callback(int severity, const char* text, int code) {
    g_record.severity = severity;
    g_record.text = text;
    g_record.code = code;
    ++g_record.calls;
    return g_record.verdict;
}

class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("veltra_log_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        g_record = {};
    }
    void TearDown() override {
        QTX::veltra::logger_callback_fn.set(nullptr);
        std::filesystem::remove_all(dir_);
    }
    std::filesystem::path dir_;
};

TEST(LogEntry, SeverityNames) {
    const std::pair<int, const char*> names[] = {{0, "error"},   {1, "warn"},    {2, "info"},
                                                 {3, "trace"},   {4, "debug"},   {5, "command"},
                                                 {6, "unknown"}, {-1, "unknown"}};
    for (const auto& [value, name] : names) {
        EXPECT_STREQ(log_entry::severity_name(static_cast<log_entry::severity>(value)), name);
    }
}

TEST(LogEntry, JsonAndXmlForms) {
    struct form_case {
        log_entry::severity level;
        int code;
        const char* message;
        const char* function;
        const char* file;
        int line;
        const char* time;
        const char* json;
        const char* xml;
    };
    const form_case cases[] = {
        {log_entry::warn, 0, "hello", nullptr, nullptr, -1, "2024-01-01T00:00:00.000000000Z",
         R"({"message": "hello", "severity": "warn", "timestamp": "2024-01-01T00:00:00.000000000Z"})",
         R"(<warn time="2024-01-01T00:00:00.000000000Z">hello</warn>)"},
        {log_entry::info, 3, "a \"q\" <b> & c", "fn", "f.cpp", 12, "T",
         R"({"message": "a \"q\" <b> & c", "severity": "info", "code": 3, "timestamp": "T", )"
         R"("function": "fn", "file": "f.cpp", "line": 12})",
         R"(<info code="3" time="T" function="fn" file="f.cpp" line="12">)"
         R"(a &quot;q&quot; &lt;b&gt; &amp; c</info>)"},
        {log_entry::error, -7, "", nullptr, nullptr, -1, "", R"({"severity": "error", "code": -7})",
         R"(<error code="-7"/>)"},
        {static_cast<log_entry::severity>(-2), 0, "", nullptr, nullptr, -1, "",
         R"({"severity": "unknown"})", R"(<unknown/>)"},
    };
    for (const auto& c : cases) {
        log_entry entry(c.level, c.code, c.function, c.file, c.line);
        entry.message << c.message;
        std::ostringstream json;
        entry.to_json(json, c.time);
        EXPECT_EQ(json.str(), c.json);
        std::ostringstream xml;
        entry.to_xml(xml, c.time);
        EXPECT_EQ(xml.str(), c.xml);
    }
}

TEST(LogEntry, EmptyFiles) {
    std::ostringstream json;
    log_entry::init_json(json);
    EXPECT_EQ(json.str(), "{\"type\": \"log\", \"items\": [\n]}");
    EXPECT_EQ(json.str().size(), 29u);
    std::ostringstream xml;
    log_entry::init_xml(xml);
    EXPECT_EQ(xml.str(), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<log><active><error/><warn/>"
                         "<info/><trace/><debug/><command/></active></log>");
}

TEST_F(LogFile, JsonFileIsCompleteAfterEveryEntry) {
    const auto path = dir_ / "a.json";
    log sink(log_entry::debug);
    ASSERT_TRUE(sink.open(path.string(), log::json));
    EXPECT_EQ(read_file(path), "{\"type\": \"log\", \"items\": [\n]}");

    log_entry first(log_entry::info, 0);
    first.message << "first";
    ASSERT_TRUE(sink.write(first));
    EXPECT_EQ(mask_times(read_file(path)),
              "{\"type\": \"log\", \"items\": [\n"
              "  {\"message\": \"first\", \"severity\": \"info\", \"timestamp\": \"T\"}\n]}");

    log_entry second(log_entry::error, 12, "fn", "file.cpp", 7);
    second.message << "second " << 2;
    ASSERT_TRUE(sink.write(second));
    EXPECT_EQ(mask_times(read_file(path)),
              "{\"type\": \"log\", \"items\": [\n"
              "  {\"message\": \"first\", \"severity\": \"info\", \"timestamp\": \"T\"},\n"
              "  {\"message\": \"second 2\", \"severity\": \"error\", \"code\": 12, "
              "\"timestamp\": \"T\", \"function\": \"fn\", \"file\": \"file.cpp\", \"line\": 7}\n"
              "]}");
    EXPECT_TRUE(sink.close());
    EXPECT_FALSE(sink.close());
}

TEST_F(LogFile, XmlFileIsCompleteAfterEveryEntry) {
    const auto path = dir_ / "a.xml";
    log sink(log_entry::debug);
    ASSERT_TRUE(sink.open(path.string(), log::xml));
    const std::string head = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<log><active><error/>"
                             "<warn/><info/><trace/><debug/><command/></active>";
    EXPECT_EQ(read_file(path), head + "</log>");

    log_entry first(log_entry::info, 3);
    first.message << "one";
    ASSERT_TRUE(sink.write(first));
    log_entry second(log_entry::warn, 0);
    ASSERT_TRUE(sink.write(second));
    EXPECT_EQ(mask_times(read_file(path)),
              head + "<info code=\"3\" time=\"T\">one</info><warn time=\"T\"/></log>");

    boost::property_tree::ptree tree;
    std::ifstream in(path);
    boost::property_tree::read_xml(in, tree);
    EXPECT_EQ(tree.get<std::string>("log.info"), "one");
}

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// Python's own XML parser reads the file; one line per entry: the tag, then the text and the
// function and file attributes as UTF-8 in hexadecimal. Empty when the parser refuses the file.
std::vector<std::string> parse_with_python(const std::filesystem::path& path) {
    const std::string script = "import sys, xml.etree.ElementTree as ET\n"
                               "for e in ET.parse(sys.argv[1]).getroot():\n"
                               "    if e.tag != \"active\":\n"
                               "        print(e.tag, *[(v or \"\").encode().hex() for v in "
                               "(e.text, e.get(\"function\"), e.get(\"file\"))])\n";
    const std::string command =
        "/usr/bin/python3 -c '" + script + "' '" + path.string() + "' 2>/dev/null";
    std::vector<std::string> lines;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return lines;
    }
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) {
        std::string text(buffer);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        lines.push_back(text);
    }
    ::pclose(pipe);
    return lines;
}

// Control bytes from devices (escape sequences) and ill-formed UTF-8 would make the XML log
// unreadable; they become U+FFFD and every other character stays.
TEST_F(LogFile, XmlFileStaysReadableWithForbiddenBytes) {
    if (!std::filesystem::exists("/usr/bin/python3")) {
        GTEST_SKIP() << "no /usr/bin/python3";
    }
    const std::string fffd = "\xef\xbf\xbd";
    const struct {
        std::string message;
        const char* function;
        const char* file;
        std::string text_read;
        std::string function_read;
        std::string file_read;
    } cases[] = {
        {"\x1b[31mred\x1b[0m", nullptr, nullptr, fffd + "[31mred" + fffd + "[0m", "", ""},
        {std::string("a\0b\x07", 4), "fn\x01", "f\x7f.cpp", "a" + fffd + "b" + fffd, "fn" + fffd,
         "f\x7f.cpp"},
        {"\xff\xfe tail \xe2\x82", nullptr, "\xc3", fffd + fffd + " tail " + fffd, "", fffd},
        {"keep\ttab\nline \xc3\xa9 \xef\xbf\xbe", nullptr, nullptr,
         "keep\ttab\nline \xc3\xa9 " + fffd, "", ""},
    };
    const auto path = dir_ / "forbidden.xml";
    log sink(log_entry::debug);
    ASSERT_TRUE(sink.open(path.string(), log::xml));
    for (const auto& c : cases) {
        log_entry entry(log_entry::warn, 1, c.function, c.file, 5);
        entry.message << c.message;
        ASSERT_TRUE(sink.write(entry));
    }
    const auto lines = parse_with_python(path);
    ASSERT_EQ(lines.size(), std::size(cases)) << read_file(path);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(lines[i],
                  "warn " + hex(c.text_read) + " " + hex(c.function_read) + " " + hex(c.file_read))
            << i;
    }
}

TEST_F(LogFile, SecondOpenStartsAFreshFileAndLeavesTheFirstComplete) {
    const auto a = dir_ / "a.json";
    const auto b = dir_ / "b.json";
    log sink(log_entry::debug);
    ASSERT_TRUE(sink.open(a.string(), log::json));
    log_entry entry(log_entry::info, 0);
    entry.message << "x";
    ASSERT_TRUE(sink.write(entry));
    const std::string first_text = read_file(a);
    ASSERT_TRUE(sink.open(b.string(), log::json));
    ASSERT_TRUE(sink.write(entry));
    EXPECT_EQ(read_file(a), first_text);
    EXPECT_EQ(mask_times(read_file(b)),
              "{\"type\": \"log\", \"items\": [\n"
              "  {\"message\": \"x\", \"severity\": \"info\", \"timestamp\": \"T\"}\n]}");
}

TEST_F(LogFile, ThresholdIsASignedComparison) {
    const auto path = dir_ / "t.json";
    log system_like(log_entry::debug);
    ASSERT_TRUE(system_like.open(path.string(), log::json));
    log_entry command(log_entry::command, 0);
    command.message << "c";
    EXPECT_FALSE(system_like.write(command));
    log_entry negative(static_cast<log_entry::severity>(-1), 0);
    negative.message << "n";
    EXPECT_TRUE(system_like.write(negative));
    EXPECT_NE(read_file(path).find("\"severity\": \"unknown\""), std::string::npos);
    EXPECT_EQ(read_file(path).find("\"c\""), std::string::npos);

    log with_commands(log_entry::command);
    ASSERT_TRUE(with_commands.open((dir_ / "c.json").string(), log::json));
    EXPECT_TRUE(with_commands.write(command));
}

TEST_F(LogFile, NoFileForwardsToTheCallback) {
    log sink(log_entry::debug);
    log_entry entry(log_entry::warn, 12);
    entry.message << "to host";
    EXPECT_FALSE(sink.write(entry)); // no callback installed

    QTX::veltra::logger_callback_fn.set(&record_callback);
    EXPECT_TRUE(sink.write(entry));
    EXPECT_EQ(g_record.severity, 1);
    EXPECT_EQ(g_record.text, "to host");
    EXPECT_EQ(g_record.code, 12);

    g_record.verdict = 1;
    EXPECT_FALSE(sink.write(entry));
    EXPECT_EQ(g_record.calls, 2);

    log_entry empty(log_entry::warn, 12);
    g_record.verdict = 0;
    EXPECT_FALSE(sink.write(empty));
    EXPECT_EQ(g_record.calls, 2);
    EXPECT_FALSE(log::service_log(log_entry::info, nullptr, 0));
    EXPECT_EQ(g_record.calls, 2);
}

TEST_F(LogFile, FailedOpenFallsBackToTheCallback) {
    log sink(log_entry::debug);
    EXPECT_FALSE(sink.open((dir_ / "missing" / "x.json").string(), log::json));
    QTX::veltra::logger_callback_fn.set(&record_callback);
    log_entry entry(log_entry::info, 0);
    entry.message << "kept";
    EXPECT_TRUE(sink.write(entry));
    EXPECT_EQ(g_record.text, "kept");
}

// Nothing but a regular file becomes the log, and a FIFO in its place, read or not, never holds
// the open (and with it the start-up and every thread that logs); the cause is told, what stands
// there is left as it was, and the log open before goes on taking entries.
TEST_F(LogFile, WhatIsNoRegularFileIsRefusedWithoutWaiting) {
    const auto fifo = dir_ / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir_ / "folder.json";
    std::filesystem::create_directory(folder);
    const struct {
        const char* name;
        std::filesystem::path path;
        bool read;
        const char* cause;
    } cases[] = {
        {"a FIFO nobody reads", fifo, false, "the file is a FIFO, not a regular file"},
        {"a FIFO with a reader", fifo, true, "the file is not a regular file"},
        {"a folder", folder, false, "Is a directory"},
        {"a device", "/dev/null", false, "the file is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int reader = c.read ? ::open(c.path.c_str(), O_RDONLY | O_NONBLOCK) : -1;
        const auto before = dir_ / "before.json";
        log sink(log_entry::debug);
        ASSERT_TRUE(sink.open(before.string(), log::json));
        std::string why;
        const auto opened = test_support::returns_within(
            [&] { return sink.open(c.path.string(), log::json, &why); }, {fifo});
        ASSERT_TRUE(opened.has_value()) << "the open waited";
        EXPECT_FALSE(*opened);
        EXPECT_EQ(why, c.cause);
        EXPECT_EQ(sink.path(), before.string());
        log_entry entry(log_entry::info, 0);
        entry.message << "still logged";
        EXPECT_TRUE(sink.write(entry));
        EXPECT_NE(read_file(before).find("still logged"), std::string::npos);
        if (reader >= 0) {
            char byte = 0;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO was written";
            ::close(reader);
        }
    }
    struct stat facts {};
    ASSERT_EQ(::stat(fifo.c_str(), &facts), 0);
    EXPECT_TRUE(S_ISFIFO(facts.st_mode));
}

// A log begins its file anew: only a file that holds nothing, or a log of either format (its
// head cut short by a full disk included), may be opened as one.
// The log at a held name opens the very file the walk found, or makes the one it found missing,
// in the held folder: a file put at the name since (another file, a link, a FIFO) is refused,
// left as it is and never waited on, and the log open before goes on.
TEST_F(LogFile, AHeldNameOpensTheFileTheWalkFoundOrNone) {
    namespace fs = std::filesystem;
    std::string refusal;
    const auto start = QTX::veltra::open_start_folder(dir_.string(), refusal);
    ASSERT_TRUE(start.is_open()) << refusal;
    const std::string shown = dir_.string();
    const auto hold = [&](const char* name) {
        QTX::veltra::walk_options options;
        options.shown = shown;
        return QTX::veltra::walk_below(start, name, options, refusal);
    };
    std::ofstream(dir_ / "found.json") << "{\"type\": \"log\", \"items\": [\n]}";
    const struct {
        const char* name;
        // Put at the name after the walk: a file, a link to another file, a FIFO; none.
        const char* swapped_in;
        bool opens;
    } cases[] = {
        {"found.json", nullptr, true}, {"made.json", nullptr, true}, {"found.json", "file", false},
        {"found.json", "link", false}, {"made.json", "file", false}, {"made.json", "link", false},
        {"made.json", "fifo", false},
    };
    std::ofstream(dir_ / "other") << "another file";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", " + (c.swapped_in ? c.swapped_in : "nothing"));
        log sink(log_entry::debug);
        const auto before = dir_ / "before.json";
        ASSERT_TRUE(sink.open(before.string(), log::json));
        const auto held = hold(c.name);
        ASSERT_TRUE(held) << refusal;
        const fs::path at = dir_ / c.name;
        const std::string swapped = c.swapped_in ? c.swapped_in : "";
        if (!swapped.empty() && fs::exists(fs::symlink_status(at))) {
            fs::rename(at, dir_ / "aside");
        }
        if (swapped == "file") {
            std::ofstream(at) << "put there";
        } else if (swapped == "link") {
            fs::create_symlink(dir_ / "other", at);
        } else if (swapped == "fifo") {
            ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
        }
        std::string why;
        const auto opened = test_support::returns_within(
            [&] {
                auto file = QTX::log::open_for_log(*held, why);
                return file.is_open() && sink.open(std::move(file), at.string(), log::json, &why);
            },
            {at});
        ASSERT_TRUE(opened.has_value()) << "the open waited";
        EXPECT_EQ(*opened, c.opens) << why;
        EXPECT_EQ(sink.path(), c.opens ? at.string() : before.string());
        if (c.opens) {
            EXPECT_TRUE(read_file(at).starts_with("{\"type\": \"log\""));
        } else {
            EXPECT_EQ(why, "the file was replaced while it was opened");
            EXPECT_EQ(read_file(dir_ / "other"), "another file");
            if (swapped == "file") {
                EXPECT_EQ(read_file(at), "put there");
            }
        }
        sink.close();
        fs::remove(at);
        fs::remove(dir_ / "aside");
        std::ofstream(dir_ / "found.json") << "{\"type\": \"log\", \"items\": [\n]}";
    }
}

TEST_F(LogFile, TellsALogFileFromAnythingElseItWouldEmpty) {
    for (const auto fmt : {log::json, log::xml}) {
        log sink(log_entry::debug);
        const auto path = dir_ / (fmt == log::json ? "log.json" : "log.xml");
        ASSERT_TRUE(sink.open(path.string(), fmt));
        log_entry entry(log_entry::info, 0);
        entry.message << "an entry";
        ASSERT_TRUE(sink.write(entry));
        ASSERT_TRUE(sink.close());
    }
    const std::string json_log = read_file(dir_ / "log.json");
    const struct {
        const char* name;
        std::optional<std::string> bytes; // none: not made
        bool other;
    } cases[] = {
        {"json log", json_log, false},
        {"xml log", read_file(dir_ / "log.xml"), false},
        {"head cut short", json_log.substr(0, 5), false},
        {"empty", "", false},
        {"missing", std::nullopt, false},
        {"document", R"({"type": "take", "version": 4})", true},
        {"log text further on", "x" + json_log, true},
        {"database", std::string("SQLite format 3\0", 16), true},
        {"NUL bytes only", std::string(5000, '\0'), false},
        // What the shell's ways of clearing a file leave holds nothing to lose.
        {"echo >", "\n", false},
        {"printf blank lines", "\n\n", false},
        {"blanks, tabs and NUL bytes", std::string(" \t\r\n\0\0 ", 8) + std::string(9000, ' '),
         false},
        {"blanks, then a document", std::string(9000, ' ') + "{}", true},
        {"NUL bytes, then a document", std::string(5000, '\0') + R"({"type": "take"})", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir_ / "case";
        std::filesystem::remove(path);
        if (c.bytes) {
            std::ofstream(path, std::ios::binary) << *c.bytes;
        }
        EXPECT_EQ(QTX::log::holds_other_than_log(path.string()), c.other);
    }
    EXPECT_FALSE(QTX::log::holds_other_than_log(dir_.string()));
}

// A rotation that copies the log and truncates it while it is open leaves NUL bytes where the
// log was and the entries written after: still the log's own file, at the next start too.
TEST_F(LogFile, ALogTruncatedByARotationWhileOpenIsStillALog) {
    for (const auto fmt : {log::json, log::xml}) {
        SCOPED_TRACE(fmt == log::json ? "json" : "xml");
        log sink(log_entry::debug);
        const auto path = dir_ / "rotated";
        ASSERT_TRUE(sink.open(path.string(), fmt));
        for (const char* text : {"before the rotation", "after the rotation"}) {
            log_entry entry(log_entry::info, 0);
            entry.message << text;
            ASSERT_TRUE(sink.write(entry));
            if (std::string_view(text) == "before the rotation") {
                std::filesystem::resize_file(path, 0);
            }
        }
        EXPECT_FALSE(QTX::log::holds_other_than_log(path.string()));
        ASSERT_TRUE(sink.close());
        const std::string bytes = read_file(path);
        ASSERT_EQ(bytes.front(), '\0');
        EXPECT_NE(bytes.find("after the rotation"), std::string::npos);
        EXPECT_FALSE(QTX::log::holds_other_than_log(path.string()));
    }
}

TEST_F(LogFile, FailingStreamIsReportedNotTakenForSuccess) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no /dev/full";
    }
    for (auto fmt : {log::json, log::xml}) {
        log sink(log_entry::debug);
        EXPECT_FALSE(sink.open("/dev/full", fmt));
        log_entry entry(log_entry::info, 0);
        entry.message << "lost?";
        QTX::veltra::logger_callback_fn.set(nullptr);
        EXPECT_FALSE(sink.write(entry));
        // The entry is not lost when a host listens.
        QTX::veltra::logger_callback_fn.set(&record_callback);
        EXPECT_TRUE(sink.write(entry));
        EXPECT_EQ(g_record.text, "lost?");
        EXPECT_FALSE(sink.close());
    }
}

TEST_F(LogFile, WriteThatFailsAfterAGoodOpenGoesToTheCallback) {
    // A file size limit makes writes fail after a good open, as a full disk would.
    for (auto fmt : {log::json, log::xml}) {
        log sink(log_entry::debug);
        ASSERT_TRUE(sink.open((dir_ / "limited").string(), fmt));
        struct sigaction ignore {};
        struct sigaction previous {};
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
        rlimit unlimited{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
        rlimit limited = unlimited;
        limited.rlim_cur = 100;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

        log_entry entry(log_entry::info, 0);
        entry.message << std::string(200, 'x');
        QTX::veltra::logger_callback_fn.set(&record_callback);
        const bool with_host = sink.write(entry);
        QTX::veltra::logger_callback_fn.set(nullptr);
        const bool without_host = sink.write(entry);

        ::setrlimit(RLIMIT_FSIZE, &unlimited);
        ::sigaction(SIGXFSZ, &previous, nullptr);
        EXPECT_TRUE(with_host);
        EXPECT_EQ(g_record.calls, 1);
        EXPECT_EQ(g_record.text, std::string(200, 'x'));
        EXPECT_FALSE(without_host);
        EXPECT_FALSE(sink.close());
        g_record = {};
    }
}

// The message of each entry of a log file, in order; throws when the file is no well-formed
// document.
std::vector<std::string> messages_in(const std::filesystem::path& path, log::format fmt) {
    boost::property_tree::ptree tree;
    std::ifstream in(path);
    std::vector<std::string> messages;
    if (fmt == log::json) {
        boost::property_tree::read_json(in, tree);
        for (const auto& item : tree.get_child("items")) {
            messages.push_back(item.second.get<std::string>("message", ""));
        }
    } else {
        boost::property_tree::read_xml(in, tree);
        for (const auto& item : tree.get_child("log")) {
            if (item.first != "active") {
                messages.push_back(item.second.data());
            }
        }
    }
    return messages;
}

// The entries that the lines from `from` to `to` say were lost; -1 when one of them is no such
// line or names another cause than `cause` (any, when empty).
int lost_entries(std::vector<std::string>::const_iterator from,
                 std::vector<std::string>::const_iterator to, const std::string& cause) {
    static const std::regex line(
        R"(([0-9]+) log entr(y|ies) lost, the log file could not take (it|them): (.*))");
    int lost = 0;
    for (; from != to; ++from) {
        std::smatch parts;
        if (!std::regex_match(*from, parts, line) || (!cause.empty() && parts[4] != cause) ||
            (parts[1] == "1") != (parts[2] == "y") || (parts[2] == "y") != (parts[3] == "it")) {
            return -1;
        }
        lost += std::stoi(parts[1]);
    }
    return lost;
}

bool write_message(log& sink, const std::string& text) {
    log_entry entry(log_entry::info, 0);
    entry.message << text;
    return sink.write(entry);
}

// Makes room on the full disk (the filler removed, or the file size limit lifted), logs "after"
// when asked and closes the log, which must say that it lacks entries; the file is left as
// `copy`. Empty when every step went as it should, else what did not.
std::string free_log_close(log& sink, const std::filesystem::path& filler,
                           std::optional<test_support::file_size_limit>& limit, bool after,
                           const std::filesystem::path& file, const std::filesystem::path& copy) {
    if (limit) {
        limit.reset();
    } else {
        std::filesystem::remove(filler);
    }
    if (after && !write_message(sink, "after")) {
        return "the log took no entry once there was room";
    }
    if (sink.close()) {
        return "the close did not say the file lacks entries";
    }
    std::filesystem::copy_file(file, copy);
    return {};
}

// Logs into `folder` until its disk is full, logs twice more, makes room, logs again when
// `after` and closes; the file is left as `copy`. Empty when every step went as it should, else
// what did not. The disk is a small file system of its own, else this process's file size
// limit.
std::string fill_log_free_log(const std::filesystem::path& folder, log::format fmt,
                              bool small_file_system, bool after,
                              const std::filesystem::path& copy) {
    const auto file = folder / "log";
    const auto filler = folder / "filler";
    log sink(log_entry::debug);
    if (!sink.open(file.string(), fmt) || !write_message(sink, "before")) {
        return "the log took no entry with room";
    }
    std::optional<test_support::file_size_limit> limit;
    if (small_file_system) {
        test_support::fill_up(filler);
    } else {
        limit.emplace(std::filesystem::file_size(file) + 100);
    }
    // Longer than a page, so that no room left in the file's last block holds it, but part of it
    // is written before the write fails.
    const std::string large(6000, 'x');
    if (write_message(sink, large) || write_message(sink, large)) {
        return "an entry was taken on a full disk";
    }
    try {
        // The line about the first lost entry may fit where the second did not.
        const auto messages = messages_in(file, fmt);
        if (messages.empty() || messages.front() != "before" ||
            lost_entries(messages.begin() + 1, messages.end(), "") < 0) {
            return "the full disk's file holds more than the entry before: " + read_file(file);
        }
    } catch (const std::exception& e) {
        return std::string("the full disk's file is no document: ") + e.what();
    }
    return free_log_close(sink, filler, limit, after, file, copy);
}

// Opens a log in `folder` while its disk is full, logs once, makes room, logs again when `after`
// and closes; the file is left as `copy`. Empty when every step went as it should, else what did
// not.
std::string open_full_free_log(const std::filesystem::path& folder, log::format fmt,
                               bool small_file_system, bool after,
                               const std::filesystem::path& copy) {
    const auto file = folder / "log";
    const auto filler = folder / "filler";
    std::optional<test_support::file_size_limit> limit;
    if (small_file_system) {
        test_support::fill_up(filler);
    } else {
        // Shorter than the document's head, so that part of it is written before the write fails.
        limit.emplace(10);
    }
    log sink(log_entry::debug);
    std::string why;
    if (!sink.open(file.string(), fmt, &why)) {
        return "a full disk refused the log: " + why;
    }
    if (const std::string text = read_file(file); !text.empty()) {
        return "the full disk's file holds a part of a document: " + text;
    }
    if (write_message(sink, "while full")) {
        return "an entry was taken on a full disk";
    }
    return free_log_close(sink, filler, limit, after, file, copy);
}

// What a log meets a full disk with: the disk, whether an entry comes once there is room, the
// format; and the cause the file names for what it lost.
struct full_disk_case {
    std::string name;
    bool small_file_system;
    bool after;
    log::format fmt;
    const char* cause;
};

using full_disk_run = std::string (*)(const std::filesystem::path&, log::format, bool, bool,
                                      const std::filesystem::path&);

// Runs `run` for every case, each on a folder made anew (a small file system mounted on it for
// the disk that is one, this process's file size limit else), and checks the messages of the
// file it left; skips when no file system can be mounted.
void for_each_full_disk(
    const std::filesystem::path& dir, full_disk_run run,
    const std::function<void(const full_disk_case&, const std::vector<std::string>&)>& check) {
    std::vector<full_disk_case> cases;
    for (const auto& [disk, small, cause] :
         {std::tuple{"a file size limit", false, "File too large"},
          std::tuple{"a small file system", true, "No space left on device"}}) {
        for (const bool after : {true, false}) {
            for (const auto fmt : {log::json, log::xml}) {
                cases.push_back({std::string(disk) +
                                     (after ? ", an entry after" : ", no entry after") +
                                     (fmt == log::json ? ", JSON" : ", XML"),
                                 small, after, fmt, cause});
            }
        }
    }
    const auto folder = dir / "disk";
    const auto copy = dir / "copy";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::remove(copy);
        std::filesystem::create_directory(folder);
        const auto body = [&] { return run(folder, c.fmt, c.small_file_system, c.after, copy); };
        std::string failure;
        if (c.small_file_system) {
            const auto mounted = test_support::on_small_file_system(folder, 256 * 1024, body);
            if (!mounted.mounted) {
                GTEST_SKIP() << mounted.text;
            }
            failure = mounted.text;
        } else {
            failure = body();
        }
        ASSERT_EQ(failure, "");
        std::vector<std::string> messages;
        ASSERT_NO_THROW(messages = messages_in(copy, c.fmt)) << read_file(copy);
        check(c, messages);
    }
}

// A disk that fills while the log writes: the document stays whole (what was written of an entry
// that did not fit is taken back), logging goes on once there is room, first with a line that
// says how many entries were lost and why, and the close leaves a whole document with that line
// even when nothing was logged after the room was made.
TEST_F(LogFile, AFullDiskLeavesAWholeDocumentAndLoggingGoesOnWithRoom) {
    for_each_full_disk(dir_, &fill_log_free_log, [](const full_disk_case& c, const auto& messages) {
        // The entry before, the lines that say what was lost, the entry after.
        ASSERT_GE(messages.size(), c.after ? 3u : 2u);
        EXPECT_EQ(messages.front(), "before");
        const auto lost_end = c.after ? messages.end() - 1 : messages.end();
        EXPECT_EQ(lost_entries(messages.begin() + 1, lost_end, c.cause), 2);
        if (c.after) {
            EXPECT_EQ(messages.back(), "after");
        }
    });
}

// A disk that is full when the log is opened: the file is made and kept as the log, and once
// there is room (or at the close) it gets its head, the line that counts what was lost and the
// entries that follow, so it is a whole document.
TEST_F(LogFile, AFullDiskAtTheOpenGivesAWholeDocumentOnceThereIsRoom) {
    for_each_full_disk(
        dir_, &open_full_free_log, [](const full_disk_case& c, const auto& messages) {
            ASSERT_EQ(messages.size(), c.after ? 2u : 1u);
            EXPECT_EQ(lost_entries(messages.begin(), messages.begin() + 1, c.cause), 1);
            if (c.after) {
                EXPECT_EQ(messages.back(), "after");
            }
        });
}

TEST_F(LogFile, ConcurrentWritersLeaveAWellFormedDocument) {
    constexpr int threads = 4;
    constexpr int per_thread = 250;
    for (auto fmt : {log::json, log::xml}) {
        const auto path = dir_ / (fmt == log::json ? "c.json" : "c.xml");
        log sink(log_entry::debug);
        ASSERT_TRUE(sink.open(path.string(), fmt));
        std::vector<std::thread> writers;
        for (int t = 0; t < threads; ++t) {
            writers.emplace_back([&sink, t] {
                for (int i = 0; i < per_thread; ++i) {
                    log_entry entry(log_entry::info, t + 1);
                    entry.message << t << "-" << i;
                    sink.write(entry);
                }
            });
        }
        for (auto& w : writers) {
            w.join();
        }
        boost::property_tree::ptree tree;
        std::ifstream in(path);
        std::set<std::string> seen;
        if (fmt == log::json) {
            ASSERT_NO_THROW(boost::property_tree::read_json(in, tree));
            for (const auto& item : tree.get_child("items")) {
                seen.insert(item.second.get<std::string>("message"));
            }
        } else {
            ASSERT_NO_THROW(boost::property_tree::read_xml(in, tree));
            for (const auto& item : tree.get_child("log")) {
                if (item.first == "info") {
                    seen.insert(item.second.data());
                }
            }
        }
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
        EXPECT_EQ(seen.count("3-249"), 1u);
    }
}

// The log opened anew on its own file (manager:log naming the file it logs to) while other
// threads log: the old file's entries stop before the file is emptied, so nothing they write
// lands past the new document's end, and the file stays one whole document.
TEST_F(LogFile, OpeningItsOwnFileAgainWhileOthersLogLeavesAWholeDocument) {
    constexpr int writers_count = 3;
    constexpr int reopens = 200;
    for (auto fmt : {log::json, log::xml}) {
        SCOPED_TRACE(fmt == log::json ? "JSON" : "XML");
        const auto path = dir_ / (fmt == log::json ? "again.json" : "again.xml");
        log sink(log_entry::debug);
        ASSERT_TRUE(sink.open(path.string(), fmt));
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < writers_count; ++t) {
            writers.emplace_back([&sink, &stop, t] {
                for (int i = 0; !stop.load(); ++i) {
                    write_message(sink, std::to_string(t) + "-" + std::to_string(i));
                }
            });
        }
        bool reopened = true;
        for (int i = 0; i < reopens && reopened; ++i) {
            reopened = sink.open(path.string(), fmt);
        }
        stop = true;
        for (auto& w : writers) {
            w.join();
        }
        EXPECT_TRUE(reopened);
        ASSERT_TRUE(write_message(sink, "last"));
        ASSERT_TRUE(sink.close());
        std::vector<std::string> messages;
        ASSERT_NO_THROW(messages = messages_in(path, fmt)) << read_file(path);
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "last");
    }
}

// Where the exit test's log file lies; inherited by the child that runs the statement.
constexpr const char* kExitLogVariable = "VELTRA_TEST_EXIT_LOG";

void log_after_exit() {
    log_entry entry(log_entry::info, 0);
    entry.message << "after exit";
    const bool written = log::system_log().write(entry);
    std::_Exit(written ? 0 : 3);
}

// Threads nobody joins may log while the process exits. Here an exit handler that runs after
// the destructors of every static made later still finds the system log serving its file.
TEST(SystemLogDeathTest, ServesUntilTheProcessIsGone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (std::getenv(kExitLogVariable) == nullptr) {
        const auto path = std::filesystem::temp_directory_path() /
                          ("veltra_exit_log_" + std::to_string(::getpid()) + ".json");
        ::setenv(kExitLogVariable, path.c_str(), 1);
    }
    const std::string path = std::getenv(kExitLogVariable);
    EXPECT_EXIT(
        {
            // Registered before the log is made, so it runs after the log's destructor would.
            std::atexit(&log_after_exit);
            if (!log::system_log().open(path, log::json)) {
                std::_Exit(2);
            }
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const std::string text = read_file(path);
    EXPECT_NE(text.find("\"message\": \"after exit\""), std::string::npos) << text;
    std::filesystem::remove(path);
    ::unsetenv(kExitLogVariable);
}

TEST(SystemLog, IsOneInstanceThatDropsCommands) {
    log& a = log::system_log();
    EXPECT_EQ(&a, &log::system_log());
    log_entry command(log_entry::command, 0);
    command.message << "never";
    EXPECT_FALSE(a.write(command));
}

} // namespace
