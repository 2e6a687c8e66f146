/*
 * Turns one state change into the bytes a client receives, as XML text or as a framed integer. The
 * two functions share no state and differ on unnamed codes: the XML form replaces them, the binary
 * form sends the number as given.
 */
#include "services/tcp/state_message.hpp"

#include "foundation/path_time_text.hpp"
#include "net/wire/message.hpp"
#include "shared_data/state_change.hpp"

#include <bit>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstdint>
#include <cstring>
#include <sstream>

namespace QTX::veltra::detail {

bool make_xml_state(int code, const std::chrono::system_clock::time_point& time, std::string& out) {
    namespace pt = boost::property_tree;
    // Emptied first, so a failed write cannot leave the caller's previous text behind.
    out.clear();
    // Also the index into the name table, so id and code agree: 13 stays 13, while 14 or -1 gives
    // 0.
    const int named =
        code >= 0 && static_cast<std::size_t>(code) < StateChangeName.size() ? code : 0;
    pt::ptree element;
    element.put("<xmlattr>.id", std::string(StateChangeName[static_cast<std::size_t>(named)]));
    element.put("<xmlattr>.code", named);
    element.put("<xmlattr>.timestamp", to_string(time));
    pt::ptree root;
    root.add_child("sc", element);
    std::ostringstream text;
    try {
        pt::write_xml(text, root, pt::xml_writer_make_settings<std::string>(' ', 0, "utf-8"));
    } catch (const pt::xml_parser_error&) {
        return false;
    }
    out = text.str();
    return !out.empty();
}

std::vector<char> make_binary_state(int code) {
    static_assert(std::endian::native == std::endian::little,
                  "the binary state carries the code in the host order of little-endian units");
    std::vector<char> message(io::kMessageHeaderSize + sizeof(std::int32_t));
    // The stored length counts the payload alone, without the header. Code 4 then follows as bytes
    // 04 00 00 00.
    io::detail::store_length(sizeof(std::int32_t), message.data());
    const auto value = static_cast<std::int32_t>(code);
    std::memcpy(message.data() + io::kMessageHeaderSize, &value, sizeof value);
    return message;
}

} // namespace QTX::veltra::detail
