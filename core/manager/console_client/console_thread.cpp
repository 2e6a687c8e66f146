#include "manager/console_client/console_thread.hpp"

#include "foundation/log_entry.hpp"
#include "foundation/log_line.hpp"
#include "foundation/ptree_parse.hpp"
#include "net/wire/sdk_client.hpp"

#include <array>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <exception>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace QTX::veltra {

namespace {

using severity = QTX::log::log_entry::severity;

const std::string kDefaultHost = "127.0.0.1";
const std::string kDefaultPort = "32075";
constexpr char kStatusDone = 0;
constexpr char kStatusIncomplete = 2;
constexpr std::string_view kConsoleKind = "console";
// The kinds of service that greet a client with a description.
constexpr std::array<std::string_view, 6> kServiceKinds{"configurable", "console", "http",
                                                        "preview",      "raw",     "sensor"};
// Connecting and the greeting are bounded: a peer that never answers is no console. The requests
// themselves may run as long as their chunks do.
constexpr std::chrono::seconds kConnectTimeout{10};
constexpr std::chrono::seconds kDescriptionTimeout{5};

// The kind a service description names; empty for a text that is no description of a known kind.
std::string service_kind(const std::string& description) {
    namespace pt = boost::property_tree;
    if (description.empty() || !xml_nesting_within(description, max_ptree_nesting)) {
        return {};
    }
    std::string name;
    try {
        std::istringstream in(description);
        pt::ptree tree;
        pt::read_xml(in, tree, pt::xml_parser::no_comments);
        name = tree.get<std::string>("service.<xmlattr>.name", "");
    } catch (const pt::ptree_error&) {
        return {};
    }
    for (const std::string_view kind : kServiceKinds) {
        if (name == kind) {
            return name;
        }
    }
    return {};
}

// Why no greeting came: the bound ran out, or the system's cause (the service closed first).
std::string greeting_failure(const boost::system::error_code& error) {
    if (error == boost::asio::error::timed_out) {
        return "none came within " + std::to_string(kDescriptionTimeout.count()) + " s";
    }
    return error.message();
}

void log_exception(std::string_view prefix) {
    try {
        throw;
    } catch (const std::exception& e) {
        log::log_line(severity::error, prefix, e.what());
    } catch (...) {
        log::log_line(severity::error, "unknown exception");
    }
}

} // namespace

console_thread::console_thread(const std::string& host_text, const std::string& port_text,
                               bool is_interactive, std::istream& in, std::ostream& out,
                               std::ostream& err)
    : host(host_text), port(port_text), interactive(is_interactive), input(&in), output(&out),
      error(&err) {}

void console_thread::split_address(const std::string& address, std::string& host_out,
                                   std::string& port_out) {
    std::vector<std::string> parts;
    std::size_t begin = 0;
    while (true) {
        const std::size_t colon = address.find(':', begin);
        parts.push_back(address.substr(begin, colon - begin));
        if (colon == std::string::npos) {
            break;
        }
        begin = colon + 1;
    }
    host_out.clear();
    port_out.clear();
    if (parts.size() <= 2) {
        host_out = parts[0];
    }
    if (parts.size() == 2) {
        port_out = parts[1];
    }
    if (host_out.empty()) {
        host_out = kDefaultHost;
    }
    if (port_out.empty()) {
        port_out = kDefaultPort;
    }
}

bool console_thread::run_standalone_thread(const std::string& address, bool verbose) {
    try {
        std::string host_text;
        std::string port_text;
        split_address(address, host_text, port_text);
        const bool is_interactive = ::isatty(STDIN_FILENO) == 1;
        if (is_interactive && verbose) {
            std::cout << "connecting to Lua console service at " << host_text << ":" << port_text
                      << std::endl;
        }
        console_thread session(host_text, port_text, is_interactive, std::cin, std::cout,
                               std::cerr);
        return session();
    } catch (...) {
        log_exception("unhandled exception, ");
    }
    return false;
}

bool console_thread::operator()() {
    boost::asio::io_context context(1);
    io::sdk_client client(context);
    bool answered = false;
    try {
        client.connect_timeout = kConnectTimeout;
        client.read_timeout = kDescriptionTimeout;
        if (!client.connect(host, port)) {
            *error << "failed to connect to console service, " << host << ":" << port << std::endl;
            return false;
        }
        std::string description;
        if (!client.read(description)) {
            *error << "no greeting from console service, " << host << ":" << port << ": "
                   << greeting_failure(client.last_error()) << std::endl;
            return false;
        }
        const std::string kind = service_kind(description);
        if (kind != kConsoleKind) {
            *error << "invalid console service signature, \"" << kind << "\"" << std::endl;
            return false;
        }
        // A chunk may run as long as it likes (a sleep, a take): replies are awaited unbounded.
        client.read_timeout = std::chrono::milliseconds(0);
        answered = converse(client);
    } catch (...) {
        log_exception("");
    }
    boost::system::error_code ignored;
    client.socket().close(ignored);
    if (interactive) {
        *output << std::endl;
    }
    // At a terminal each reply was shown as it came; a script's one request decides. A reply
    // that could not be shown is no success either way.
    return !unwritten && (interactive || answered);
}

bool console_thread::show(std::ostream& target, std::string_view text) {
    // A prompt that could not be written left the stream failed; the reply's own write decides.
    // The stream keeps no cause of its own, the failed write of its buffer leaves it in errno.
    target.clear();
    errno = 0;
    target << text << std::flush;
    if (target) {
        return true;
    }
    const int cause = errno;
    unwritten = true;
    *error << "failed to write the reply of console service, " << host << ":" << port << ": "
           << (cause != 0 ? std::generic_category().message(cause) : "the stream failed")
           << std::endl;
    return false;
}

bool console_thread::converse(io::sdk_client& client) {
    bool continuation = false;
    while (true) {
        std::string request;
        if (interactive) {
            *output << (continuation ? PromptContinue : Prompt) << std::flush;
            if (!std::getline(*input, request)) {
                return true;
            }
        } else {
            request.assign(std::istreambuf_iterator<char>(*input), {});
        }
        if (request.empty()) {
            if (interactive) {
                continue;
            }
            // Nothing was asked, so nothing failed.
            return true;
        }
        std::string reply;
        const bool answered = client.write(request) && client.read(reply);
        if (!answered || reply.empty()) {
            // At a terminal the session's end shows that the service went; a script's caller
            // learns why its request failed.
            if (answered || !interactive) {
                *error << "lost connection to console service, " << host << ":" << port
                       << std::endl;
            }
            return false;
        }
        const char status = reply.front();
        const std::string_view text = std::string_view(reply).substr(1);
        if (status == kStatusIncomplete) {
            if (!interactive) {
                *error << text << std::flush;
                return false;
            }
            continuation = true;
            continue;
        }
        if (!show(status == kStatusDone ? *output : *error, text)) {
            return false;
        }
        if (!interactive) {
            return status == kStatusDone;
        }
        continuation = false;
    }
}

} // namespace QTX::veltra
