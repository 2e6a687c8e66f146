#pragma once

#include <cstddef>
#include <string>
#include <vector>

// A stand-in for the libftdi calls that list, open and close bridges, linked into the device
// tests in place of the library's own. Each context is a USB session of its own; a bridge found
// through one context belongs to that session, and so does a handle opened on it. The fake notes
// every call that would break a real session: a bridge opened on another context than the one it
// was found with, and a context freed while a handle of its session is still open.
namespace libftdi_fake {

// Forgets every context and handle and puts `bridges` bridges on the bus.
void reset(std::size_t bridges);
std::size_t contexts_alive();
std::size_t handles_open();
// What would have crashed or hung a real session, in the order it happened.
const std::vector<std::string>& faults();

} // namespace libftdi_fake
