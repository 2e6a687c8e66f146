#include "foundation/folder_walk.hpp"

#include "foundation/quote.hpp"

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace QTX::veltra {

namespace {

// As many links as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;
constexpr int kStepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
// Folders on the way held open below the one the walk stands in: enough for the ".." a name
// usually holds, while a name hundreds of levels deep costs no more descriptors than a short one.
// A folder further down is opened again from its child by "..", and used only when it is still
// the folder walked and still holds that child.
constexpr std::size_t kHeldFolders = 16;

void append_part(std::string& to, std::string_view name) {
    if (!to.empty() && to.back() != '/') {
        to += '/';
    }
    to += name;
}

std::string joined(const std::string& folder, std::string_view name) {
    std::string out = folder;
    append_part(out, name);
    return out;
}

// What tells a folder from any other while it exists.
struct identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const identity&) const = default;
};

identity identity_of(const struct stat& facts) {
    return {facts.st_dev, facts.st_ino};
}

// One part still to walk, or the mark that the parts of a link's text before it are done and
// what they reached must now be judged.
struct step {
    std::string name;
    bool judge_link = false;
    // For the judgement: the link and its text, as a line names them.
    std::string link_shown;
    std::string target;
};

// A folder on the way. Inside a place (the start folder, or what a trusted link led to) links
// are judged; outside one they are the system's own.
struct frame {
    // Closed for a folder far below the top (see kHeldFolders).
    open_descriptor fd;
    identity id;
    bool in_place = false;
    // The name it was reached by from the folder below it in the walk; empty for the first.
    std::string name;
    // For the first folder only: its name in lines (the others' are made from the names).
    std::string shown;
};

// The last part reached when it is no folder, or missing.
struct end_part {
    std::string name;
    std::optional<struct stat> facts;
    open_descriptor object;
    std::string shown;
    bool in_place = false;
};

void push_parts(std::vector<step>& pending, std::string_view text) {
    std::vector<std::string_view> parts;
    while (!text.empty()) {
        const std::size_t end = text.find('/');
        parts.push_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        pending.push_back({std::string(*it), false, {}, {}});
    }
}

bool names_follow(const std::vector<step>& pending) {
    for (const auto& next : pending) {
        if (!next.judge_link && !next.name.empty() && next.name != ".") {
            return true;
        }
    }
    return false;
}

std::optional<uid_t> owner_of(int fd) {
    struct stat facts {};
    if (::fstat(fd, &facts) != 0) {
        return std::nullopt;
    }
    return facts.st_uid;
}

bool read_link(int fd, std::string& target) {
    std::array<char, PATH_MAX> text{};
    const ssize_t size = ::readlinkat(fd, "", text.data(), text.size());
    if (size < 0 || static_cast<std::size_t>(size) >= text.size()) {
        if (size >= 0) {
            errno = ENAMETOOLONG;
        }
        return false;
    }
    target.assign(text.data(), static_cast<std::size_t>(size));
    return true;
}

class walk {
public:
    walk(const walk_options& options, uid_t owner, std::string& refusal)
        : options_(options), owner_(owner), refusal_(refusal) {}

    std::optional<held_name> run(const open_descriptor& start, std::string_view relative) {
        open_descriptor first = start.duplicate();
        struct stat facts {};
        if (!first.is_open() || ::fstat(first.get(), &facts) != 0) {
            return refuse(quote_text(options_.shown) + " cannot be used: " + std::strerror(errno));
        }
        places_.push_back(identity_of(facts));
        frames_.push_back(
            {std::move(first), identity_of(facts), true, {}, std::string(options_.shown)});
        push_parts(pending_, relative);
        while (!pending_.empty()) {
            step next = std::move(pending_.back());
            pending_.pop_back();
            if (!(next.judge_link ? judge(next) : take(next.name))) {
                return std::nullopt;
            }
        }
        return finish(relative);
    }

private:
    std::nullopt_t refuse(std::string why) {
        refusal_ = std::move(why);
        return std::nullopt;
    }

    bool fail(std::string why) {
        refusal_ = std::move(why);
        return false;
    }

    // A step that failed: inside the text of a link the owner made, the line names that link and
    // its target, as the rule that judged links by their path did.
    bool fail_reaching(int error, std::string why) {
        for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
            if (it->judge_link) {
                return fail(quote_text(it->link_shown) + " is a link to " + quote_text(it->target) +
                            ", which cannot be reached: " + std::strerror(error));
            }
        }
        return fail(std::move(why));
    }

    bool is_place(const identity& id) const {
        for (const auto& place : places_) {
            if (place == id) {
                return true;
            }
        }
        return false;
    }

    // The name of the folder at `index` in lines: the first folder's, then the parts walked.
    std::string shown_of(std::size_t index) const {
        std::string out = frames_.front().shown;
        for (std::size_t i = 1; i <= index && i < frames_.size(); ++i) {
            append_part(out, frames_[i].name);
        }
        return out;
    }

    std::string shown_in_top(std::string_view name) const {
        return joined(shown_of(frames_.size() - 1), name);
    }

    // A folder entered: inside a place when the folder it was entered from is, or when it is a
    // place itself, come back to by another way.
    void enter(open_descriptor fd, const struct stat& facts, bool from_place, std::string name) {
        const identity id = identity_of(facts);
        frames_.push_back({std::move(fd), id, from_place || is_place(id), std::move(name), {}});
        if (frames_.size() > kHeldFolders + 1) {
            frames_[frames_.size() - 1 - kHeldFolders].fd = open_descriptor();
        }
    }

    // The folder at `index` open again, from its child above it, when it was let go.
    bool reopen(std::size_t index) {
        frame& below = frames_[index];
        const frame& above = frames_[index + 1];
        if (below.fd.is_open()) {
            return true;
        }
        open_descriptor up(::openat(above.fd.get(), "..", kStepFlags | O_DIRECTORY));
        struct stat facts {};
        struct stat child {};
        if (!up.is_open() || ::fstat(up.get(), &facts) != 0 ||
            ::fstatat(up.get(), above.name.c_str(), &child, AT_SYMLINK_NOFOLLOW) != 0 ||
            !(identity_of(facts) == below.id) || !(identity_of(child) == above.id)) {
            return fail(quote_text(shown_of(index + 1)) + " was moved while it was walked");
        }
        below.fd = std::move(up);
        return true;
    }

    // What a trusted link's text reached must be the owner's: the folder it ends on, the file,
    // or for a file still to come, the folder it would be made in.
    bool judge(const step& link) {
        std::optional<uid_t> owner;
        if (end_ && end_->facts) {
            owner = end_->facts->st_uid;
        } else {
            owner = owner_of(frames_.back().fd.get());
        }
        if (!owner || *owner != owner_) {
            return fail(quote_text(link.link_shown) + " is a link to " + quote_text(link.target) +
                        ", which another user owns");
        }
        if (end_) {
            end_->in_place = true;
        } else {
            frames_.back().in_place = true;
            places_.push_back(frames_.back().id);
        }
        return true;
    }

    bool climb() {
        if (frames_.size() > 1) {
            if (!reopen(frames_.size() - 2)) {
                return false;
            }
            frames_.pop_back();
            return true;
        }
        // Above the first folder: the system's parent, outside every place unless it is one.
        frame& top = frames_.back();
        open_descriptor up(::openat(top.fd.get(), "..", kStepFlags | O_DIRECTORY));
        struct stat facts {};
        if (!up.is_open() || ::fstat(up.get(), &facts) != 0) {
            const int error = errno;
            return fail_reaching(error, quote_text(top.shown) +
                                            " cannot be left upwards: " + std::strerror(error));
        }
        const identity id = identity_of(facts);
        top = {std::move(up), id, is_place(id), {}, joined(top.shown, "..")};
        return true;
    }

    bool take(const std::string& name) {
        if (end_) {
            return fail_reaching(end_->facts ? ENOTDIR : ENOENT,
                                 quote_text(end_->shown) +
                                     (end_->facts ? " is no folder" : " does not exist"));
        }
        if (name.empty() || name == ".") {
            return true;
        }
        if (name == "..") {
            return climb();
        }
        const int top = frames_.back().fd.get();
        const bool in_place = frames_.back().in_place;
        open_descriptor object(::openat(top, name.c_str(), kStepFlags));
        // Folders are made only inside a place: a name that leads out is refused in the end, and
        // must leave nothing behind where it went.
        if (!object.is_open() && errno == ENOENT && options_.make_folders && in_place &&
            names_follow(pending_)) {
            // Made and then entered without following a link: one swapped in meanwhile is met
            // as a link below and judged.
            if (::mkdirat(top, name.c_str(), 0777) == 0 || errno == EEXIST) {
                object = open_descriptor(::openat(top, name.c_str(), kStepFlags));
            }
        }
        if (!object.is_open()) {
            const int error = errno;
            if (error == ENOENT && !names_follow(pending_)) {
                end_ =
                    end_part{name, std::nullopt, open_descriptor(), shown_in_top(name), in_place};
                return true;
            }
            return fail_reaching(error, quote_text(shown_in_top(name)) +
                                            " cannot be reached: " + std::strerror(error));
        }
        struct stat facts {};
        if (::fstat(object.get(), &facts) != 0) {
            const int error = errno;
            return fail_reaching(error, quote_text(shown_in_top(name)) +
                                            " cannot be examined: " + std::strerror(error));
        }
        if (S_ISLNK(facts.st_mode)) {
            if (!names_follow(pending_) && !options_.follow_last) {
                end_ = end_part{name, facts, std::move(object), shown_in_top(name), in_place};
                return true;
            }
            return follow(object, facts, shown_in_top(name));
        }
        if (S_ISDIR(facts.st_mode)) {
            enter(std::move(object), facts, in_place, name);
            return true;
        }
        end_ = end_part{name, facts, std::move(object), shown_in_top(name), in_place};
        return true;
    }

    bool follow(const open_descriptor& link, const struct stat& facts, const std::string& shown) {
        const bool judged = frames_.back().in_place;
        if (judged && facts.st_uid != owner_) {
            return fail(quote_text(shown) + " is a link that the owner of " +
                        quote_text(options_.shown) + " did not make");
        }
        std::string target;
        if (++links_ > kMaxLinks || !read_link(link.get(), target)) {
            return fail(quote_text(shown) + " is a link that cannot be followed: " +
                        std::strerror(links_ > kMaxLinks ? ELOOP : errno));
        }
        if (judged) {
            pending_.push_back({{}, true, shown, target});
        }
        push_parts(pending_, target);
        if (!target.empty() && target.front() == '/') {
            open_descriptor root(::open("/", kStepFlags | O_DIRECTORY));
            struct stat root_facts {};
            if (!root.is_open() || ::fstat(root.get(), &root_facts) != 0) {
                return fail(quote_text(shown) +
                            " is a link that cannot be followed: " + std::strerror(errno));
            }
            const identity id = identity_of(root_facts);
            frames_.clear();
            frames_.push_back({std::move(root), id, is_place(id), {}, "/"});
        }
        return true;
    }

    std::optional<held_name> finish(std::string_view relative) {
        held_name out;
        out.shown = relative.empty() ? std::string(options_.shown)
                                     : joined(std::string(options_.shown), relative);
        if (!(end_ ? end_->in_place : frames_.back().in_place)) {
            return refuse(quote_text(out.shown) + " leads out of " +
                          (options_.places.empty() ? quote_text(options_.shown)
                                                   : std::string(options_.places)));
        }
        if (end_) {
            if (!end_->facts && !options_.may_be_missing) {
                return refuse(quote_text(out.shown) + " does not exist");
            }
            out.folder = std::move(frames_.back().fd);
            out.leaf = std::move(end_->name);
            out.facts = end_->facts;
            out.object = std::move(end_->object);
            return out;
        }
        struct stat facts {};
        if (::fstat(frames_.back().fd.get(), &facts) != 0) {
            return refuse(quote_text(out.shown) + " cannot be examined: " + std::strerror(errno));
        }
        out.facts = facts;
        if (frames_.size() > 1) {
            if (!reopen(frames_.size() - 2)) {
                return std::nullopt;
            }
            out.leaf = frames_.back().name;
            out.folder = std::move(frames_[frames_.size() - 2].fd);
        }
        out.object = std::move(frames_.back().fd);
        return out;
    }

    const walk_options& options_;
    uid_t owner_;
    std::string& refusal_;
    std::vector<frame> frames_;
    // The start folder and the folders trusted links led to: a walk that leaves one and comes
    // back into it by another way is inside again, as the system's path says.
    std::vector<identity> places_;
    std::vector<step> pending_;
    std::optional<end_part> end_;
    int links_ = 0;
};

} // namespace

std::optional<held_name> walk_below(const open_descriptor& start, std::string_view relative,
                                    const walk_options& options, std::string& refusal) {
    std::optional<uid_t> owner = options.owner;
    if (!owner) {
        owner = owner_of(start.get());
        if (!owner) {
            refusal = quote_text(options.shown) + " cannot be examined: " + std::strerror(errno);
            return std::nullopt;
        }
    }
    return walk(options, *owner, refusal).run(start, relative);
}

open_descriptor open_start_folder(const std::string& absolute, std::string& refusal) {
    open_descriptor folder(::open(absolute.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.is_open()) {
        refusal = quote_text(absolute) + " cannot be opened as a folder: " + std::strerror(errno);
    }
    return folder;
}

std::string name_through(const held_name& name) {
    std::string through = descriptor_name(name.folder.is_open() ? name.folder : name.object);
    if (::access(through.c_str(), F_OK) != 0) {
        return {};
    }
    if (name.folder.is_open()) {
        through += "/" + name.leaf;
    }
    return through;
}

} // namespace QTX::veltra
