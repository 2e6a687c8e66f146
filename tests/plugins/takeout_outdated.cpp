// An exporter built for another core version: the registry must refuse it.
#include "shared_data/plugin/exporter_base.hpp"
#include "shared_data/plugin/plugin_factory.hpp"

namespace {

using namespace QTX::veltra;

class outdated final : public plugin::implementation<exporter::base> {
public:
    int get_plugin_api_version() const override { return 400100; }
    std::string get_plugin_name() const override { return "outdated"; }
    std::string get_plugin_description() const override { return {}; }
    bool copy_take_to_state(const exporter_data&, std::unique_ptr<take::reader_base>&) override {
        return false;
    }
    bool write_state_to_file(const exporter_data&, std::unique_ptr<take::reader_base>&) override {
        return false;
    }
    int get_export_mode() const override { return exporter::ModeNode; }
    std::string get_export_options() const override { return {}; }
    std::unique_ptr<exporter::base> construct() const override {
        return std::make_unique<outdated>();
    }
};

std::unique_ptr<plugin::base> make() {
    return std::make_unique<outdated>();
}

} // namespace

VELTRA_PLUGIN_FACTORY(make)
