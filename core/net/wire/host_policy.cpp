/*
 * Judges whether the Host or Origin text of a request names this unit. split_authority cuts the
 * text into host and port, and names_unit compares the host with localhost, the loopback
 * addresses, the address the client reached and the listed hosts. An origin passes at once when it
 * is listed whole; otherwise its scheme, its host and, when a Host header is given, its port must
 * all fit. The lists change in the constructor alone, which brings them to the form the
 * comparisons expect.
 */
#include "net/wire/host_policy.hpp"

#include "foundation/lower_case.hpp"

#include <algorithm>
#include <optional>

namespace QTX::io {

namespace {

namespace ip = boost::asio::ip;

using veltra::equal_ignoring_case;

constexpr std::string_view kLocalhost = "localhost";
constexpr std::size_t kMaxPortDigits = 5;
constexpr unsigned kHttpPort = 80;
constexpr unsigned kHttpsPort = 443;

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

struct authority_parts {
    std::string_view host;
    // Empty when the authority names none.
    std::string_view port;
};

// The host and port of "host[:port]"; none when the text has another form.
std::optional<authority_parts> split_authority(std::string_view authority) {
    std::string_view host;
    std::string_view rest;
    // A bracketed host keeps its brackets and may hold colons: "[::1]:8080" gives "[::1]" and
    // "8080". Without brackets the first colon ends the host, so a bare "::1" is refused.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = authority.substr(0, close + 1);
        rest = authority.substr(close + 1);
    } else {
        const auto colon = authority.find(':');
        host = authority.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    }
    std::string_view port;
    if (!rest.empty()) {
        // Whatever follows the host must be a colon and one to five digits, so "unit:" and
        // "[::1]x" are refused.
        port = rest.substr(1);
        if (rest.front() != ':' || port.empty() || port.size() > kMaxPortDigits ||
            !std::all_of(port.begin(), port.end(), is_digit)) {
            return std::nullopt;
        }
    }
    if (host.empty()) {
        return std::nullopt;
    }
    return authority_parts{host, port};
}

// A port as a number, the scheme's own when none is named.
unsigned port_number(std::string_view port, unsigned by_default) {
    if (port.empty()) {
        return by_default;
    }
    // split_authority lets through at most five digits, so the value stays below 100000 and cannot
    // overflow. Ports are compared as numbers: "0080" equals 80.
    unsigned value = 0;
    for (const char c : port) {
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// A fully qualified name may end in a dot ("localhost."); it names the same host.
std::string_view without_final_dot(std::string_view name) {
    return name.size() > 1 && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
}

// An IPv4 client of a dual-stack listener reaches an IPv4-mapped IPv6 address.
ip::address plain(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

// The address a host name spells: dotted IPv4, or IPv6 in brackets; none for a name.
std::optional<ip::address> address_of(std::string_view host) {
    boost::system::error_code ec;
    if (host.starts_with('[')) {
        // The brackets are cut off by position; split_authority has made sure that both are there.
        const auto v6 = ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        return ec ? std::nullopt : std::optional<ip::address>(plain(v6));
    }
    const auto v4 = ip::make_address_v4(std::string(host), ec);
    return ec ? std::nullopt : std::optional<ip::address>(v4);
}

} // namespace

host_policy::host_policy(std::vector<std::string> hosts, std::vector<std::string> origins)
    : hosts_(std::move(hosts)), origins_(std::move(origins)) {
    // names_unit drops the final dot from the requested name, so a listed "unit." could not match
    // unless it lost its dot here too.
    for (auto& host : hosts_) {
        host = std::string(without_final_dot(host));
    }
    // "http://host:port/" names the same origin as "http://host:port".
    for (auto& origin : origins_) {
        if (origin.size() > 1 && origin.back() == '/') {
            origin.pop_back();
        }
    }
}

bool host_policy::names_unit(std::string_view name, const reached_address& reached) const {
    name = without_final_dot(name);
    if (equal_ignoring_case(name, kLocalhost)) {
        return true;
    }
    if (const auto address = address_of(name)) {
        if (address->is_loopback() &&
            (address->is_v6() || *address == ip::address_v4::loopback())) {
            return true;
        }
        if (reached) {
            const ip::address local = reached();
            if (!local.is_unspecified() && *address == plain(local)) {
                return true;
            }
        }
    }
    return std::any_of(hosts_.begin(), hosts_.end(),
                       [name](const std::string& host) { return equal_ignoring_case(host, name); });
}

bool host_policy::host_allowed(std::string_view host, const reached_address& reached) const {
    const auto parts = split_authority(host);
    return parts && names_unit(parts->host, reached);
}

bool host_policy::host_allowed(std::string_view host, const ip::address& reached) const {
    return host_allowed(host, reached_address([&reached] { return reached; }));
}

bool host_policy::origin_allowed(std::string_view origin, const ip::address& reached,
                                 std::string_view host) const {
    return origin_allowed(origin, reached_address([&reached] { return reached; }), host);
}

bool host_policy::origin_listed(std::string_view origin) const {
    // The whole text is compared and no default port is filled in: a listed origin that ends in
    // ":80" does not match the same origin without a port.
    return std::any_of(origins_.begin(), origins_.end(), [origin](const std::string& listed) {
        return equal_ignoring_case(listed, origin);
    });
}

bool host_policy::origin_allowed(std::string_view origin, const reached_address& reached,
                                 std::string_view host) const {
    if (origin_listed(origin)) {
        return true;
    }
    const auto scheme_end = origin.find("://");
    if (scheme_end == std::string_view::npos) {
        return false;
    }
    const std::string_view scheme = origin.substr(0, scheme_end);
    const bool https = equal_ignoring_case(scheme, "https");
    if (!https && !equal_ignoring_case(scheme, "http")) {
        return false;
    }
    const auto parts = split_authority(origin.substr(scheme_end + 3));
    if (!parts || !names_unit(parts->host, reached)) {
        return false;
    }
    if (host.empty()) {
        return true;
    }
    // The service speaks plain HTTP: a Host without a port names port 80.
    const auto target = split_authority(host);
    // Just the port of `host` is used here; its name is for host_allowed to judge. An https origin
    // without a port counts as 443 and so fails against a Host without one, which counts as 80.
    return target && port_number(parts->port, https ? kHttpsPort : kHttpPort) ==
                         port_number(target->port, kHttpPort);
}

std::vector<std::string> host_policy::split_list(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (const char c : text) {
        if (c == ' ' || c == ',' || c == '\t' || c == '\n' || c == '\r') {
            // Runs of separators add no empty entries: "a, b" gives "a" and "b".
            if (!current.empty()) {
                out.push_back(std::move(current));
                current.clear();
            }
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty()) {
        out.push_back(std::move(current));
    }
    return out;
}

} // namespace QTX::io
