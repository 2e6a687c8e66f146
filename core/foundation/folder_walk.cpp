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
constexpr const char* kDescriptorFolder = "/proc/self/fd/";

std::string joined(const std::string& folder, std::string_view name) {
    if (folder.empty() || folder.back() == '/') {
        return folder + std::string(name);
    }
    return folder + "/" + std::string(name);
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
    open_descriptor fd;
    bool in_place = false;
    // The name it was reached by from the folder below it in the walk; empty for a start.
    std::string name;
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
        if (!first.is_open()) {
            return refuse(quote_text(options_.shown) + " cannot be used: " + std::strerror(errno));
        }
        frames_.push_back({std::move(first), true, {}, std::string(options_.shown)});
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
        (end_ ? end_->in_place : frames_.back().in_place) = true;
        if (!end_) {
            place_tops_.push_back(frames_.size() - 1);
        }
        return true;
    }

    bool climb() {
        frame& top = frames_.back();
        const bool top_of_place = frames_.size() == 1 || (!place_tops_.empty() &&
                                                          place_tops_.back() == frames_.size() - 1);
        if (frames_.size() > 1) {
            if (top_of_place) {
                place_tops_.pop_back();
            }
            frames_.pop_back();
            return true;
        }
        // Above the first folder: the system's parent, outside every place.
        open_descriptor up(::openat(top.fd.get(), "..", kStepFlags | O_DIRECTORY));
        if (!up.is_open()) {
            return fail(quote_text(top.shown) + " cannot be left upwards: " + std::strerror(errno));
        }
        top = {std::move(up), false, {}, joined(top.shown, "..")};
        place_tops_.clear();
        return true;
    }

    bool take(const std::string& name) {
        if (end_) {
            return fail(quote_text(end_->shown) +
                        (end_->facts ? " is no folder" : " does not exist"));
        }
        if (name.empty() || name == ".") {
            return true;
        }
        if (name == "..") {
            return climb();
        }
        frame& top = frames_.back();
        const std::string shown = joined(top.shown, name);
        open_descriptor object(::openat(top.fd.get(), name.c_str(), kStepFlags));
        if (!object.is_open() && errno == ENOENT && options_.make_folders &&
            names_follow(pending_)) {
            // Made and then entered without following a link: one swapped in meanwhile is met
            // as a link below and judged.
            if (::mkdirat(top.fd.get(), name.c_str(), 0777) == 0 || errno == EEXIST) {
                object = open_descriptor(::openat(top.fd.get(), name.c_str(), kStepFlags));
            }
        }
        if (!object.is_open()) {
            const int error = errno;
            if (error == ENOENT && !names_follow(pending_)) {
                end_ = end_part{name, std::nullopt, open_descriptor(), shown, top.in_place};
                return true;
            }
            return fail(quote_text(shown) + " cannot be reached: " + std::strerror(error));
        }
        struct stat facts {};
        if (::fstat(object.get(), &facts) != 0) {
            return fail(quote_text(shown) + " cannot be examined: " + std::strerror(errno));
        }
        if (S_ISLNK(facts.st_mode)) {
            if (!names_follow(pending_) && !options_.follow_last) {
                end_ = end_part{name, facts, std::move(object), shown, top.in_place};
                return true;
            }
            return follow(object, facts, shown);
        }
        if (S_ISDIR(facts.st_mode)) {
            frames_.push_back({std::move(object), top.in_place, name, shown});
            return true;
        }
        end_ = end_part{name, facts, std::move(object), shown, top.in_place};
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
            if (!root.is_open()) {
                return fail(quote_text(shown) +
                            " is a link that cannot be followed: " + std::strerror(errno));
            }
            frames_.clear();
            place_tops_.clear();
            frames_.push_back({std::move(root), false, {}, "/"});
        }
        return true;
    }

    std::optional<held_name> finish(std::string_view relative) {
        held_name out;
        out.shown = relative.empty() ? std::string(options_.shown)
                                     : joined(std::string(options_.shown), relative);
        const bool in_place =
            end_ ? end_->in_place || frames_.back().in_place : frames_.back().in_place;
        if (!in_place) {
            return refuse(quote_text(out.shown) + " leads out of " + quote_text(options_.shown));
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
        frame& last = frames_.back();
        struct stat facts {};
        if (::fstat(last.fd.get(), &facts) != 0) {
            return refuse(quote_text(out.shown) + " cannot be examined: " + std::strerror(errno));
        }
        out.facts = facts;
        if (!last.name.empty() && frames_.size() > 1) {
            out.leaf = last.name;
            out.folder = std::move(frames_[frames_.size() - 2].fd);
        }
        out.object = std::move(last.fd);
        return out;
    }

    const walk_options& options_;
    uid_t owner_;
    std::string& refusal_;
    std::vector<frame> frames_;
    // Indices in frames_ of the places entered through a trusted link.
    std::vector<std::size_t> place_tops_;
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
    const int folder = name.folder.is_open() ? name.folder.get() : name.object.get();
    std::string through = kDescriptorFolder + std::to_string(folder);
    if (::access(through.c_str(), F_OK) != 0) {
        return {};
    }
    if (name.folder.is_open()) {
        through += "/" + name.leaf;
    }
    return through;
}

} // namespace QTX::veltra
