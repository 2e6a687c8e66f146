/*
 * Turns a log entry into one JSON object or one XML element, and writes the empty document that
 * such entries are later placed in. Both empty documents end in the closing text from detail, and
 * log::append writes each entry over that text and puts the text back after it. Separators between
 * JSON entries come from log::append, not from here. Optional fields are left out when they hold
 * their empty value.
 */
#include "foundation/log_entry.hpp"

#include "foundation/json.hpp"
#include "foundation/utf8.hpp"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

namespace QTX::log {

namespace {

namespace pt = boost::property_tree;

constexpr const char* json_log_head = "{\"type\": \"log\", \"items\": [";
// Must match the severity enum, error = 0 to command = 5: a smaller count drops names from the XML
// head, a larger one adds an "unknown" element.
constexpr std::int32_t severity_count = 6;

// No indentation and no line breaks, so each entry is one element and the file can be appended
// to in place.
pt::xml_writer_settings<std::string> xml_settings() {
    // With an indent of 0 the empty document ends exactly in "</log>". A line break after it would
    // misplace the first entry, since the write position is the end minus the length of that text.
    return pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8");
}

} // namespace

log_entry::log_entry(severity lvl, int c) : level(lvl), code(c) {}

log_entry::log_entry(severity lvl, int c, const char* fn, const char* f, int ln)
    : level(lvl), code(c), function(fn), file(f), line(ln) {}

const char* log_entry::severity_name(severity lvl) {
    switch (lvl) {
    case error:
        return "error";
    case warn:
        return "warn";
    case info:
        return "info";
    case trace:
        return "trace";
    case debug:
        return "debug";
    case command:
        return "command";
    }
    return "unknown";
}

void log_entry::to_json(std::ostream& stream, const std::string& time) const {
    using format::basic_json_nvp;
    const std::string text = message.str();
    format::json_scope_object object(0);
    if (!text.empty()) {
        object << basic_json_nvp("message", text);
    }
    object << basic_json_nvp("severity", severity_name(level));
    // Code 0 stands for no code, as in the line about lost entries.
    if (code != 0) {
        object << basic_json_nvp("code", code);
    }
    if (!time.empty()) {
        object << basic_json_nvp("timestamp", time);
    }
    if (function != nullptr) {
        object << basic_json_nvp("function", function);
    }
    if (file != nullptr) {
        object << basic_json_nvp("file", file);
    }
    // Only -1 means no line; a 0 would be written.
    if (line != -1) {
        object << basic_json_nvp("line", line);
    }
    stream << object.to_string();
}

// Device texts may carry escape sequences and bytes of any encoding; one byte that XML forbids
// would make the whole log file unreadable, so such bytes become U+FFFD.
void log_entry::to_xml(std::ostream& stream, const std::string& time) const {
    using format::xml_safe_text;
    pt::ptree element;
    const std::string text = message.str();
    if (!text.empty()) {
        element.put_value(xml_safe_text(text));
    }
    pt::ptree attributes;
    if (code != 0) {
        attributes.put("code", code);
    }
    if (!time.empty()) {
        attributes.put("time", xml_safe_text(time));
    }
    if (function != nullptr) {
        attributes.put("function", xml_safe_text(function));
    }
    if (file != nullptr) {
        attributes.put("file", xml_safe_text(file));
    }
    if (line != -1) {
        attributes.put("line", line);
    }
    if (!attributes.empty()) {
        // Property tree writes the children of this reserved key as attributes of the element.
        element.add_child("<xmlattr>", attributes);
    }
    pt::xml_parser::write_xml_element(stream, std::string(severity_name(level)), element, 0,
                                      xml_settings());
}

void log_entry::init_json(std::ostream& stream) {
    stream << json_log_head << detail::json_log_tail;
}

void log_entry::init_xml(std::ostream& stream) {
    pt::ptree active;
    for (std::int32_t s = 0; s < severity_count; ++s) {
        active.add_child(severity_name(static_cast<severity>(s)), pt::ptree());
    }
    pt::ptree root;
    // The dot is a path separator: this makes a log root with active inside it, so the root's
    // closing tag is the one entries are written before.
    root.add_child("log.active", active);
    try {
        pt::write_xml(stream, root, xml_settings());
    } catch (const pt::xml_parser_error&) {
        // The stream is failed; its owner sees that through its state.
    }
}

} // namespace QTX::log
