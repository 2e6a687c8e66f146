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

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

namespace QTX::veltra::plugin {

// Keeps a loaded library loaded; type-erased so that callers need not know the loader.
using library_ref = std::shared_ptr<const void>;

// Runs code of a plug-in library while the caller holds that library loaded, and answers what
// that code threw with an exception of the core's own carrying a copy of its text: the thrown
// object, its what() and its destructor are code of the library, which may be released while the
// exception unwinds past whoever holds it. A plug-in may throw anything at all; `unknown()` is the
// text for what is no standard exception.
template <typename Call, typename Unknown>
auto guarded(const Call& call, const Unknown& unknown) -> decltype(call()) {
    try {
        return call();
    } catch (const std::exception& e) {
        throw std::runtime_error(e.what());
    } catch (...) {
        throw std::runtime_error(std::string(unknown()));
    }
}

// The object in a holder of its interface, or nothing (the object destroyed) when it implements
// none of the three plug-in interfaces as `kind` (1 exporter, 2 source, 3 tracker) says.
std::unique_ptr<base> hold(int kind, std::unique_ptr<base> object, const library_ref& library);

} // namespace QTX::veltra::plugin
