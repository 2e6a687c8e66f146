/*
 * Checks uuid creation and parsing, environment variables and base64 encoding, mostly through
 * return values together with what happens to the output argument on failure. The program defines
 * its own getrandom, which passes requests on to the kernel unless g_random_source_fails is set.
 * That flag and the process environment are shared by all tests here, so a test that changes
 * either puts it back before it ends.
 */
#include "foundation/base64.hpp"
#include "foundation/environment.hpp"
#include "foundation/uuid.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {
// Set to make the operating system's random source fail.
std::atomic<bool> g_random_source_fails{false};
} // namespace

// Stands in for the C library's getrandom in this test program, failing on demand.
extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
    // Follows the getrandom contract for failure: -1 with the reason in errno, and the buffer left
    // unwritten.
    if (g_random_source_fails.load()) {
        errno = EIO;
        return -1;
    }
    // Goes to the kernel by number, since calling getrandom by name would call this very function
    // again.
    return ::syscall(SYS_getrandom, buffer, length, flags);
}

namespace {

using QTX::utility::base64;
using QTX::utility::environment;
using QTX::utility::uuid;

TEST(Uuid, DefaultIsInvalidAndWritesNothing) {
    uuid id;
    EXPECT_FALSE(id.is_valid());
    std::string out = "unchanged";
    EXPECT_FALSE(id.to_string(out));
    EXPECT_EQ(out, "unchanged");
    // The nonzero first byte is a marker: a refused to_buffer must leave it alone.
    char buf[16] = {1};
    EXPECT_FALSE(id.to_buffer(buf));
    EXPECT_EQ(buf[0], 1);
}

TEST(Uuid, RandomValuesAreVersionFourAndRoundTrip) {
    uuid maker;
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(maker.from_random());
        std::string text;
        ASSERT_TRUE(maker.to_string(text));
        ASSERT_EQ(text.size(), 36u);
        // The version digit opens the third group: 8 + 1 + 4 + 1 characters come before it, hence
        // index 14.
        EXPECT_EQ(text[14], '4');
        // The fourth group starts five characters later, at 19. Its top two bits are binary 10,
        // which leaves the digits 8, 9, a and b.
        EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(text, [&] {
            std::string lower = text;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            return lower;
        }());
        // Duplicates collapse in the set, so its final size of 100 proves that every round gave a
        // new value.
        seen.insert(text);

        char raw[16];
        ASSERT_TRUE(maker.to_buffer(raw));
        uuid copy;
        ASSERT_TRUE(copy.from_buffer(raw));
        std::string copied;
        ASSERT_TRUE(copy.to_string(copied));
        EXPECT_EQ(copied, text);

        uuid parsed;
        ASSERT_TRUE(parsed.from_string(text));
        std::string reparsed;
        ASSERT_TRUE(parsed.to_string(reparsed));
        EXPECT_EQ(reparsed, text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(Uuid, TextForms) {
    struct text_case {
        std::string text;
        bool valid;
        std::string canonical; // the text after validate
    };
    // A text that passes is rewritten to lower case with hyphens and without braces. One that
    // fails must come back unchanged, so its third column repeats the first.
    const text_case cases[] = {
        {"{0123ABCD-89AB-4DEF-8123-456789ABCDEF}", true, "0123abcd-89ab-4def-8123-456789abcdef"},
        {"0123abcd89ab4def8123456789abcdef", true, "0123abcd-89ab-4def-8123-456789abcdef"},
        {"{0123abcd89ab4def8123456789abcdef}", true, "0123abcd-89ab-4def-8123-456789abcdef"},
        // The variant bits are not checked.
        {"0123abcd-89ab-4def-0123-456789abcdef", true, "0123abcd-89ab-4def-0123-456789abcdef"},
        {"{0123abcd-89ab-3def-8123-456789abcdef}", false, "{0123abcd-89ab-3def-8123-456789abcdef}"},
        {"00000000-0000-0000-0000-000000000000", false, "00000000-0000-0000-0000-000000000000"},
        {"0123abcd-89ab-4def-8123-456789abcde", false, "0123abcd-89ab-4def-8123-456789abcde"},
        {"0123abcd-89ab4def-8123-456789abcdef", false, "0123abcd-89ab4def-8123-456789abcdef"},
        {"0123abcd89ab-4def-8123-456789abcdef", false, "0123abcd89ab-4def-8123-456789abcdef"},
        {"0123abcd-89ab-4def-8123-456789abcdef ", false, "0123abcd-89ab-4def-8123-456789abcdef "},
        {"{0123abcd-89ab-4def-8123-456789abcdef", false, "{0123abcd-89ab-4def-8123-456789abcdef"},
        {"0123abcd-89ab-4def-8123-456789abcdeg", false, "0123abcd-89ab-4def-8123-456789abcdeg"},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        // validate rewrites its argument in place, so each row is tried on a copy.
        std::string text = c.text;
        EXPECT_EQ(uuid::validate(text), c.valid) << c.text;
        EXPECT_EQ(text, c.canonical) << c.text;
    }
}

TEST(Uuid, MalformedTextKeepsTheValue) {
    uuid id;
    ASSERT_TRUE(id.from_random());
    std::string before;
    ASSERT_TRUE(id.to_string(before));
    // Unparsable text leaves the old value, while the well-formed version 3 text further down
    // replaces it. Both return false, so the result alone does not tell whether the value
    // survived.
    EXPECT_FALSE(id.from_string("not a uuid"));
    std::string after;
    ASSERT_TRUE(id.to_string(after));
    EXPECT_EQ(after, before);
    // A well-formed text of another version is stored, and is then invalid.
    EXPECT_FALSE(id.from_string("0123abcd-89ab-3def-8123-456789abcdef"));
    EXPECT_FALSE(id.is_valid());
}

TEST(Uuid, FailingRandomSourceGivesNil) {
    uuid id;
    // Starts from a valid value, so that the invalid state below can only come from the failed
    // call.
    ASSERT_TRUE(id.from_random());
    g_random_source_fails = true;
    const bool made = id.from_random();
    // Cleared before the checks, because the flag is global and would also fail the last
    // from_random here and later tests.
    g_random_source_fails = false;
    EXPECT_FALSE(made);
    EXPECT_FALSE(id.is_valid());
    char raw[16];
    EXPECT_FALSE(id.to_buffer(raw));
    EXPECT_TRUE(id.from_random());
}

TEST(Environment, ReadAndWriteDoNotOverride) {
    // The process id makes it unlikely that the variable was inherited, which the first read
    // relies on.
    const std::string name = "VELTRA_TEST_ENV_" + std::to_string(::getpid());
    std::string out = "unchanged";
    EXPECT_FALSE(environment::read(name, out));
    EXPECT_EQ(out, "unchanged");
    EXPECT_TRUE(environment::write(name, "first"));
    EXPECT_TRUE(environment::read(name, out));
    EXPECT_EQ(out, "first");
    // Writing to an existing name reports success yet keeps "first", so true does not mean that
    // the new value was stored.
    EXPECT_TRUE(environment::write(name, "second"));
    EXPECT_TRUE(environment::read(name, out));
    EXPECT_EQ(out, "first");
    // An equals sign separates name from value in the environment, so it cannot be part of a name.
    EXPECT_FALSE(environment::write("BAD=NAME", "x"));
    EXPECT_FALSE(environment::write("", "x"));
    ::unsetenv(name.c_str());
}

TEST(Base64, Vectors) {
    // One and two leftover bytes need two and one padding signs. The explicit length 3 keeps the
    // leading NUL in the string, and those bytes reach both "/" and "+".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"a", "YQ=="},          {"ab", "YWI="},
        {"abc", "YWJj"}, {"foobar", "Zm9vYmFy"}, {std::string("\0\xff\xfe", 3), "AP/+"},
    };
    for (const auto& [data, text] : cases) {
        EXPECT_EQ(base64::encode(data), text);
    }
    const std::string long_text = base64::encode(std::string(100, 'x'));
    // 100 bytes make 34 groups of three, the last one padded, and 34 * 4 = 136 characters.
    EXPECT_EQ(long_text.size(), 136u);
    EXPECT_EQ(long_text.find('\n'), std::string::npos);
    // Every byte value, and no closing NUL carried into the text.
    std::string all_bytes;
    // The counter is an int because an 8-bit one could not reach 256 and end the loop.
    for (int b = 0; b < 256; ++b) {
        all_bytes += static_cast<char>(b);
    }
    const std::string all_text = base64::encode(all_bytes);
    // 256 bytes are 85 full groups and one byte over: 86 * 4 = 344. The lone last byte 0xFF gives
    // the closing "/w==".
    EXPECT_EQ(all_text.size(), 344u);
    EXPECT_EQ(all_text.substr(0, 12), "AAECAwQFBgcI");
    EXPECT_EQ(all_text.substr(all_text.size() - 8), "/P3+/w==");
}

} // namespace
