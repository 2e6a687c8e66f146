/*
 * Runs the stored call on the state its copies share and turns exceptions into log lines.
 */
#include "shared_data/cleanup_export_job.hpp"

#include "configuration/configuration_io.hpp"
#include "foundation/log_line.hpp"

#include <exception>

namespace QTX::veltra {

void cleanup_and_export_take_functor::operator()() const {
    try {
        // The bool result is dropped; changes to info and exporter persist in the shared state.
        state_->call(state_->info, state_->pattern, state_->exporter);
    } catch (const std::exception& e) {
        log::log_line(log::log_entry::error, "unhandled exception, ", e.what());
    } catch (...) {
        log::log_line(log::log_entry::error, "unhandled exception, unknown");
    }
}

} // namespace QTX::veltra
