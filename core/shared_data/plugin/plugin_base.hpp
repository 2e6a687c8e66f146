#pragma once

// The root of the plug-in interfaces. Plug-in libraries are built apart from the core and load
// into the same process: every interface class keeps default visibility (run-time type tests
// compare across the library boundary), declares its virtual operations in a fixed order and
// keeps no data members, since the object layout is the binary contract.

#include <string>

#define VELTRA_PLUGIN_INTERFACE __attribute__((visibility("default")))

namespace QTX::veltra::plugin {

// The core version a plug-in must be built for: 4.2.0 as major × 100000 + minor × 100 + patch.
inline constexpr int ApiVersion = 400200;
// The version of the interface classes themselves.
inline constexpr int InterfaceVersion = 100000;
// The exported symbol that holds a library's factory function.
inline constexpr const char* FactoryAlias = "veltra_plugin_factory";

class VELTRA_PLUGIN_INTERFACE base {
public:
    virtual ~base() = default;
    virtual int get_api_version() const = 0;
    // Deletes the object through its virtual destructor.
    virtual void destroy() = 0;
    virtual int get_plugin_api_version() const = 0;
    // With the plug-in's kind, its key in the hub's registry.
    virtual std::string get_plugin_name() const = 0;
};

// Supplies the bookkeeping every plug-in class shares; derive from implementation<interface>.
template <typename Interface> class implementation : public Interface {
public:
    int get_api_version() const override { return InterfaceVersion; }
    void destroy() override { delete this; }
};

} // namespace QTX::veltra::plugin
