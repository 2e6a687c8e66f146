#pragma once

// An exporter of this core's version that exports nothing, for test plug-ins that are about
// something else: each names itself and overrides what it is about.
#include "shared_data/plugin/exporter_base.hpp"

#include <memory>
#include <string>

namespace test_plugin {

template <typename Self>
class inert_exporter : public QTX::veltra::plugin::implementation<QTX::veltra::exporter::base> {
public:
    int get_plugin_api_version() const override { return QTX::veltra::plugin::ApiVersion; }
    std::string get_plugin_description() const override { return {}; }
    bool copy_take_to_state(const QTX::veltra::exporter_data&,
                            std::unique_ptr<QTX::veltra::take::reader_base>&) override {
        return false;
    }
    bool write_state_to_file(const QTX::veltra::exporter_data&,
                             std::unique_ptr<QTX::veltra::take::reader_base>&) override {
        return false;
    }
    int get_export_mode() const override { return QTX::veltra::exporter::ModeNode; }
    std::string get_export_options() const override { return {}; }
    std::unique_ptr<QTX::veltra::exporter::base> construct() const override {
        return std::make_unique<Self>();
    }
};

} // namespace test_plugin
