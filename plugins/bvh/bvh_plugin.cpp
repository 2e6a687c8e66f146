// The library's one entry point: the factory the core finds under the plug-in alias.
#include "bvh/bvh_exporter.hpp"
#include "shared_data/plugin/plugin_factory.hpp"

namespace QTX::veltra::exporter {

static std::unique_ptr<plugin::base> veltra_plugin_factory() {
    return std::make_unique<bvh>();
}

} // namespace QTX::veltra::exporter

VELTRA_PLUGIN_FACTORY(QTX::veltra::exporter::veltra_plugin_factory)
