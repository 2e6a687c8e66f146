// The request a client of the configurable device stream sends after the greeting: an XML
// document asking for channels with a stride and whether inactive nodes come too, or for state
// messages. Read by the stream session itself, with its bounds, against a hub.

#include "common/input_reader.hpp"
#include "configuration/configuration.hpp"
#include "services/tcp/session_configurable.hpp"
#include "shared_data/shared_data.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace {

using stream_session = QTX::veltra::session_configurable<QTX::veltra::Service::configurable>;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static boost::asio::io_context context;
    static const auto hub =
        std::make_shared<QTX::veltra::shared_data>(std::make_shared<QTX::veltra::configuration>());
    // A session that never connects: the request is handed over as its reader would.
    auto session = std::make_shared<stream_session>(
        std::make_unique<QTX::io::session>(boost::asio::ip::tcp::socket(context), nullptr, nullptr),
        hub);
    session->parse_xml_mode(fuzz::as_text(data, size));
    return 0;
}
