/*
 * Gives the export engine this plug-in's identity, its node-only mode and its option text;
 * construct hands out a fresh exporter with no hierarchy or joints until the first export step
 * fills them.
 */
#include "bvh/bvh_exporter.hpp"

#include "shared_data/plugin/plugin_base.hpp"

namespace QTX::veltra::exporter {

int bvh::get_plugin_api_version() const {
    return plugin::ApiVersion;
}

std::string bvh::get_plugin_name() const {
    return "bvh";
}

std::string bvh::get_plugin_description() const {
    return "Biovision BVH";
}

int bvh::get_export_mode() const {
    return ModeNode;
}

std::string bvh::get_export_options() const {
    return "header=1,precision=0,prepend_rest=1";
}

std::unique_ptr<exporter::base> bvh::construct() const {
    return std::make_unique<bvh>();
}

} // namespace QTX::veltra::exporter
