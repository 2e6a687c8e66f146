#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

// The payloads of the remote-bus link between two units: flat messages (a type, a name and text
// entries) in a JSON and an XML form, the version of a unit's greeting, what a unit tells about
// itself when it accepts a client, the message of an error state, the checks that a text is a
// skeleton tree document, and the handshake by which a unit proves it is one of ours. Stateless:
// any thread may call any function at any time.
namespace QTX::veltra::bus_protocol {

using entries = std::unordered_map<std::string, std::string>;

namespace Element {
inline const std::string Command = "command";
inline const std::string State = "state";
inline const std::string Service = "service";
} // namespace Element

namespace Attribute {
inline const std::string Type = "type";
inline const std::string Name = "name";
inline const std::string Version = "version";
inline const std::string Hostname = "hostname";
inline const std::string SerialNumber = "serial_number";
inline const std::string Uuid = "uuid";
inline const std::string Mask = "mask";
inline const std::string Handshake = "handshake";
inline const std::string Timestamp = "timestamp";
inline const std::string Active = "active";
inline const std::string Buffer = "buffer";
inline const std::string Data = "data";
inline const std::string Id = "id";
inline const std::string Location = "location";
inline const std::string Marker = "marker";
inline const std::string Pathname = "pathname";
inline const std::string ReadOnly = "read_only";
// The text of an "Error" state's entry in the JSON form.
inline const std::string Message = "message";
} // namespace Attribute

namespace Value {
inline const std::string True = "1";
inline const std::string False = "0";
} // namespace Value

// Messages carry the name, never the number.
enum class Command {
    close,
    connect,
    pose,
    read,
    shutdown,
    start,
    stop,
    take,
    tree,
    write,
    pipeline_select,
    sync,
    none
};

enum class State { Closed, Connected, Error, Reading, Shutdown, Taking, Update };

// What a unit tells about itself when it accepts "connect".
struct connection_info {
    std::string hostname;
    std::string serial_number;
    std::string uuid;
    std::string mask;
    std::string handshake;
};

// Whatever a peer sends is refused unparsed beyond these: the readers build a tree of the whole
// text and recurse once per nesting level.
inline constexpr std::size_t kMaxDocumentSize = std::size_t{16} << 20;
inline constexpr std::size_t kMaxNesting = 64;

// The request for raw sensor channels that a client writes right after the greeting.
const std::string& raw_request();

std::string to_string(Command command);
std::string to_string(State state);

// --- building
bool construct_json_message(const std::string& type, const std::string& name, const entries& values,
                            std::string& out);
// False (out unchanged) when the type or a key is no XML name.
bool construct_xml_message(const std::string& type, const std::string& name, const entries& values,
                           std::string& out);
std::string construct_command_json(Command command, const entries& values);
std::string construct_command_xml(Command command, const entries& values);
std::string construct_state_json(State state, const entries& values);
std::string construct_state_xml(State state, const entries& values);
std::string construct_command(Command command, bool json, const entries& values);
std::string construct_state(State state, bool json, const entries& values);

// --- reading
bool is_xml(const std::string& text);
bool is_json(const std::string& text);
bool parse_json_message(const std::string& text, std::string& type, entries& values);
bool parse_xml_message(const std::string& text, std::string& type, entries& values);
bool parse_message(const std::string& text, std::string& type, entries& values);

bool command_match(const std::string& text, Command command, entries& values);
bool command_match(const std::string& text, Command command);
bool state_match(const std::string& text, State state, entries& values);
bool state_match(const std::string& text, State state);
Command parse_command(const std::string& text, entries& values);

// A greeting's version as major * 100000 + minor * 100 + patch (2.5.2 is 200502).
bool parse_version(const std::string& text, std::uint64_t& version);
bool parse_connection_info(const std::string& text, connection_info& info);
bool parse_error_message(const std::string& text, std::string& message);

bool is_json_tree(const std::string& text, const std::uint64_t& depth);
bool is_xml_tree(const std::string& text, const std::uint64_t& depth);
bool is_tree_doc(const std::string& text, const std::uint64_t& depth);

// --- handshake
// The two secrets every unit of ours shares: a 29-character phrase ending in a colon and a UUID
// text. Units talk to each other only while they hold the same pair.
struct handshake_key {
    std::string phrase;
    std::string constant;
};
const handshake_key& default_handshake_key();

// Base64 of the SHA-256 digest of phrase, remote uuid, ":", challenge, ":", constant.
bool construct_handshake(const handshake_key& key, const std::string& remote_uuid,
                         const std::string& challenge, std::string& out);
bool construct_handshake(const std::string& remote_uuid, const std::string& challenge,
                         std::string& out);
bool verify_handshake(const handshake_key& key, const std::string& remote_uuid,
                      const std::string& challenge, const std::string& received);
bool verify_handshake(const std::string& remote_uuid, const std::string& challenge,
                      const std::string& received);

} // namespace QTX::veltra::bus_protocol
