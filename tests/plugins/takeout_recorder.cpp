// An exporter that writes down what the core handed it, one "name=value" line each, so that a
// test can read back the export input and the channels the reader's samples carried. The option
// fail_copy=1 makes its first step fail.
#include "shared_data/plugin/exporter_base.hpp"
#include "shared_data/plugin/plugin_factory.hpp"
#include "takes/export/exporter_data.hpp"

#include <fstream>
#include <map>
#include <sstream>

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
        text << "name=" << data.name << "\nframes=" << data.num_frame << "\nstream=" << data.stream
             << "\nsettings=" << data.settings_path << "\nscene=" << data.scene_path
             << "\neuler=" << data.euler.order << "\noutput=" << data.output_path << "\noptions=";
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
        return static_cast<bool>(file);
    }

private:
    std::string state_;
};

std::unique_ptr<plugin::base> make() {
    return std::make_unique<recorder>();
}

} // namespace

VELTRA_PLUGIN_FACTORY(make)
