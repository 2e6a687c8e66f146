#pragma once

// Declares, inside a class deriving from plugin::implementation<exporter::base>, an override of
// every slot of the exporter interface; each export plug-in defines them all.
#define VELTRA_EXPORTER_SLOTS                                                                      \
    int get_plugin_api_version() const override;                                                   \
    std::string get_plugin_name() const override;                                                  \
    std::string get_plugin_description() const override;                                           \
    bool copy_take_to_state(const exporter_data& data, std::unique_ptr<take::reader_base>& reader) \
        override;                                                                                  \
    bool write_state_to_file(const exporter_data& data,                                            \
                             std::unique_ptr<take::reader_base>& reader) override;                 \
    int get_export_mode() const override;                                                          \
    std::string get_export_options() const override;                                               \
    std::unique_ptr<exporter::base> construct() const override
