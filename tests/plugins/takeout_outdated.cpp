// An exporter built for another core version: the registry must refuse it.
#include "inert_exporter.hpp"
#include "shared_data/plugin/plugin_factory.hpp"

namespace {

using namespace QTX::veltra;

class outdated final : public test_plugin::inert_exporter<outdated> {
public:
    int get_plugin_api_version() const override { return 400100; }
    std::string get_plugin_name() const override { return "outdated"; }
};

std::unique_ptr<plugin::base> make() {
    return std::make_unique<outdated>();
}

} // namespace

VELTRA_PLUGIN_FACTORY(make)
