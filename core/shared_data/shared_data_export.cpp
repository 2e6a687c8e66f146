// The job after every stopped take (clean-up, then the automatic export) and the one export
// engine that drives an exporter plug-in over a take.
#include "configuration/configuration_io.hpp"
#include "foundation/log_line.hpp"
#include "foundation/path_time_text.hpp"
#include "foundation/quote.hpp"
#include "shared_data/auto_export_path.hpp"
#include "shared_data/shared_data.hpp"
#include "takes/export/exporter_data.hpp"
#include "takes/export/masked_reader.hpp"
#include "takes/export/take_exporter.hpp"

namespace QTX::veltra {

namespace fs = std::filesystem;

namespace {

// What a skeleton export reads; a channel stream adds la, a, m, g and temp.
constexpr int kNodeReadMask = static_cast<int>(track::kChannelGq | track::kChannelLq |
                                               track::kChannelEuler | track::kChannelCenter);
constexpr int kStreamReadMask =
    kNodeReadMask |
    static_cast<int>(track::kChannelLa | track::kChannelsSensor | track::kChannelTemp);
constexpr int kOfflineCleanedUp = 0x4;

} // namespace

bool shared_data::cleanup_and_export_take(const take::info& info, const std::string& pattern,
                                          std::unique_ptr<exporter::base>& exporter) {
    const auto guard = lock_take_pass(info.working);
    if (!guard) {
        return false;
    }
    const fs::path take_file = info.working / info.info_path;
    bool result = track_take_remove_zero(info);
    if (!exporter) {
        return result;
    }
    std::string replaced = pattern;
    try {
        replace_take_placeholders(replaced, info.working);
    } catch (const fs::filesystem_error& e) {
        log::log_line(log::log_entry::error, e.what());
    }
    fs::path output;
    std::string extension;
    // A file under a search root, existing or not; its folder is not asked for here.
    if (!path_valid(replaced, output, true, extension, false)) {
        log::log_line(log::log_entry::error, "invalid pathname for automatic take export, ",
                      basic_quote(pattern), " mapped to ", basic_quote(replaced));
        return false;
    }
    std::string options = exporter->get_export_options();
    std::string setting;
    if (read_system_value<std::string>("takeout_" + exporter->get_plugin_name() + "_option",
                                       setting)) {
        options = setting;
    }
    result = export_take(take_file, output, options, 0, exporter);
    if (result) {
        set_state_change(state_change(state_change::Export, to_string(output)));
    }
    return result;
}

bool shared_data::export_take(const fs::path& take_file, const fs::path& output,
                              const std::string& options, int mode,
                              std::unique_ptr<exporter::base>& exporter) {
    if (!exporter) {
        return false;
    }
    const auto guard = lock_take_pass(take_file.parent_path());
    if (!guard) {
        return false;
    }
    const take::exporter::param parameters(options);
    const int offered = exporter->get_export_mode();
    if (mode == 0) {
        mode = offered;
    } else if (mode == exporter::ModeNode) {
        const auto all = parameters.find("all");
        if (all != parameters.end() && static_cast<long long>(all->second) > 0 &&
            (offered & (exporter::ModeNode | exporter::ModeStream)) != 0) {
            mode = exporter::ModeNode | exporter::ModeStream;
        }
    }

    {
        take::info record;
        int auto_track = 0;
        const bool has_setting = read_system_value<int>("auto_track_take", auto_track);
        if (record.load(take_file) && (record.flags & kOfflineCleanedUp) == 0 &&
            (!has_setting || auto_track > 0)) {
            tracker_list list;
            if (copy_tracker_list(list) && !list.empty()) {
                track_take(to_string(take_file), list);
            }
        }
    }

    const std::string name = exporter->get_plugin_name();
    if ((mode & offered) == 0) {
        log::log_line(log::log_entry::error, "export type ", basic_quote(name),
                      " does not support export mode");
        return false;
    }
    take::info info;
    configuration nodes;
    track::hierarchy skeleton(track::LocalMarker);
    take::exporter::id_map keys;
    if (!load_take_standalone(take_file, info, nodes, skeleton, keys)) {
        return false;
    }
    const bool stream = (mode & exporter::ModeStream) != 0;
    const int mask = stream ? kStreamReadMask : kNodeReadMask;
    // The take reader's mask only asks for the derived channels; the plug-in is handed the
    // channels of the mode and no others.
    std::unique_ptr<take::reader_base> reader = std::make_unique<take::masked_reader>(
        take::manager::make_reader(info, mask), static_cast<std::uint32_t>(mask));

    exporter_data data;
    data.euler = get_euler();
    bool applied = false;
    if (reader) {
        reader->set_rotation_order(data.euler.order);
        take::exporter engine(data, parameters);
        applied =
            engine.apply(info, skeleton, keys, nodes.get_default_node(), output, stream, reader);
    }
    fs::path found;
    for (const char* extension : {".json", ".xml"}) {
        if (config_file_exists("default/takeout_" + name + extension, found)) {
            data.settings_path = to_string(found);
            break;
        }
    }
    std::string scene;
    if (read_system_value<std::string>("scene_path", scene) && config_file_exists(scene, found)) {
        data.scene_path = to_string(found);
    }
    if (!applied || !exporter->copy_take_to_state(data, reader)) {
        return false;
    }
    return exporter->write_state_to_file(data, reader);
}

} // namespace QTX::veltra
