#pragma once

#include "sources/bus_protocol.hpp"

#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>

// Why a session with a unit did not open, in the words of the line logged before "failed to
// connect": a user pointing a node at the wrong host, at a unit that is off, or at something
// that is no unit of ours needs to tell those apart.
namespace QTX::veltra::source {

// The TCP connection failed; `bound` is the wait it was given.
std::string connection_failure(const boost::system::error_code& error,
                               std::chrono::milliseconds bound);

// The unit's greeting ended the session: it was cut by the wait of `bound` or by the unit, or it
// was longer than any message a unit sends.
std::string greeting_failure(const boost::system::error_code& error,
                             std::chrono::milliseconds bound);

// A write to the unit failed; `bound` is the wait it was given.
std::string write_failure(const boost::system::error_code& error, std::chrono::milliseconds bound);

// A request brought no usable answer: the link's error when one ended the exchange (a wait of
// `bound` unanswered, the unit hung up), else what `answer` is (the unit's error, or something
// that is not an answer at all, such as a data stream).
std::string request_failure(bus_protocol::Command command, const boost::system::error_code& error,
                            std::chrono::milliseconds bound, const std::string& answer);

} // namespace QTX::veltra::source
