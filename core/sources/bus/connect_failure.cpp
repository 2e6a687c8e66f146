/*
 * Turns the error code of a failed session step into a short cause for the log. Each public
 * function first handles the codes whose meaning depends on its step, such as a timeout, then asks
 * link_failure for the shared causes. Codes that neither knows fall back to the library's own
 * message. A request can also fail without an error code, and then the answer text decides.
 */
#include "sources/bus/connect_failure.hpp"

#include <boost/asio/error.hpp>

namespace QTX::veltra::source {

namespace {

namespace bp = bus_protocol;
namespace error = boost::asio::error;

// Whole seconds are shown as such: 5000 ms gives "5 s", but 1500 ms stays "1500 ms".
std::string bound_text(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) {
        return std::to_string(bound.count() / 1000) + " s";
    }
    return std::to_string(bound.count()) + " ms";
}

std::string quoted(bp::Command command) {
    return "\"" + bp::to_string(command) + "\"";
}

// The causes the connection itself and every later read or write share; empty for the others.
std::string link_failure(const boost::system::error_code& error) {
    // The parameter hides the namespace alias of the same name, yet `error::` still compiles
    // because lookup before `::` ignores variables.
    if (error == error::connection_refused) {
        return "connection refused";
    }
    if (error == error::host_unreachable || error == error::network_unreachable) {
        return "no route to host";
    }
    if (error == error::host_not_found || error == error::host_not_found_try_again ||
        error == error::no_data) {
        return "host not found";
    }
    // An orderly end of stream and a reset read the same to the user: the other side is gone.
    if (error == error::eof || error == error::connection_reset ||
        error == error::connection_aborted || error == error::broken_pipe) {
        return "connection closed by the unit";
    }
    return {};
}

} // namespace

std::string connection_failure(const boost::system::error_code& error,
                               std::chrono::milliseconds bound) {
    // Tested here and not in link_failure, because the wording and the bound differ by step.
    if (error == error::timed_out) {
        return "no answer within " + bound_text(bound);
    }
    if (std::string cause = link_failure(error); !cause.empty()) {
        return cause;
    }
    return error.message();
}

std::string greeting_failure(const boost::system::error_code& error,
                             std::chrono::milliseconds bound) {
    if (error == error::timed_out) {
        return "no greeting within " + bound_text(bound);
    }
    // Here message_size means the incoming message exceeded the client's size limit, so its text
    // is not available to quote.
    if (error == error::message_size) {
        return "unexpected greeting (longer than any answer of a unit)";
    }
    if (std::string cause = link_failure(error); !cause.empty()) {
        return cause;
    }
    return error.message();
}

std::string write_failure(const boost::system::error_code& error, std::chrono::milliseconds bound) {
    if (error == error::timed_out) {
        return "the unit took no data for " + bound_text(bound);
    }
    if (std::string cause = link_failure(error); !cause.empty()) {
        return cause;
    }
    return error.message();
}

std::string request_failure(bp::Command command, const boost::system::error_code& error,
                            std::chrono::milliseconds bound, const std::string& answer) {
    if (error == error::timed_out) {
        return "no answer to " + quoted(command) + " within " + bound_text(bound);
    }
    if (error == error::message_size) {
        return "unexpected answer to " + quoted(command) + " (longer than any answer of a unit)";
    }
    // With an error set, `answer` is not consulted, so a dropped link is reported as such even if
    // text arrived before it.
    if (error) {
        if (std::string cause = link_failure(error); !cause.empty()) {
            return cause;
        }
        return error.message();
    }
    // With no error the exchange itself worked, so the text is judged: a parsed error is a
    // refusal, anything else is unexpected. An empty message drops the colon too, leaving only the
    // refused command.
    if (std::string message; bp::parse_error_message(answer, message)) {
        return "the unit refused " + quoted(command) + (message.empty() ? "" : ": " + message);
    }
    return "unexpected answer to " + quoted(command);
}

} // namespace QTX::veltra::source
