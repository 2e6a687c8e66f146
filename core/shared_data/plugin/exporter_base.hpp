#pragma once

#include "shared_data/plugin/plugin_base.hpp"
#include "takes/stream/take_reader_base.hpp"

#include <memory>
#include <string>

namespace QTX::veltra {
struct exporter_data;
}

namespace QTX::veltra::exporter {

// Export modes, the bits of get_export_mode.
inline constexpr int ModeNode = 0x1;
inline constexpr int ModeStream = 0x2;

// Writes a take to a file of its own format in two steps; the second runs only after the first
// succeeded. The reader delivers the take's frames.
class VELTRA_PLUGIN_INTERFACE base : public plugin::base {
public:
    virtual std::string get_plugin_description() const = 0;
    virtual bool copy_take_to_state(const exporter_data& data,
                                    std::unique_ptr<take::reader_base>& reader) = 0;
    virtual bool write_state_to_file(const exporter_data& data,
                                     std::unique_ptr<take::reader_base>& reader) = 0;
    virtual int get_export_mode() const = 0;
    // Name=value pairs separated by ',' or ';'.
    virtual std::string get_export_options() const = 0;
    // A new instance of the same plug-in.
    virtual std::unique_ptr<base> construct() const = 0;
};

} // namespace QTX::veltra::exporter
