/*
 * Holds the process-wide log callback, null from constant initialisation, before any constructor
 * runs.
 */
#include "foundation/logger_callback.hpp"

namespace QTX::veltra {

constinit logger_callback_holder logger_callback_fn;

} // namespace QTX::veltra
