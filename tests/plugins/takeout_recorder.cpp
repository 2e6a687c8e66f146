// An exporter that writes down what the core handed it, one "name=value" line each, so that a
// test can read back the export input and the channels the reader's samples carried. The option
// fail_copy=1 makes its first step fail. replace_file=1, 2 or 3 plays someone who can write the
// export's folder: once the file is written it is moved aside, to "aside" in that folder, and a
// FIFO (also named "bait" there), another file or a link to another file ("other") takes its name.
#include "shared_data/plugin/exporter_base.hpp"
#include "shared_data/plugin/plugin_factory.hpp"
#include "takes/export/exporter_data.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace QTX::veltra;

class recorder final : public plugin::implementation<exporter::base> {
public:
    int get_plugin_api_version() const override { return plugin::ApiVersion; }
    std::string get_plugin_name() const override { return "recorder"; }
    std::string get_plugin_description() const override { return "records its input"; }
    int get_export_mode() const override { return exporter::ModeNode | exporter::ModeStream; }
    std::string get_export_options() const override { return "precision=3"; }
    std::unique_ptr<exporter::base> construct() const override {
        return std::make_unique<recorder>();
    }

    bool copy_take_to_state(const exporter_data& data,
                            std::unique_ptr<take::reader_base>& reader) override {
        const auto fail = data.options.find("fail_copy");
        if (fail != data.options.end() && fail->second > 0) {
            return false;
        }
        std::ostringstream text;
        text << "name=" << data.name << "\nframes=" << data.num_frame
             << "\ntime_step=" << data.time_step << "\nstream=" << data.stream
             << "\nsettings=" << data.settings_path << "\nscene=" << data.scene_path
             << "\nsettings_text=" << first_line(data.settings_path)
             << "\nscene_text=" << first_line(data.scene_path) << "\neuler=" << data.euler.order
             << "\noutput=" << data.output_path << "\noptions=";
        const std::map<std::string, double> sorted(data.options.begin(), data.options.end());
        for (const auto& [name, value] : sorted) {
            text << name << ':' << value << ';';
        }
        text << "\nnodes=";
        for (const auto& node : data.node_order) {
            if (node && !node->skip) {
                text << node->id << ';';
            }
        }
        std::uint64_t read = 0;
        // Per node key the channels its samples carried on any frame.
        std::map<unsigned long, std::uint32_t> channels;
        if (reader && reader->is_open()) {
            take::frame_map frame;
            if (reader->make_data_map(frame)) {
                while (read < reader->num_sample() && reader->read_frame(read, frame)) {
                    for (const auto& [key, sample] : frame) {
                        channels[key] |= sample.flags;
                    }
                    ++read;
                }
            }
        }
        text << "\nread=" << read << "\nchannels=" << std::hex;
        for (const auto& [key, flags] : channels) {
            text << key << ':' << flags << ';';
        }
        text << std::dec << '\n';
        state_ = text.str();
        return true;
    }

    bool write_state_to_file(const exporter_data& data,
                             std::unique_ptr<take::reader_base>&) override {
        std::ofstream file(data.output_path, std::ios::binary | std::ios::trunc);
        file << state_;
        file.close();
        const auto replace = data.options.find("replace_file");
        if (replace != data.options.end() && replace->second > 0) {
            put_another_file(data.output_path, static_cast<int>(replace->second));
        }
        return static_cast<bool>(file);
    }

private:
    // What the file handed by that name holds first: what the name reaches.
    static std::string first_line(const std::string& name) {
        std::string line;
        if (!name.empty()) {
            std::ifstream in(name);
            std::getline(in, line);
        }
        return line;
    }

    static void put_another_file(const std::string& name, int kind) {
        const std::filesystem::path folder = std::filesystem::path(name).parent_path();
        const std::string bait = (folder / "bait").string();
        const std::string other = (folder / "other").string();
        std::ofstream(other) << "someone else's";
        std::rename(name.c_str(), (folder / "aside").c_str());
        if (kind == 1 && ::mkfifo(bait.c_str(), 0600) == 0) {
            ::link(bait.c_str(), name.c_str());
        } else if (kind == 2) {
            std::ofstream(name) << "someone else's";
        } else if (kind == 3) {
            ::symlink(other.c_str(), name.c_str());
        }
    }

    std::string state_;
};

std::unique_ptr<plugin::base> make() {
    return std::make_unique<recorder>();
}

} // namespace

VELTRA_PLUGIN_FACTORY(make)
