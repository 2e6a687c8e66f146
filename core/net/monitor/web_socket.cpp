#include "net/monitor/web_socket.hpp"

#include "foundation/lower_case.hpp"
#include "net/wire/url_decode.hpp"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>
#include <optional>
#include <string_view>

namespace QTX::io {

namespace detail {
const std::string HttpErrorResponse =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n<html><head><title>Error</title></head>"
    "<body><h1>400</h1><p>Bad Request</p></body></html>";
const std::string HttpForbiddenResponse =
    "HTTP/1.1 403 Forbidden\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
const std::string HttpTooLargeResponse = "HTTP/1.1 431 Request Header Fields Too Large\r\n"
                                         "Connection: close\r\nContent-Length: 0\r\n\r\n";
} // namespace detail

namespace {

constexpr std::string_view kMagic = "GET /";
constexpr std::string_view kEndOfRequest = "\r\n\r\n";
constexpr std::string_view kStreamPath = "/stream";
constexpr std::string_view kDefaultSelection = "Lq,c";
constexpr std::uint64_t kDefaultStride = 2;
constexpr int kStreamMode = base::mode_frame | base::mode_list_json | base::mode_inactive;
constexpr int kOptionBits = base::mode_binary | base::mode_inactive;

// The one value of a header named in any case: empty when absent, none when sent twice, be it
// in one spelling (`repeated`) or in two.
std::optional<std::string> single_value(const detail::header_map& headers,
                                        const std::vector<std::string>& repeated,
                                        std::string_view name) {
    if (std::any_of(repeated.begin(), repeated.end(), [name](const std::string& sent) {
            return veltra::equal_ignoring_case(sent, name);
        })) {
        return std::nullopt;
    }
    std::optional<std::string> found;
    for (const auto& [key, value] : headers) {
        if (veltra::equal_ignoring_case(key, name)) {
            if (found) {
                return std::nullopt;
            }
            found = value;
        }
    }
    return found ? found : std::string();
}

template <typename T> bool parse_number(const http::url_params& params, const char* name, T& out) {
    const auto found = params.find(name);
    return found != params.end() && boost::conversion::try_lexical_convert(found->second, out);
}

} // namespace

web_socket::web_socket(std::unique_ptr<session> session, const std::string& channel_text)
    : base(std::move(session)), channel_list_(channel_text) {}

web_socket::~web_socket() = default;

bool web_socket::matches_magic(const std::vector<char>& bytes) {
    return bytes.size() >= kMagic.size() && std::string_view(bytes.data(), kMagic.size()) == kMagic;
}

void web_socket::start() {
    if (!session_) {
        return;
    }
    request_ = session_->buffer();
    deadline_.start(session_->socket(), shared_from_this());
    // The sniffed bytes may already hold the whole request.
    handle_read_request({}, 0);
}

// One read of up to 4096 bytes into the session's buffer, completed by `handler`.
void web_socket::read_some(void (web_socket::*handler)(const boost::system::error_code&,
                                                       std::size_t)) {
    auto& buffer = session_->buffer();
    buffer.resize(kReadSize);
    session_->socket().async_read_some(
        boost::asio::buffer(buffer),
        [self = std::static_pointer_cast<web_socket>(shared_from_this()),
         handler](const boost::system::error_code& error, std::size_t size) {
            ((*self).*handler)(error, size);
        });
}

// A request may arrive in any number of pieces: it is read until its blank line, within the
// size and time bounds.
void web_socket::handle_read_request(const boost::system::error_code& error, std::size_t size) {
    if (error || !session_) {
        stop();
        return;
    }
    const auto& buffer = session_->buffer();
    const auto searched_from = request_.size() >= size + 3 ? request_.size() - size - 3 : 0;
    if (size > 0) {
        request_.insert(request_.end(), buffer.begin(), buffer.begin() + size);
    }
    const auto end = std::search(request_.begin() + static_cast<std::ptrdiff_t>(searched_from),
                                 request_.end(), kEndOfRequest.begin(), kEndOfRequest.end());
    const auto complete = end == request_.end() ? request_.size()
                                                : static_cast<std::size_t>(end - request_.begin()) +
                                                      kEndOfRequest.size();
    if (complete > kMaxRequestSize) {
        refuse_too_large();
        return;
    }
    if (end == request_.end()) {
        read_some(&web_socket::handle_read_request);
        return;
    }
    deadline_.cancel();
    early_bytes_.assign(end + kEndOfRequest.size(), request_.end());
    request_.erase(end + kEndOfRequest.size(), request_.end());
    write_response(make_response(request_));
}

bool web_socket::make_response(std::vector<char>& request) {
    std::string target;
    detail::header_map headers;
    std::vector<std::string> repeated;
    const auto refuse = [&request] {
        request.assign(detail::HttpErrorResponse.begin(), detail::HttpErrorResponse.end());
        return false;
    };
    if (!detail::parse_upgrade_request(std::string_view(request.data(), request.size()), target,
                                       headers, repeated)) {
        return refuse();
    }
    const auto upgrade = headers.find("Upgrade");
    if (upgrade == headers.end() ||
        (upgrade->second != "websocket" && upgrade->second != "Websocket")) {
        return refuse();
    }
    uri_ = target;
    const auto key = headers.find("Sec-WebSocket-Key");
    if (key == headers.end()) {
        return refuse();
    }
    // The same names as the HTTP service answers: a page of another site gets no stream, be it
    // through a name that its site made resolve to the unit or through the unit's own name.
    static const host_policy own_names_only;
    const host_policy& policy = policy_ ? *policy_ : own_names_only;
    const auto host = single_value(headers, repeated, "Host");
    const auto origin = single_value(headers, repeated, "Origin");
    boost::system::error_code ec;
    const auto reached =
        session_ ? session_->socket().local_endpoint(ec).address() : boost::asio::ip::address();
    if (!host || !origin || (!host->empty() && !policy.host_allowed(*host, reached)) ||
        (!origin->empty() && !policy.origin_allowed(*origin, reached))) {
        request.assign(detail::HttpForbiddenResponse.begin(), detail::HttpForbiddenResponse.end());
        return false;
    }
    const auto reply = make_response_success(detail::websocket_accept(key->second), headers);
    request.assign(reply.begin(), reply.end());
    return true;
}

std::string web_socket::make_response_success(const std::string& accept,
                                              const detail::header_map&) const {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: "
           "Upgrade\r\nSec-WebSocket-Accept: " +
           accept + "\r\n\r\n";
}

void web_socket::write_response(bool accepted) {
    auto& buffer = session_->buffer();
    // The request is done with: a streaming session keeps none of its bytes. The reply is copied
    // out rather than moved, since the request's storage, grown to what the client sent (up to
    // the size bound), would otherwise live on as the buffer every later read goes through.
    buffer.assign(request_.begin(), request_.end());
    std::vector<char>().swap(request_);
    auto self = std::static_pointer_cast<web_socket>(shared_from_this());
    boost::asio::async_write(
        session_->socket(), boost::asio::buffer(buffer),
        [self, accepted](const boost::system::error_code& error, std::size_t size) {
            if (accepted) {
                self->handle_write_response_success(error, size);
            } else {
                self->handle_write_response_error(error, size);
            }
        });
}

void web_socket::refuse_too_large() {
    too_large_ = true;
    request_.assign(detail::HttpTooLargeResponse.begin(), detail::HttpTooLargeResponse.end());
    early_bytes_.clear();
    write_response(false);
}

void web_socket::handle_write_response_error(const boost::system::error_code& error, std::size_t) {
    // A client refused for the size of its request may still be sending it: a close now would
    // reset the link and could take the reply with it. The rest is read and dropped until the
    // client closes, within the time the request had.
    if (!error && too_large_ && connected()) {
        boost::system::error_code ignored;
        session_->socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        read_some(&web_socket::handle_read_discarded);
        return;
    }
    stop();
}

void web_socket::handle_read_discarded(const boost::system::error_code& error, std::size_t) {
    if (error || !connected()) {
        stop();
        return;
    }
    read_some(&web_socket::handle_read_discarded);
}

void web_socket::handle_write_response_success(const boost::system::error_code& error,
                                               std::size_t) {
    if (error || !session_) {
        stop();
        return;
    }
    if (std::string_view(uri_).starts_with(kStreamPath)) {
        mode_ = kStreamMode;
        stride_ = kDefaultStride;
        node_filter_ = 0;
        parse_uri_mode();
    } else {
        mode_ = mode_state;
    }
    session_->start(shared_from_this());
    const auto early = std::move(early_bytes_);
    if (!consume_client_bytes(early.data(), early.size())) {
        return;
    }
    read_some(&web_socket::handle_read_message_streaming);
}

bool web_socket::parse_uri_mode() {
    std::string selection(kDefaultSelection);
    std::uint64_t filter = 0;
    std::int32_t stride = static_cast<std::int32_t>(kDefaultStride);
    bool inactive = true;
    bool binary = false;
    std::string path;
    http::url_params params;
    // Split before decoding, as HTTP requests are: an escaped "?" is part of the path.
    if (http::decode_target(uri_, path, params)) {
        binary = path.find("binary") != std::string::npos;
        if (const auto found = params.find("configurable"); found != params.end()) {
            selection = found->second;
        }
        if (!parse_number(params, "key", filter)) {
            filter = 0;
        }
        if (!parse_number(params, "stride", stride)) {
            stride = static_cast<std::int32_t>(kDefaultStride);
        }
        if (std::int32_t value = 0; parse_number(params, "inactive", value)) {
            inactive = value > 0;
        }
        if (std::int32_t value = 0; parse_number(params, "binary", value)) {
            binary = value > 0;
        }
    }
    selection_.set_enabled(selection);
    selection_.set_all(inactive);
    if (filter != 0) {
        node_filter_ = filter;
    }
    if (stride >= 0) {
        stride_ = static_cast<std::uint64_t>(stride);
    }
    mode_ = (mode_ & ~kOptionBits) | (binary ? mode_binary : 0) | (inactive ? mode_inactive : 0);
    return true;
}

void web_socket::handle_read_message_streaming(const boost::system::error_code& error,
                                               std::size_t size) {
    if (error || !session_ || closing_) {
        stop();
        return;
    }
    if (consume_client_bytes(session_->buffer().data(), size) && !closing_) {
        read_some(&web_socket::handle_read_message_streaming);
    }
}

// Pings are answered, a close is answered and ends the link once the reply is out, data is
// ignored; a frame that breaks the protocol is answered with a close of status 1002, and the
// link ends once that is out. False when reading stops.
bool web_socket::consume_client_bytes(const char* data, std::size_t size) {
    const bool valid = reader_.feed(data, size, [this](int opcode, std::string_view payload) {
        if (closing_) {
            return;
        }
        if (opcode == detail::ws_ping) {
            async_write_message(detail::websocket_control_frame(detail::ws_pong, payload));
        } else if (opcode == detail::ws_close) {
            // Echo the status code; a close without one is answered without one.
            close_with(payload.size() >= 2 ? payload.substr(0, 2) : std::string_view());
        }
    });
    if (!valid) {
        close_with(detail::kCloseProtocolError);
        return false;
    }
    return !closing_;
}

void web_socket::close_with(std::string_view payload) {
    if (closing_) {
        return;
    }
    closing_ = true;
    async_write_message(detail::websocket_control_frame(detail::ws_close, payload));
    stop_when_sent();
}

void web_socket::stop() {
    deadline_.cancel();
    shutdown_socket();
    base::stop();
}

bool web_socket::prepare_stream(const frame_map& frame) {
    if (!layout_.prepare(frame, selection_, node_filter_)) {
        return false;
    }
    if (!channel_list_.empty()) {
        std::vector<char> list;
        if (detail::websocket_data_frame(channel_list_, list, false)) {
            async_write_message(std::move(list));
        }
    }
    list_sent_ = true;
    stride_count_ = 0;
    return true;
}

void web_socket::share_frame_messages(std::shared_ptr<detail::shared_frame_messages> messages) {
    if (messages) {
        messages_ = std::move(messages);
        own_messages_ = false;
    }
}

std::shared_ptr<std::vector<char>> web_socket::frame_message(const frame_map& frame) {
    const auto size = layout_.message_size();
    if (auto shared = messages_->find(selection_.index, selection_.all, size, layout_.nodes())) {
        return shared;
    }
    auto message = messages_->buffer();
    if (!layout_.fill(frame, selection_, node_filter_, *message)) {
        return nullptr;
    }
    messages_->keep(selection_.index, selection_.all, size, message, layout_.nodes());
    return message;
}

// A stream that can no longer be sent ends with a close that says why: a bare end of the link
// would leave the client with no cause (a browser reports 1006).
bool web_socket::fail_stream() {
    const auto payload = std::string(detail::kClosePolicyViolation) + stream_fault();
    close_with(payload);
    return false;
}

std::string web_socket::stream_fault() const {
    if (selection_.size() == 0) {
        return "the selection names no value, or more than " +
               std::to_string(QTX::track::data_configurable::kMaxEnabled);
    }
    if (layout_.nodes().empty()) {
        return "no node of the frame is in the stream";
    }
    if (layout_.message_size() == 0) {
        return "a frame of the selection would pass 65535 bytes";
    }
    return "the frame does not fit the stream's layout";
}

bool web_socket::write_frame(const frame_map& frame) {
    if (frame.empty()) {
        list_sent_ = false;
        return true;
    }
    if (!session_ || session_->is_stopped() || closing_) {
        return false;
    }
    if (!list_sent_ && !prepare_stream(frame)) {
        return fail_stream();
    }
    if (stride_ >= 2 && ++stride_count_ % stride_ != 0) {
        return true;
    }
    stride_count_ = 0;
    if (own_messages_) {
        messages_->next_frame();
    }
    auto message = frame_message(frame);
    if (!message) {
        // The node set changed under the stream: the client gets the list and the new layout.
        if (!prepare_stream(frame) || !(message = frame_message(frame))) {
            return fail_stream();
        }
    }
    return async_write_message(std::shared_ptr<const std::vector<char>>(std::move(message)), true);
}

bool web_socket::write_list(const channel_map&, const std::vector<char>& text) {
    channel_list_.assign(text.begin(), text.end());
    list_sent_ = false;
    return true;
}

bool web_socket::write_state(int code, const std::chrono::system_clock::time_point&) {
    // Once its close is queued a session sends nothing more, however long the close waits.
    if (closing_) {
        return false;
    }
    if (code == 0) {
        return true;
    }
    const char value = static_cast<char>(code <= 255 ? code & 0xff : 0);
    return async_write_message(std::vector<char>{'\x82', '\x01', value});
}

} // namespace QTX::io
