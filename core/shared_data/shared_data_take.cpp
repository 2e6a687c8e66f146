// The hub's one current take: the slot and its queries, recording, stopping and saving.
#include "configuration/configuration_io.hpp"
#include "configuration/path_search.hpp"
#include "foundation/log_line.hpp"
#include "foundation/node_id.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/quote.hpp"
#include "foundation/whole_file.hpp"
#include "shared_data/cleanup_export_job.hpp"
#include "shared_data/shared_data.hpp"
#include "takes/info/take_held_files.hpp"
#include "takes/info/take_recovery.hpp"

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kFrameWait{5};
// Whatever stands at the day's name is held, so that a file there is named as no folder.
constexpr int kTakeFolderFlags =
    path_search::kUnderRoot | path_search::kFileAllowed | path_search::kFolderAllowed;

// The files of a take that could not start, and its folder when nothing else is in it: all
// reached from the held take folder, and the folder itself by its name in the held day folder
// only while that name is still it.
void discard_take_folder(const take::info& info, const held_name& day) {
    std::string why;
    for (const fs::path& file : {info.stream_path, info.info_path, info.configuration_path}) {
        if (!file.empty()) {
            take::remove_file(info, file, why);
        }
    }
    const std::string leaf = info.working.filename().string();
    struct stat made {};
    struct stat named {};
    if (info.folder && ::fstat(info.folder->get(), &made) == 0 &&
        ::fstatat(day.object.get(), leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        made.st_dev == named.st_dev && made.st_ino == named.st_ino) {
        ::unlinkat(day.object.get(), leaf.c_str(), AT_REMOVEDIR);
    }
}

std::string write_failure(int error) {
    return error != 0 ? std::strerror(error) : "the system gave no reason";
}

} // namespace

bool shared_data::is_active_take() const {
    std::lock_guard lock(take_mutex);
    return take_slot && take_slot->is_writable();
}

bool shared_data::is_inactive_take() const {
    std::lock_guard lock(take_mutex);
    return take_slot && !take_slot->is_writable() && !take_slot->is_readable();
}

take::info shared_data::get_take_info() const {
    std::lock_guard lock(take_mutex);
    return take_slot ? take_slot->info() : take::info();
}

void shared_data::hold_rewritten_take(const take::info& rewritten) {
    std::lock_guard lock(take_mutex);
    if (take_slot && !take_slot->is_writable() && !take_slot->is_readable() &&
        take_slot->info().uuid == rewritten.uuid &&
        take_slot->info().working == rewritten.working) {
        take_slot->info() = rewritten;
    }
}

void shared_data::set_auto_export(std::unique_ptr<exporter::base> exporter,
                                  const std::string& pattern) {
    std::unique_ptr<exporter::base> previous;
    std::lock_guard lock(take_mutex);
    previous = std::exchange(auto_export, std::move(exporter));
    auto_export_pattern = pattern;
}

bool shared_data::start_take(const std::string& name, const std::string& description) {
    std::unique_ptr<take::manager> inactive;
    {
        std::lock_guard lock(take_mutex);
        if (take_slot && (take_slot->is_writable() || take_slot->is_readable())) {
            return false;
        }
        inactive = std::move(take_slot);
    }
    inactive.reset();

    auto made = std::make_unique<take::manager>();
    take::info& info = made->info();
    info.uuid = make_uuid();
    if (!description.empty()) {
        info.description = description;
    }
    if (compute_reference()) {
        const auto place = get_location();
        const auto field = get_reference();
        if (place.size() >= 3 && field.size() >= 3) {
            std::copy_n(place.begin(), 3, info.location.begin());
            std::copy_n(field.begin(), 3, info.geomagnetic.begin());
        }
    }
    int compress = 0;
    if (read_system_value<int>("take_compress", compress) && compress > 0) {
        info.flags |= take::info::FlagCompressed;
    }

    const auto list = config ? config->get_list() : configuration_node_map();
    if (list.empty()) {
        return false;
    }
    double largest_step = 0.0;
    std::map<std::uint64_t, configuration_node> nodes;
    for (const auto& [id, value] : list) {
        const auto key = get_channel_key(id, false);
        if (!is_valid_key(key)) {
            continue;
        }
        const configuration_node node = value.get();
        if (node.active && node.time_step > largest_step) {
            largest_step = node.time_step;
        }
        nodes.emplace(key, node);
    }
    info.time_step = largest_step;
    info.items.reserve(nodes.size());
    for (const auto& [key, node] : nodes) {
        take::info::channel channel;
        // The key every frame of the stream carries for this node.
        channel.key = key;
        channel.id = node.id;
        channel.name = node.name;
        channel.source = node.source;
        channel.uuid = node.uuid;
        info.items.push_back(std::move(channel));
    }

    frame_map frame;
    if (!get_all(frame, kFrameWait)) {
        return false;
    }
    int mask = 0;
    for (const auto& [key, node] : frame) {
        mask |= static_cast<int>(node.flags);
    }
    info.channel_mask = mask != 0 ? mask : static_cast<int>(track::kChannelsAll);
    if (is_tracking()) {
        info.flags |= take::info::FlagTracking;
    }

    if (!config || !config->write_string(info.configuration, false, false)) {
        return false;
    }
    info.start = info.end = utc_now();
    {
        std::lock_guard lock(timestamp_mutex);
        info.timecode = connect_clock.get_timecode();
    }

    // The take's folder is made last, when nothing else can stop the start, and held open from
    // here to its last write.
    const std::optional<held_name> day = hold_take_day(info);
    if (!day) {
        return false; // no folder to record into; the reason was logged
    }
    if (!name.empty()) {
        info.name = name;
    }
    auto writer = take::manager::make_writer(info);
    if (!writer || !writer->open()) {
        discard_take_folder(info, *day);
        return false;
    }
    made->writer() = std::move(writer);
    if (!made->is_writable()) {
        log::log_line(log::log_entry::error,
                      "failed to start take, incorrect channel configuration");
        return false;
    }
    // The take is loadable from its start: after a crash or a full disk its information file is
    // rebuilt from the stream.
    if (!save_take(info)) {
        made->close();
        discard_take_folder(info, *day);
        return false;
    }
    const std::string timecode = info.timecode;
    std::unique_ptr<take::manager> replaced;
    {
        std::lock_guard lock(take_mutex);
        replaced = std::exchange(take_slot, std::move(made));
    }
    replaced.reset();
    set_state_change(state_change(state_change::Take, timecode));
    return true;
}

bool shared_data::stop_take() {
    // The take leaves the slot under the lock; closing it (the writer's flush, its thread, the
    // file) happens outside, so the reader threads never wait on file I/O in set_all.
    std::unique_ptr<take::manager> stopped;
    std::unique_ptr<exporter::base> job_exporter;
    std::string pattern;
    std::string failure;
    {
        std::lock_guard lock(take_mutex);
        if (!take_slot) {
            return false;
        }
        stopped = std::move(take_slot);
        if (auto_export) {
            try {
                job_exporter = auto_export->construct();
                pattern = auto_export_pattern;
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
    }
    if (!failure.empty()) {
        log::log_line(log::log_entry::error, failure);
    }
    const bool closed = stopped->close();
    const int error = !closed && stopped->writer() ? stopped->writer()->error() : 0;
    take::info info = stopped->info();
    stopped.reset();
    if (!closed) {
        // The frames that reached the disk make the take: the record counts those, not the ones
        // handed to the stream.
        log::log_line(log::log_entry::error, "recording stopped, failed to write take stream ",
                      basic_quote(info.working / info.stream_path), ", ", write_failure(error));
        std::string cause;
        if (!take::count_stream_frames(info, cause)) {
            info.num_frame = 0;
        }
    }
    const bool saved = save_take(info);
    if (saved) {
        auto job = std::make_shared<cleanup_and_export_take_functor::state>();
        job->call = [this](take::info& i, const std::string& p,
                           std::unique_ptr<exporter::base>& e) {
            return cleanup_and_export_take(i, p, e);
        };
        job->info = info;
        job->pattern = std::move(pattern);
        job->exporter = std::move(job_exporter);
        boost::asio::post(jobs, cleanup_and_export_take_functor(std::move(job)));
    }

    auto kept = std::make_unique<take::manager>();
    kept->info() = std::move(info);
    {
        std::lock_guard lock(take_mutex);
        // A take started meanwhile is recording: it stays.
        if (!take_slot || !(take_slot->is_writable() || take_slot->is_readable())) {
            std::swap(take_slot, kept);
        }
    }
    kept.reset();
    // The recording has ended whether or not its files were written: clients hear of it.
    set_state_change(state_change(state_change::Take));
    return closed && saved;
}

std::optional<held_name> shared_data::hold_take_day(take::info& info) const {
    fs::path root;
    {
        std::lock_guard lock(path_mutex);
        root = take_path;
    }
    fs::path day_folder;
    try {
        day_folder = take::info::take_day_folder();
    } catch (const std::exception& e) {
        log::log_line(log::log_entry::error, e.what());
        return std::nullopt;
    }
    // From the data folder's held descriptor (the search's first folder), the folders on the way
    // made and entered one at a time; the owner's trusted link for "take" is followed.
    const auto found_search = current_search();
    const auto hold = [&]() -> std::optional<held_lookup> {
        if (root.empty() || !found_search || found_search->roots().empty()) {
            return std::nullopt;
        }
        std::string refusal;
        auto day =
            found_search->hold_below(0, day_folder.string(), kTakeFolderFlags, &refusal, true);
        if (!day) {
            // A data folder that is no folder is named with the system's words.
            std::string cause;
            if (!open_start_folder(root.string(), cause).is_open()) {
                refusal = cause;
            }
            log::log_line(log::log_entry::error, "no take folder can be made in ",
                          basic_quote(root / day_folder), ", ", refusal);
        }
        return day;
    };
    auto day = hold();
    if (day && !day->held.facts) {
        if (::mkdirat(day->held.folder.get(), day->held.leaf.c_str(), 0777) != 0 &&
            errno != EEXIST) {
            log::log_line(log::log_entry::error, "no take folder can be made in ",
                          basic_quote(root / day_folder), ", ", std::strerror(errno));
            return std::nullopt;
        }
        day = hold();
    }
    if (!day || !info.initialize(day->held, root, day_folder)) {
        if (root.empty()) {
            log::log_line(log::log_entry::error,
                          "no take folder can be made, no data folder is set");
        }
        return std::nullopt;
    }
    return std::move(day->held);
}

bool shared_data::save_take(take::info& info) const {
    if (!info.save()) {
        return false;
    }
    const fs::path info_file = info.working / info.info_path;
    log::log_line(log::log_entry::info, "saved take file, ", basic_quote(info_file));
    if (info.configuration.empty()) {
        return false;
    }
    // Replaced in the take's held folder, never where its path leads now.
    const fs::path snapshot = info.working / info.configuration_path;
    std::string why;
    const auto file = take::reach_file(info, info.configuration_path, why);
    if (!file || !string_to_file(*file, info.configuration, why)) {
        log::log_line(log::log_entry::error, "failed to write take configuration file to ",
                      basic_quote(snapshot), ", ", why);
        return false;
    }
    return true;
}

void shared_data::write_take(const frame_map& frame) {
    bool failed = false;
    {
        std::lock_guard lock(take_mutex);
        if (!take_slot || !take_slot->is_writable()) {
            return;
        }
        failed = !take_slot->write(frame);
    }
    if (failed) {
        stop_take();
    }
}

} // namespace QTX::veltra
