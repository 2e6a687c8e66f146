#include "configuration/path_search.hpp"
#include "foundation/another_user.hpp"
#include "foundation/logger_callback.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using QTX::veltra::path_search;

namespace {

struct logged {
    int severity;
    std::string text;
    int code;
};
std::vector<logged> g_logged;

int capture(int severity, const char* text, int code) {
    g_logged.push_back({severity, text, code});
    return 0;
}

// base/a and base/b are the roots; base/outside and base/x.txt lie outside them, reachable
// from inside a only through the link base/a/escape and the dangling link base/a/report.txt
// (whose target, not there yet, is where a write through it would create a file). base/outside
// belongs to another user where the tests can give it away: neither link is then followed; where
// they cannot, it is the roots' owner's own and both are followed like any link that owner made.
class PathSearch : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() / ("veltra-path-" + std::to_string(::getpid()));
        fs::remove_all(base_);
        for (const char* dir : {"a/doc", "a/sub", "a/take/t5", "b", "ab", "outside"}) {
            fs::create_directories(base_ / dir);
        }
        for (const char* file : {"a/doc/index.html", "a/file.txt", "b/doc", "b/only_b.txt",
                                 "outside/secret.txt", "x.txt"}) {
            std::ofstream(base_ / file) << "x";
        }
        fs::create_directory_symlink(base_ / "outside", base_ / "a/escape");
        fs::create_directory_symlink(base_ / "a/sub", base_ / "a/inner");
        fs::create_directory_symlink(base_ / "a", base_ / "alink");
        fs::create_symlink(base_ / "a/loop", base_ / "a/loop");
        foreign_ = test_support::give_to_another_user(base_ / "outside");
        fs::create_symlink("../outside/planted.txt", base_ / "a/report.txt");
        fs::create_directory_symlink("take/t5", base_ / "a/latest");
        fs::create_symlink("sub/next.txt", base_ / "a/next.txt");
        g_logged.clear();
        QTX::veltra::logger_callback_fn.set(&capture);
    }
    void TearDown() override {
        QTX::veltra::logger_callback_fn.set(nullptr);
        fs::remove_all(base_);
    }

    fs::path at(const std::string& relative) const { return base_ / relative; }
    path_search roots_ab() const { return path_search({at("a"), at("b")}); }

    fs::path base_;
    bool foreign_ = false;
};

TEST_F(PathSearch, ChildOfSearchRoots) {
    const path_search search({at("a")});
    const struct {
        fs::path path;
        bool inside;
        const char* relative;
    } cases[] = {
        {at("a/doc/index.html"), true, "doc/index.html"},
        {at("a"), true, ""},
        {at("a/new/missing.txt"), true, "new/missing.txt"},
        {at("a/./doc/../file.txt"), true, "file.txt"},
        {at("ab/file.txt"), false, ""},
        {at("a/../outside/secret.txt"), false, ""},
        {"a/doc", false, ""},
        // A link inside a root that points outside leads outside, whatever the text says.
        {at("a/escape/secret.txt"), !foreign_, foreign_ ? "" : "escape/secret.txt"},
        {at("a/escape/new.txt"), !foreign_, foreign_ ? "" : "escape/new.txt"},
        {at("a/escape/../x.txt"), false, ""},
        // A link whose target does not exist yet is judged by the folder it would be made in.
        {at("a/report.txt"), !foreign_, foreign_ ? "" : "report.txt"},
        {at("a/next.txt"), true, "next.txt"},
        // A link that stays inside is judged by where it leads and named as the caller named it.
        {at("a/inner/f"), true, "inner/f"},
        {at("a/latest/x"), true, "latest/x"},
        {at("a/latest"), true, "latest"},
        // Unless ".." after a link makes the caller's text lead elsewhere than the link does.
        {at("a/latest/../x"), true, "take/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        fs::path relative = "stale";
        EXPECT_EQ(search.is_child_of_search(c.path, relative), c.inside);
        EXPECT_EQ(relative, fs::path(c.relative));
        EXPECT_EQ(search.get_relative_path(c.path, relative), c.inside);
    }
}

// A link the root's owner made to a place that owner owns is followed, wherever the place lies:
// what lies there is found, written, named and told as the root's own; ".." from it still goes
// where the system goes. A link to another user's place, or one another user made, is refused
// with the link and the cause named.
TEST_F(PathSearch, LinksTheOwnerMadeToTheirOwnPlacesAreFollowed) {
    fs::create_directories(at("big/take/t1"));
    std::ofstream(at("big/take/t1/take.vTake")) << "t";
    fs::create_directory_symlink(at("big/take"), at("a/take_link"));
    const path_search search({at("a"), at("b")});
    fs::path out;
    QTX::veltra::file_facts facts;
    ASSERT_TRUE(search.complete_exists("take_link/t1/take.vTake", out, 3, &facts));
    EXPECT_EQ(out, at("a/take_link/t1/take.vTake"));
    EXPECT_TRUE(facts.in_first_root);
    ASSERT_TRUE(search.complete_valid("take_link/t1/new.csv", out, 11));
    EXPECT_EQ(out, at("a/take_link/t1/new.csv"));
    fs::path relative;
    ASSERT_TRUE(search.is_child_of_search(at("a/take_link/t1"), relative));
    EXPECT_EQ(relative, "take_link/t1");
    // Named by its real path alone it is no root's.
    EXPECT_FALSE(search.is_child_of_search(at("big/take/t1"), relative));
    EXPECT_EQ(search.outside_cause(at("a/take_link/t1/take.vTake")), "");
    EXPECT_FALSE(search.is_child_of_search(at("a/take_link/../secret.txt"), relative));
    EXPECT_EQ(search.outside_cause(at("a/take_link/../x")),
              "\"" + at("a/take_link/../x").string() + "\" leads out of the search folders");

    if (!foreign_) {
        GTEST_SKIP() << "only root can give a folder to another user";
    }
    EXPECT_EQ(search.outside_cause(at("a/escape/secret.txt")),
              "\"" + at("a/escape").string() + "\" is a link to \"" + at("outside").string() +
                  "\", which another user owns");
    fs::create_directory_symlink(at("big"), at("a/planted"));
    ASSERT_TRUE(test_support::give_to_another_user(at("a/planted")));
    EXPECT_FALSE(search.complete_exists("planted/take/t1/take.vTake", out, 3));
    EXPECT_EQ(search.outside_cause(at("a/planted/take")),
              "\"" + at("a/planted").string() + "\" is a link that the owner of \"" +
                  fs::canonical(at("a")).string() + "\" did not make");
}

TEST_F(PathSearch, RootsAreMatchedByIdentityNotText) {
    fs::path relative;
    const path_search through_link({at("alink")});
    EXPECT_TRUE(through_link.is_child_of_search(at("a/doc"), relative));
    EXPECT_EQ(relative, "doc");
    EXPECT_TRUE(through_link.is_child_of_search(at("alink/doc"), relative));
    EXPECT_EQ(relative, "doc");

    const path_search missing_root({at("nope")});
    EXPECT_FALSE(missing_root.is_child_of_search(at("nope/x"), relative));
}

// An absolute name below a root is held from that root and shown as the name it is, by the
// root's name as set or by its real path.
TEST_F(PathSearch, AnAbsoluteNameIsHeldAndShownAsItself) {
    const path_search search({at("alink"), at("b")});
    for (const fs::path& name : {at("alink/doc/index.html"), at("a/doc/index.html")}) {
        SCOPED_TRACE(name.string());
        const auto held = search.hold_existing(name.string(), 3);
        ASSERT_TRUE(held);
        EXPECT_EQ(held->root, 0u);
        EXPECT_EQ(held->path, at("alink/doc/index.html"));
        EXPECT_EQ(held->held.leaf, "index.html");
    }
    const auto second = search.hold_valid(at("b/new.txt").string(), 3);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->path, at("b/new.txt"));
}

// A search is kept for many queries: a root that was missing when it was made counts once it is
// there, and the roots' real paths decide, whatever names a candidate takes.
TEST_F(PathSearch, AKeptSearchSeesARootMadeLater) {
    const path_search search({at("later"), at("alink")}, {"index.html"});
    fs::path out;
    EXPECT_FALSE(search.exists(at("later/f.txt"), 3));
    fs::create_directories(at("later"));
    std::ofstream(at("later/f.txt")) << "f";
    EXPECT_TRUE(search.exists(at("later/f.txt"), 3));
    ASSERT_TRUE(search.complete_exists("f.txt", out, 3));
    EXPECT_EQ(out, at("later/f.txt"));
    // Through the linked root and through the real one alike.
    EXPECT_TRUE(search.exists(at("a/file.txt"), 3));
    EXPECT_TRUE(search.exists(at("alink/file.txt"), 3));
    ASSERT_TRUE(search.complete_exists("doc", out, 3));
    EXPECT_EQ(out, at("alink/doc/index.html"));
    EXPECT_EQ(search.exists(at("alink/escape/secret.txt"), 3), !foreign_);
}

// exists wants the object there; is_valid also passes a missing one (a file to be created).
TEST_F(PathSearch, ExistsAndValidByKind) {
    const auto search = roots_ab();
    const struct {
        fs::path path;
        int flags;
        bool exists;
        bool valid;
    } cases[] = {
        {at("a/doc"), 3, false, false},
        {at("a/doc"), 5, true, true},
        {at("a/doc"), 13, true, true},
        {at("a/file.txt"), 3, true, true},
        {at("a/file.txt"), 5, false, false},
        {"a/file.txt", 2, false, false},
        {at("a/missing.txt"), 3, false, true},
        {at("a/missing.txt"), 11, false, true},
        {at("a/new/missing.txt"), 3, false, true},
        {at("a/new/missing.txt"), 11, false, false},
        {at("a/new"), 13, false, true},
        {at("outside/secret.txt"), 3, false, false},
        {at("outside/secret.txt"), 2, true, true},
        {at("outside/new.txt"), 10, false, true},
        {at("a/escape/secret.txt"), 3, !foreign_, !foreign_},
        {at("a/escape/new.txt"), 11, false, !foreign_},
        {at("a/escape"), 5, !foreign_, !foreign_},
        {at("a/report.txt"), 3, false, !foreign_},
        {at("a/report.txt"), 11, false, !foreign_},
        {at("a/next.txt"), 11, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.path << " " << c.flags);
        EXPECT_EQ(search.exists(c.path, c.flags), c.exists);
        EXPECT_EQ(search.is_valid(c.path, c.flags), c.valid);
    }
}

TEST_F(PathSearch, CompleteValidTakesTheFirstValidRoot) {
    const auto search = roots_ab();
    fs::path out = "stale";
    // A missing file is valid under flags 3, so the first root wins even though b holds it.
    ASSERT_TRUE(search.complete_valid("only_b.txt", out, 3));
    EXPECT_EQ(out, at("a/only_b.txt"));
    ASSERT_TRUE(search.complete_valid(at("b/only_b.txt").string(), out, 3));
    EXPECT_EQ(out, at("b/only_b.txt"));
    EXPECT_FALSE(search.complete_valid("../outside/secret.txt", out, 3));
    EXPECT_EQ(out, fs::path());
    // Under a the name leads to another user's place through a link, so b's candidate is taken.
    ASSERT_TRUE(search.complete_valid("escape/new.txt", out, 3));
    EXPECT_EQ(out, at(foreign_ ? "b/escape/new.txt" : "a/escape/new.txt"));
    ASSERT_TRUE(search.complete_valid("report.txt", out, 3));
    EXPECT_EQ(out, at(foreign_ ? "b/report.txt" : "a/report.txt"));
    EXPECT_FALSE(fs::exists(at("outside/planted.txt")));
}

TEST_F(PathSearch, CompleteExistsWithIndexFiles) {
    fs::path out;
    const path_search with_index({at("a"), at("b")}, {"missing.html", "index.html"});
    ASSERT_TRUE(with_index.complete_exists("doc", out, 3));
    EXPECT_EQ(out, at("a/doc/index.html"));
    ASSERT_TRUE(with_index.complete_exists(at("a/doc").string(), out, 3));
    EXPECT_EQ(out, at("a/doc/index.html"));
    ASSERT_TRUE(with_index.complete_exists("doc", out, 5));
    EXPECT_EQ(out, at("a/doc"));

    // Without index names the folder fails flags 3 and the next root's file is taken.
    const auto plain = roots_ab();
    ASSERT_TRUE(plain.complete_exists("doc", out, 3));
    EXPECT_EQ(out, at("b/doc"));
    ASSERT_TRUE(plain.complete_exists("only_b.txt", out, 3));
    EXPECT_EQ(out, at("b/only_b.txt"));
    EXPECT_FALSE(plain.complete_exists("missing.txt", out, 3));
    EXPECT_EQ(out, fs::path());
    EXPECT_EQ(plain.complete_exists("escape/secret.txt", out, 3), !foreign_);
    EXPECT_FALSE(plain.complete_exists("../outside/secret.txt", out, 3));
    EXPECT_FALSE(plain.complete_exists("../x.txt", out, 3));
}

// The held lookup finds what the lookup by name finds, and names it alike, for relative and
// absolute names, index files and links of either kind.
TEST_F(PathSearch, HoldingFindsWhatTheLookupByNameFinds) {
    const path_search with_index({at("a"), at("b")}, {"missing.html", "index.html"});
    for (const std::string& name : std::vector<std::string>{
             "doc", "file.txt", "only_b.txt", "missing.txt", "escape/secret.txt",
             "../outside/secret.txt", "latest", "inner", "loop", at("a/doc").string(),
             at("a/file.txt").string(), at("b/only_b.txt").string(), at("alink/file.txt").string(),
             at("x.txt").string(), at("a/../x.txt").string()}) {
        for (const int flags : {3, 5}) {
            SCOPED_TRACE(name + " with flags " + std::to_string(flags));
            fs::path out;
            const bool found = with_index.complete_exists(name, out, flags);
            const auto held = with_index.hold_existing(name, flags);
            ASSERT_EQ(held.has_value(), found);
            if (found) {
                // A root reached through a link is named as the root is.
                EXPECT_TRUE(held->path == out.lexically_normal() || fs::equivalent(held->path, out))
                    << held->path;
                EXPECT_EQ(held->facts.in_first_root, held->root == 0);
            }
        }
    }
}

// A name is answered as the system opens it, however it is spelt: ".." after a link goes back
// from where the link led, ".." under a missing folder or a file finds nothing, and an index
// file that is a link is judged by where it leads.
TEST_F(PathSearch, CompleteExistsAnswersAsTheSystemOpensTheName) {
    fs::create_directories(at("a/doc2"));
    fs::create_directories(at("a/doc3"));
    fs::create_symlink("../../outside/secret.txt", at("a/doc2/index.html"));
    fs::create_symlink("../file.txt", at("a/doc3/index.html"));
    const path_search search({at("a"), at("b")}, {"index.html"});
    const struct {
        const char* name;
        int flags;
        const char* found;
    } cases[] = {
        {"doc/../file.txt", 3, "a/doc/../file.txt"},
        {"./file.txt", 3, "a/./file.txt"},
        {"missing/../file.txt", 3, nullptr},
        {"file.txt/../file.txt", 3, nullptr},
        {"inner/../file.txt", 3, "a/inner/../file.txt"},
        {"latest/../t5", 5, "a/latest/../t5"},
        {"escape/../outside/secret.txt", 3, foreign_ ? nullptr : "a/escape/../outside/secret.txt"},
        {"escape/../x.txt", 3, nullptr},
        {"sub/../../a/file.txt", 3, "a/sub/../../a/file.txt"},
        {"../b/only_b.txt", 3, "a/../b/only_b.txt"},
        {"../outside/secret.txt", 3, nullptr},
        {"next.txt", 3, nullptr},
        {"doc2", 3, foreign_ ? nullptr : "a/doc2/index.html"},
        {"doc3", 3, "a/doc3/index.html"},
        {"doc", 3, "a/doc/index.html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path out = "stale";
        EXPECT_EQ(search.complete_exists(c.name, out, c.flags), c.found != nullptr);
        EXPECT_EQ(out, c.found != nullptr ? at(c.found) : fs::path());
        // The held lookup holds the very object the system opens by that name.
        std::string why;
        const auto held = search.hold_existing(c.name, c.flags, &why);
        ASSERT_EQ(held.has_value(), c.found != nullptr) << why;
        if (held) {
            struct stat system {};
            ASSERT_EQ(::stat(at(c.found).c_str(), &system), 0);
            EXPECT_EQ(held->held.facts->st_ino, system.st_ino);
        }
    }
}

// A root is judged by where it led when the search was made: one that is a link, one whose link
// is moved afterwards and one replaced by a link afterwards never open a way out.
TEST_F(PathSearch, RootsThatAreOrBecomeLinks) {
    fs::path out;
    const path_search through_link({at("alink")});
    ASSERT_TRUE(through_link.complete_exists("file.txt", out, 3));
    EXPECT_EQ(out, at("alink/file.txt"));
    EXPECT_EQ(through_link.complete_exists("escape/secret.txt", out, 3), !foreign_);

    fs::create_directory_symlink(at("a"), at("moved"));
    const path_search moved({at("moved")});
    ASSERT_TRUE(moved.complete_exists("file.txt", out, 3));
    fs::remove(at("moved"));
    fs::create_directory_symlink(at("outside"), at("moved"));
    EXPECT_FALSE(moved.complete_exists("secret.txt", out, 3));

    fs::create_directories(at("r"));
    std::ofstream(at("r/f.txt")) << "f";
    const path_search replaced({at("r")});
    ASSERT_TRUE(replaced.complete_exists("f.txt", out, 3));
    EXPECT_EQ(out, at("r/f.txt"));
    fs::rename(at("r"), at("r_old"));
    fs::create_directory_symlink(at("outside"), at("r"));
    EXPECT_FALSE(replaced.complete_exists("secret.txt", out, 3));
    EXPECT_FALSE(replaced.complete_exists("f.txt", out, 3));
}

// What a search tells of the object it found is what the file system tells of it, to the
// nanosecond, whether the way to it holds a link or not.
TEST_F(PathSearch, CompleteExistsTellsTheKindAndTimeItRead) {
    const auto stamp = fs::file_time_type::clock::now() - std::chrono::hours(3) +
                       std::chrono::nanoseconds(123456789);
    fs::last_write_time(at("a/file.txt"), stamp);
    fs::last_write_time(at("a/sub"), stamp);
    const path_search search({at("a")});
    const struct {
        const char* name;
        int flags;
        fs::file_type type;
    } cases[] = {
        {"file.txt", 3, fs::file_type::regular},
        {"inner/../file.txt", 3, fs::file_type::regular},
        {"sub", 5, fs::file_type::directory},
        {"inner", 5, fs::file_type::directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path out;
        QTX::veltra::file_facts facts;
        ASSERT_TRUE(search.complete_exists(c.name, out, c.flags, &facts));
        EXPECT_EQ(facts.type, c.type);
        EXPECT_EQ(facts.last_write_time, stamp);
        EXPECT_EQ(facts.last_write_time, fs::last_write_time(out));
    }
}

// Whether what a search found really lies in the first root, however the name led there: plainly,
// through a link either way, or through another root that holds the first; found or held alike.
TEST_F(PathSearch, CompleteExistsTellsWhetherTheObjectLiesInTheFirstRoot) {
    fs::create_symlink(at("a/file.txt"), at("b/to_a.txt"));
    const path_search search({at("a"), base_});
    const struct {
        const char* name;
        bool in_first_root;
    } cases[] = {
        {"file.txt", true},
        {"inner/../file.txt", true},
        {"a/file.txt", true},
        {"./a/sub/../file.txt", true},
        {"ab/../a/file.txt", true},
        {"alink/file.txt", true},
        {"b/to_a.txt", true},
        {"b/only_b.txt", false},
        {"x.txt", false},
        {"ab", false},
        {"a", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path out;
        QTX::veltra::file_facts facts;
        ASSERT_TRUE(search.complete_exists(c.name, out, 7, &facts));
        EXPECT_EQ(facts.in_first_root, c.in_first_root) << out;
        std::string why;
        const auto held = search.hold_existing(c.name, 7, &why);
        ASSERT_TRUE(held) << why;
        EXPECT_EQ(held->facts.in_first_root, c.in_first_root) << held->path;
    }
}

// An absolute name is held where the system's path leads, below the root it names or reaches,
// and named by that root; what leads out is refused with the search folders named.
TEST_F(PathSearch, AbsoluteNamesAreHeldWhereTheirPathLeads) {
    fs::create_directories(at("big/take/t1"));
    std::ofstream(at("big/take/t1/take.vTake")) << "t";
    fs::create_directory_symlink(at("big/take"), at("a/take_link"));
    const path_search search({at("a"), at("b")}, {"index.html"});
    const struct {
        fs::path name;
        const char* named;
        std::size_t root;
    } cases[] = {
        {at("a/file.txt"), "a/file.txt", 0},
        {at("a//./file.txt"), "a/file.txt", 0},
        {at("a/doc"), "a/doc/index.html", 0},
        {at("b/only_b.txt"), "b/only_b.txt", 1},
        {at("alink/file.txt"), "a/file.txt", 0},
        {at("alink/take_link/t1/take.vTake"), "a/take_link/t1/take.vTake", 0},
        {at("a/take_link/../take/t1/take.vTake"), nullptr, 0},
        {at("a/../b/only_b.txt"), "b/only_b.txt", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const auto held = search.hold_existing(c.name.string(), 3, &why);
        ASSERT_TRUE(held) << why;
        EXPECT_EQ(held->root, c.root);
        if (c.named != nullptr) {
            EXPECT_EQ(held->path, at(c.named));
        }
        // The very file the system opens by that name.
        const fs::path opened = fs::is_directory(c.name) ? c.name / "index.html" : c.name;
        struct stat system {};
        ASSERT_EQ(::stat(opened.c_str(), &system), 0);
        EXPECT_EQ(held->held.facts->st_ino, system.st_ino);
    }
    std::string why;
    EXPECT_FALSE(search.hold_existing(at("x.txt").string(), 3, &why));
    EXPECT_FALSE(search.hold_below(0, "take_link/../x", 3, &why));
    EXPECT_EQ(why, "\"" + at("a/take_link/../x").string() + "\" leads out of the search folders");
}

// A root that was not there when the search was made is reached once it is, by any name.
TEST_F(PathSearch, AHeldLookupSeesARootMadeLater) {
    const path_search search({at("later")});
    fs::create_directories(at("later"));
    std::ofstream(at("later/f.txt")) << "f";
    fs::create_directory_symlink(at("later"), at("later_link"));
    for (const fs::path& name : {at("later/f.txt"), at("later_link/f.txt"), fs::path("f.txt")}) {
        SCOPED_TRACE(name);
        std::string why;
        const auto held = search.hold_existing(name.string(), 3, &why);
        ASSERT_TRUE(held) << why;
        EXPECT_EQ(held->path, at("later/f.txt"));
    }
}

// Roots may be relative to the current folder; candidates under them are made absolute, the
// index rule included.
TEST_F(PathSearch, RelativeRoots) {
    const fs::path relative_a = fs::relative(at("a"), fs::current_path());
    ASSERT_TRUE(relative_a.is_relative()) << relative_a;
    const path_search search({relative_a}, {"index.html"});
    fs::path out;
    ASSERT_TRUE(search.complete_exists("doc", out, 3));
    EXPECT_TRUE(out.is_absolute()) << out;
    EXPECT_TRUE(fs::equivalent(out, at("a/doc/index.html"))) << out;
    ASSERT_TRUE(search.complete_valid("new.txt", out, 11));
    EXPECT_TRUE(out.is_absolute()) << out;
    EXPECT_EQ(search.complete_exists("escape/secret.txt", out, 3), !foreign_);

    fs::path relative;
    EXPECT_TRUE(search.is_child_of_search(at("a/doc"), relative));
    EXPECT_EQ(relative, "doc");
}

TEST_F(PathSearch, FileSystemErrorsAreLoggedAndAnswerFalse) {
    const auto search = roots_ab();
    EXPECT_FALSE(search.exists(at("a/loop"), 3));
    EXPECT_FALSE(search.is_valid(at("a/loop"), 3));
    ASSERT_EQ(g_logged.size(), 2u);
    for (const auto& entry : g_logged) {
        EXPECT_EQ(entry.severity, 0);
        EXPECT_EQ(entry.code, 0);
        EXPECT_NE(entry.text.find("symbolic links"), std::string::npos) << entry.text;
    }
    // A missing object is no error.
    EXPECT_FALSE(search.exists(at("a/missing.txt"), 3));
    EXPECT_EQ(g_logged.size(), 2u);
}

TEST(PathSearchExtension, LowerCaseWithoutTheDot) {
    const struct {
        const char* path;
        bool found;
        const char* extension;
    } cases[] = {
        {"data/Take.JSON", true, "json"}, {"a/B.Lua", true, "lua"},
        {"a/b.tar.GZ", true, "gz"},       {"a/b.", true, ""},
        {"a/b", false, "untouched"},      {"a/.hidden", false, "untouched"},
        {"..", false, "untouched"},
    };
    for (const auto& c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(path_search::get_extension(c.path, out), c.found) << c.path;
        EXPECT_EQ(out, c.extension) << c.path;
    }
}

} // namespace
