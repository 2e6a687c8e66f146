#pragma once

// Core-side holders of objects that plug-in libraries make. A plug-in object runs code of its
// library, so the library must stay loaded until the object is gone, wherever the object ends up
// (a running export job, a reader thread, a tracker copy). The interface classes may hold no
// data (binary contract), so the reference to the library lives in a holder that implements the
// same interface by forwarding to the object it owns; what the holder makes (construct, clone)
// is held the same way.

#include "shared_data/plugin/exporter_base.hpp"
#include "shared_data/plugin/source_base.hpp"
#include "shared_data/plugin/tracker_base.hpp"

#include <memory>

namespace QTX::veltra::plugin {

// Keeps a loaded library loaded; type-erased so that callers need not know the loader.
using library_ref = std::shared_ptr<const void>;

// The object in a holder of its interface, or nothing (the object destroyed) when it implements
// none of the three plug-in interfaces as `kind` (1 exporter, 2 source, 3 tracker) says.
std::unique_ptr<base> hold(int kind, std::unique_ptr<base> object, const library_ref& library);

} // namespace QTX::veltra::plugin
