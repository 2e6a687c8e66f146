#pragma once

#include <string>

namespace QTX::veltra::plugin {

// The root of every interface a plug-in library implements. No data members: the layout is a
// binary contract with libraries built apart from the core.
class base {
public:
    virtual ~base() = default;
    // Version of the plug-in interface.
    virtual int get_api_version() const = 0;
    // Releases the object.
    virtual void destroy() = 0;
    // The core version the plug-in was built for, major × 100000 + minor × 100 + patch.
    virtual int get_plugin_api_version() const = 0;
    // With the plug-in's kind, its key in the hub's registry.
    virtual std::string get_plugin_name() const = 0;
};

} // namespace QTX::veltra::plugin
