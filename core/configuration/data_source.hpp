#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace QTX::veltra {

// Where a node's frames come from, as its `source` text says: the kind of source, "://", what
// that kind needs to find its device, unit or take, and optionally ":" and a comma-separated list
// of integer options ("file://take.vTake:realtime=1,loop=0"). A plain value; parsing never
// throws and never logs, its callers do.
class data_source {
public:
    enum type : std::int32_t {
        Unknown = 0,
        Bus = 1,    // another unit over the network
        File = 2,   // take playback
        Plugin = 3, // a source plug-in, named by the type name
        Serial = 4, // bus controller on the local FTDI interface
        Usb = 5     // single sensor on a USB serial port
    };
    using option_map = std::unordered_map<std::string, std::int32_t>;

    data_source();
    // Valid unless the uri is empty or the type is Unknown (or not a type at all).
    data_source(const type& kind, const std::string& uri);
    // A source plug-in's address; the name is kept as given. Valid unless the uri is empty.
    data_source(const std::string& plugin_name, const std::string& uri);

    // Replaces the whole value by the parse of the text; the result is is_valid().
    bool from_string(const std::string& text);
    // The canonical text; false (and an empty text) for an invalid value or a type outside Bus to
    // Usb. Options are written as flags, name=1 or name=0.
    bool to_string(std::string& text) const;

    bool is_valid() const { return valid_; }
    const type& get_type() const { return type_; }
    const std::string& get_type_name() const { return type_name_; }
    const std::string& get_uri() const { return uri_; }
    const option_map& get_option() const { return option_; }

    static const std::string& GetUriSeperator();
    static const std::string& GetOptionSeperator();

private:
    bool valid_ = false;
    type type_ = Unknown;
    std::string type_name_;
    std::string uri_;
    option_map option_;
};

// The type names by data_source::type, and an empty seventh entry.
extern const std::array<std::string, 7> TypeName;
extern const std::string UriSeperator;
extern const std::string OptionSeperator;

} // namespace QTX::veltra
