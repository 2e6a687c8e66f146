/*
 * Builds the version record from fixed names and the library version, and the export record from a
 * plug-in's answers.
 */
#include "foundation/public.hpp"
#include "lua/values/lua_export_type.hpp"
#include "lua/values/lua_version.hpp"
#include "shared_data/plugin/exporter_base.hpp"

namespace QTX::veltra {

lua_version::lua_version()
    : product_name("Veltra"), platform_name("Linux"), version(Public::Version) {}

// `plugin` is dereferenced unchecked, so it must not be null.
lua_export_type::lua_export_type(const exporter::base* plugin)
    : id(plugin->get_plugin_name()), description(plugin->get_plugin_description()),
      option(plugin->get_export_options()), mode(plugin->get_export_mode()) {}

} // namespace QTX::veltra
