#pragma once

// The emulated unit's own texts and payloads, written from the protocol's description alone.

#include "sources/remote_unit_emulator.hpp"

#include <string>
#include <utility>
#include <vector>

namespace remote_unit_test {

using entry_list = std::vector<std::pair<std::string, std::string>>;

// A flat message: in JSON the entries, then "type" and "name"; in XML one element named by the
// type with the entries and the name as attributes and `text` as its content.
std::string make_message(bool json, const std::string& type, const std::string& name,
                         const entry_list& entries, const std::string& text = {});
// The error state: its message is an entry in JSON and the element's text in XML.
std::string make_error_state(bool json, const std::string& message);

received_message read_message(const std::string& payload);

// Base64 of SHA-256 over phrase, uuid, ":", challenge, ":", constant.
std::string make_handshake(const std::string& phrase, const std::string& constant,
                           const std::string& uuid, const std::string& challenge);

// The XML channel list of a start with a mask: the document node and one node per channel.
std::string make_channel_list(const std::vector<emulated_node>& nodes,
                              const std::vector<int>& masks, int mask);

// Frame payloads, little-endian: per node the floats of its mask's channels; or per node one
// value per slot of the block mask, as signed 16-bit words or floats.
void pack_per_node(const std::vector<node_sample>& nodes, const std::vector<int>& masks,
                   std::string& out);
void pack_block(const std::vector<node_sample>& nodes, int block_mask, bool words,
                std::string& out);

// Whether the version text's major and minor numbers come before these; false for a text that
// does not start with two numbers.
bool version_before(const std::string& version, int major, int minor);

} // namespace remote_unit_test
