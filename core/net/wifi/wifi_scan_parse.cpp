/*
 * Turns the text of a wireless scan into scan_info records, one line at a time. parse_scan_output
 * cuts the text at newlines and hands each trimmed line that is not blank to a scan_parser. A line
 * that parse_bss_line accepts closes the record before it and opens the next; the lines after it
 * fill that record in until another such line comes. finish() has to be called after the last
 * line, because no later header closes the last record.
 */
#include "net/wifi/wifi_scan.hpp"

#include <cctype>
#include <charconv>
#include <locale>

namespace QTX::zeroconf::wifi::detail {

namespace {

// A header line that names another interface opens no record, so this has to stay the interface
// that start_tool scans.
constexpr std::string_view interface_name = "wlan0";

// The cast keeps std::isspace defined: where char is signed, a byte of a non-ASCII network name is
// negative.
bool is_c_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trim(std::string_view line) {
    const std::locale locale;
    while (!line.empty() && std::isspace(line.front(), locale)) {
        line.remove_prefix(1);
    }
    while (!line.empty() && std::isspace(line.back(), locale)) {
        line.remove_suffix(1);
    }
    return line;
}

// A cursor over one line; every token skips the white space before it.
class tokens {
public:
    explicit tokens(std::string_view text) : rest_(text) {}

    // Matches a prefix, not a whole word. On a mismatch just the white space is gone, so the
    // caller can try another word at the same place, as with "RSN:" and then "WPA:".
    bool literal(std::string_view word) {
        skip_space();
        if (!rest_.starts_with(word)) {
            return false;
        }
        rest_.remove_prefix(word.size());
        return true;
    }

    // One or more hex digits and colons.
    bool address(std::string& out) {
        skip_space();
        std::size_t n = 0;
        while (n < rest_.size() &&
               (std::isxdigit(static_cast<unsigned char>(rest_[n])) != 0 || rest_[n] == ':')) {
            ++n;
        }
        if (n == 0) {
            return false;
        }
        out = std::string(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return true;
    }

    // A decimal integer with an optional sign that fits 32 bits.
    bool integer(std::int32_t& out) {
        skip_space();
        std::string_view digits = rest_;
        // std::from_chars takes a minus sign but no plus, so the plus is cut off here; "+-5" is
        // refused, as it would otherwise read as -5.
        if (digits.starts_with('+')) {
            digits.remove_prefix(1);
            if (digits.starts_with('-')) {
                return false;
            }
        }
        std::int32_t value = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec != std::errc{}) {
            return false;
        }
        out = value;
        // Counted from rest_, not from digits, so that a plus sign is consumed as well.
        rest_.remove_prefix(static_cast<std::size_t>(end - rest_.data()));
        return true;
    }

    bool at_end() {
        skip_space();
        return rest_.empty();
    }

    std::string_view rest() {
        skip_space();
        return rest_;
    }

private:
    void skip_space() {
        while (!rest_.empty() && is_c_space(rest_.front())) {
            rest_.remove_prefix(1);
        }
    }

    std::string_view rest_;
};

// Accepts "BSS 0a:1b(on wlan0)", with or without "-- associated" behind it. A line such as "BSS
// Load:" fails at the address, since "L" is no hex digit, and so does not start a record.
bool parse_bss_line(std::string_view line, std::string& address) {
    tokens t(line);
    if (!t.literal("BSS") || !t.address(address) || !t.literal("(on") ||
        !t.literal(interface_name) || !t.literal(")")) {
        return false;
    }
    if (t.literal("--") && !t.literal("associated")) {
        return false;
    }
    return t.at_end();
}

class scan_parser {
public:
    void line(std::string_view text) {
        std::string address;
        if (parse_bss_line(text, address)) {
            close_record();
            current_ = scan_info{};
            current_.hwid = std::move(address);
            in_block_ = true;
            infrastructure_ = false;
            return;
        }
        if (!in_block_) {
            return;
        }
        if (ssid_line(text) || capability_line(text) || channel_line(text)) {
            return;
        }
        security_line(text);
    }

    std::vector<scan_info> finish() {
        close_record();
        return std::move(result_);
    }

private:
    bool ssid_line(std::string_view text) {
        tokens t(text);
        // An empty name counts as no match and leaves essid as it was.
        if (!t.literal("SSID:") || t.at_end()) {
            return false;
        }
        current_.essid = std::string(t.rest());
        return true;
    }

    bool capability_line(std::string_view text) {
        tokens t(text);
        if (!t.literal("capability:")) {
            return false;
        }
        // "ESS Privacy" marks the network as infrastructure, "IBSS" and "ESS IBSS" do not. A line
        // that starts with neither word leaves infrastructure_ unchanged.
        if (t.literal("ESS")) {
            infrastructure_ = !t.literal("IBSS");
            return true;
        }
        if (t.literal("IBSS")) {
            infrastructure_ = false;
            return true;
        }
        return false;
    }

    bool channel_line(std::string_view text) {
        tokens t(text);
        std::int32_t channel = 0;
        if (!t.literal("DS Parameter set:") || !t.literal("channel") || !t.integer(channel)) {
            return false;
        }
        current_.channel = channel;
        return true;
    }

    bool security_line(std::string_view text) {
        tokens t(text);
        if (!t.literal("RSN:") && !t.literal("WPA:")) {
            return false;
        }
        current_.flags |= scan_flag_secured;
        return true;
    }

    // Only infrastructure networks are listed: ad-hoc cells and blocks that never said what
    // they are are left out.
    void close_record() {
        if (in_block_ && infrastructure_ && !current_.hwid.empty()) {
            result_.push_back(std::move(current_));
        }
        current_ = scan_info{};
    }

    scan_info current_;
    bool in_block_ = false;
    bool infrastructure_ = false;
    std::vector<scan_info> result_;
};

} // namespace

std::vector<scan_info> parse_scan_output(std::string_view output) {
    scan_parser parser;
    while (!output.empty()) {
        const auto end = output.find('\n');
        const auto line = trim(output.substr(0, end));
        if (!line.empty()) {
            parser.line(line);
        }
        output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    }
    return parser.finish();
}

} // namespace QTX::zeroconf::wifi::detail
