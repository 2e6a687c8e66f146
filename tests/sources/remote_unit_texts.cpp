/*
 * Writes the texts and frame bytes an emulated unit sends and reads the messages it receives.
 * Answers are put together as strings in JSON or XML, and incoming payloads go through Boost
 * property trees. Frames are packed by walking the channel table in its own order, so both sides
 * must agree on the masks. Nothing is kept between calls.
 */
#include "sources/remote_unit_texts.hpp"

#include "foundation/markup_escape.hpp"

#include <array>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mbedtls/base64.h>
#include <mbedtls/sha256.h>
#include <sstream>

namespace remote_unit_test {

namespace {

namespace pt = boost::property_tree;
using QTX::veltra::escape_markup;

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Copies the bytes in the machine's own order, which is little-endian on a little-endian host.
template <typename T> void append_le(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

} // namespace

// `text` is used only in the XML form, where keys and `type` go out unescaped and must be valid
// names. In JSON every value becomes a string.
std::string make_message(bool json, const std::string& type, const std::string& name,
                         const entry_list& entries, const std::string& text) {
    if (json) {
        std::string out = "{";
        for (const auto& [key, value] : entries) {
            // The trailing comma is fine even after the last entry, because type and name always
            // follow.
            out += json_string(key) + ": " + json_string(value) + ", ";
        }
        return out + "\"type\": " + json_string(type) + ", \"name\": " + json_string(name) + "}";
    }
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<" + type;
    for (const auto& [key, value] : entries) {
        out += " " + key + "=\"" + escape_markup(value) + "\"";
    }
    out += " name=\"" + escape_markup(name) + "\"";
    return text.empty() ? out + "/>" : out + ">" + escape_markup(text) + "</" + type + ">";
}

// The message is an entry in JSON but the element's text in XML.
std::string make_error_state(bool json, const std::string& message) {
    return json ? make_message(true, "state", "Error", {{"message", message}})
                : make_message(false, "state", "Error", {}, message);
}

received_message read_message(const std::string& payload) {
    received_message message;
    // Set before parsing, so that a payload that cannot be read is still recorded, with the other
    // members empty.
    message.text = payload;
    pt::ptree tree;
    try {
        std::istringstream in(payload);
        if (payload.starts_with("<?xml")) {
            pt::read_xml(in, tree, pt::xml_parser::no_comments);
            if (tree.empty()) {
                return message;
            }
            // The first child is the root element, since comments are left out while parsing.
            const auto& [type, element] = *tree.begin();
            message.type = type;
            if (const auto attributes = element.get_child_optional("<xmlattr>")) {
                for (const auto& [key, value] : *attributes) {
                    message.entries[key] = value.data();
                }
            }
        } else if (payload.starts_with("{")) {
            pt::read_json(in, tree);
            for (const auto& [key, value] : tree) {
                if (key == "type") {
                    message.type = value.data();
                } else {
                    message.entries[key] = value.data();
                }
            }
        }
    } catch (const pt::ptree_error&) {
        return message;
    }
    if (const auto name = message.entries.find("name"); name != message.entries.end()) {
        message.name = name->second;
    }
    return message;
}

std::string make_handshake(const std::string& phrase, const std::string& constant,
                           const std::string& uuid, const std::string& challenge) {
    // For phrase P, constant K, uuid U and challenge C the digest is taken over "PU:C:K".
    const std::string joined = phrase + uuid + ":" + challenge + ":" + constant;
    std::array<unsigned char, 32> digest{};
    mbedtls_sha256_ret(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(),
                       digest.data(), 0);
    // 32 bytes give 44 Base64 characters and a closing null, which `written` leaves out.
    std::array<unsigned char, 64> text{};
    std::size_t written = 0;
    mbedtls_base64_encode(text.data(), text.size(), &written, digest.data(), digest.size());
    return std::string(reinterpret_cast<const char*>(text.data()), written);
}

// `masks` runs parallel to `nodes` and needs an entry for each; the root carries `mask`. Masks are
// written in decimal.
std::string make_channel_list(const std::vector<emulated_node>& nodes,
                              const std::vector<int>& masks, int mask) {
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<node id=\"default\" key=\"0\" "
                      "mask=\"" +
                      std::to_string(mask) + "\">\n";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        out += "  <node id=\"" + escape_markup(nodes[i].id) + "\" key=\"" +
               std::to_string(nodes[i].key) + "\" mask=\"" + std::to_string(masks[i]) + "\"/>\n";
    }
    return out + "</node>\n";
}

void pack_per_node(const std::vector<node_sample>& nodes, const std::vector<int>& masks,
                   std::string& out) {
    // Replaces the previous frame in the caller's buffer. A node whose mask is 0 adds no bytes.
    out.clear();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        for (const auto& channel : QTX::track::kChannelTable) {
            if ((masks[i] & channel.bit) == 0) {
                continue;
            }
            for (auto slot = channel.first; slot < channel.last; ++slot) {
                append_le(out, static_cast<float>(nodes[i].values[slot]));
            }
        }
    }
}

// One mask serves all nodes, so their records have equal length: 0xF000 gives ten slots, 20 bytes
// as words or 40 as floats.
void pack_block(const std::vector<node_sample>& nodes, int block_mask, bool words,
                std::string& out) {
    out.clear();
    for (const auto& node : nodes) {
        for (const auto& channel : QTX::track::kChannelTable) {
            if ((block_mask & channel.bit) == 0) {
                continue;
            }
            for (auto slot = channel.first; slot < channel.last; ++slot) {
                if (words) {
                    // Rounds to the nearest whole number, halves away from zero, so 2.5 becomes 3.
                    // Values must fit 16 bits.
                    append_le(out, static_cast<std::int16_t>(std::lround(node.values[slot])));
                } else {
                    append_le(out, static_cast<float>(node.values[slot]));
                }
            }
        }
    }
}

// Compares numbers, not text: 2.10 is not before 2.4, but 2.3.1 is. A version without two readable
// numbers counts as not before.
bool version_before(const std::string& version, int major, int minor) {
    int have_major = 0;
    int have_minor = 0;
    if (std::sscanf(version.c_str(), "%d.%d", &have_major, &have_minor) != 2) {
        return false;
    }
    return have_major < major || (have_major == major && have_minor < minor);
}

} // namespace remote_unit_test
