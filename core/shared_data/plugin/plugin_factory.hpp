#pragma once

// For plug-in libraries: exports the library's factory under the alias the core looks for.
//   std::unique_ptr<QTX::veltra::plugin::base> make();
//   VELTRA_PLUGIN_FACTORY(make)

#ifndef BOOST_DLL_USE_STD_FS
#define BOOST_DLL_USE_STD_FS
#endif
#include <boost/dll/alias.hpp>

#define VELTRA_PLUGIN_FACTORY(function) BOOST_DLL_ALIAS(function, veltra_plugin_factory)
