// Texts a remote unit sends over the remote-bus link, through every reader a received text
// meets: messages in either form with their command and state vocabularies, a greeting's
// version, what a unit tells about itself, an error state's message, skeleton tree documents at
// any nesting the caller allows, the handshake check, and the channel list a unit sends when it
// starts streaming (a refused list, by result or by a raised bad value, is a normal outcome).

#include "common/input_reader.hpp"
#include "shared_data/shared_data.hpp"
#include "sources/bus_protocol.hpp"

#include <boost/property_tree/exceptions.hpp>

namespace bp = QTX::veltra::bus_protocol;

namespace {

constexpr std::uint64_t tree_depths[] = {0, 1, 8, bp::kMaxNesting};
const std::string remote_uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string challenge = "1234";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::as_text(data, size);
    std::string type;
    bp::entries values;
    bp::parse_message(text, type, values);
    bp::parse_command(text, values);
    bp::state_match(text, bp::State::Error, values);
    bp::command_match(text, bp::Command::connect, values);

    std::uint64_t version = 0;
    bp::parse_version(text, version);
    bp::connection_info info;
    bp::parse_connection_info(text, info);
    std::string message;
    bp::parse_error_message(text, message);
    for (const std::uint64_t depth : tree_depths) {
        bp::is_tree_doc(text, depth);
    }
    bp::verify_handshake(remote_uuid, challenge, text);

    QTX::veltra::shared_data::frame_map channels;
    try {
        QTX::veltra::shared_data::load_channel_string(text, channels);
    } catch (const boost::property_tree::ptree_error&) {
    }
    return 0;
}
