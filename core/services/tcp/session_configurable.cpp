/*
 * Serves one client of a device data stream, from greeting to frames. After the description is
 * written, the configurable stream waits for an XML request that picks channels or state messages,
 * while the other streams use a fixed channel set; both paths end in join. From then on
 * write_frame sends a channel definition ahead of the first frame and again after an empty frame
 * or a list change. That definition fixes the frame size which later frames must match.
 */
#include "services/tcp/session_configurable.hpp"

#include "net/wire/message.hpp"
#include "net/wire/message_read.hpp"
#include "services/tcp/configurable_request.hpp"
#include "services/tcp/frame_layout.hpp"
#include "services/tcp/state_message.hpp"
#include "shared_data/shared_data.hpp"

#include <boost/asio/write.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>

namespace QTX::veltra {

namespace {

// The channels of the preview stream; the sensor and raw streams carry their triples.
constexpr int kPreviewChannels = static_cast<int>(track::kChannelGq | track::kChannelLq |
                                                  track::kChannelEuler | track::kChannelLa);
constexpr int kFrameMode = io::base::mode_frame | io::base::mode_list;
constexpr std::chrono::seconds kRequestTimeout{30};

template <Service::Type N> constexpr int fixed_channels() {
    if constexpr (N == Service::preview) {
        return kPreviewChannels;
    } else if constexpr (N == Service::sensor) {
        return static_cast<int>(track::kChannelsSensor);
    } else {
        return static_cast<int>(track::kChannelsRaw);
    }
}

} // namespace

template <Service::Type N>
session_configurable<N>::session_configurable(std::unique_ptr<io::session> connection,
                                              std::shared_ptr<shared_data> hub)
    : base(std::move(connection)), hub_(std::move(hub)),
      messages_(std::make_shared<io::detail::shared_frame_messages>()) {
    deadline_.timeout = kRequestTimeout;
}

template <Service::Type N> session_configurable<N>::~session_configurable() = default;

template <Service::Type N>
void session_configurable<N>::share_frame_messages(
    std::shared_ptr<io::detail::shared_frame_messages> messages) {
    // A null argument keeps the session's private store. With a shared one, write_frame no longer
    // calls next_frame, so whoever shares the store has to advance it.
    if (messages) {
        messages_ = std::move(messages);
        own_messages_ = false;
    }
}

template <Service::Type N> void session_configurable<N>::start() {
    if (!session_) {
        return;
    }
    const auto text = Service::description::type_to_xml(N);
    auto& buffer = session_->buffer();
    // The text goes into the session's buffer because the bytes must outlive this call until the
    // asynchronous write ends. The configurable stream reuses the buffer for the request, but only
    // after that write has completed.
    io::detail::copy_message(text.begin(), text.end(), buffer);
    boost::asio::async_write(
        session_->socket(), boost::asio::buffer(buffer),
        [self = std::static_pointer_cast<session_configurable>(shared_from_this())](
            const boost::system::error_code& error, std::size_t) {
            self->handle_write_description(error);
        });
}

template <Service::Type N>
void session_configurable<N>::handle_write_description(const boost::system::error_code& error) {
    if (error || session_->is_stopped()) {
        stop();
        return;
    }
    make_channel_definition();
}

template <Service::Type N> void session_configurable<N>::make_channel_definition() {
    if constexpr (N == Service::configurable) {
        // Only this stream waits for the client to speak, so only here can a silent client hold
        // the connection open; the deadline bounds that wait to 30 seconds.
        deadline_.start(session_->socket(), shared_from_this());
        io::detail::async_read_message(
            session_->socket(), session_->buffer(), kMaxRequestSize,
            [self = std::static_pointer_cast<session_configurable>(shared_from_this())](
                const boost::system::error_code& error, std::size_t size) {
                self->handle_read_body(error, size);
            });
    } else {
        // Selection and mode are complete before join starts the session.
        selector_.set_enabled(fixed_channels<N>());
        mode_ = kFrameMode;
        join();
    }
}

template <Service::Type N>
void session_configurable<N>::handle_read_body(const boost::system::error_code& error,
                                               std::size_t size) {
    // Cancelled on every outcome, so the request deadline cannot end a connection that has already
    // joined.
    deadline_.cancel();
    if (error || session_->is_stopped()) {
        stop();
        return;
    }
    const auto& buffer = session_->buffer();
    const std::string request(buffer.data(), size);
    if (!parse_xml_mode(request)) {
        // Refused without a word: the connection closes.
        stop();
        return;
    }
    join();
}

template <Service::Type N> void session_configurable<N>::join() {
    // By now the request read, if there was one, has finished, so the watching read is the only
    // one pending on the socket.
    session_->start(shared_from_this());
    watch_for_close();
}

// The read holds the session weakly: a session its server let go of ends as before, closing the
// connection, rather than living on for its read.
template <Service::Type N> void session_configurable<N>::watch_for_close() {
    if (!session_ || session_->is_stopped()) {
        return;
    }
    // The handler shares ownership of this array, so a pending read still has valid memory to
    // write to after the session is gone. What the client sends is discarded.
    if (!dropped_) {
        dropped_ = std::make_shared<std::array<char, 256>>();
    }
    session_->socket().async_read_some(
        boost::asio::buffer(*dropped_), [weak = weak_from_this(), held = dropped_](
                                            const boost::system::error_code& error, std::size_t) {
            const auto self = std::static_pointer_cast<session_configurable>(weak.lock());
            if (!self || error == boost::asio::error::operation_aborted) {
                return;
            }
            if (error) {
                self->stop();
                return;
            }
            // Incoming data is no reason to stop, so the next read is issued to keep noticing a
            // close.
            self->watch_for_close();
        });
}

// The request is read once, in one pass over its text: it arrives on the loop that streams to
// every other client.
template <Service::Type N> bool session_configurable<N>::parse_xml_mode(const std::string& text) {
    detail::configurable_request request;
    if (text.empty() || !detail::read_configurable_request(text, request)) {
        return false;
    }
    bool present = false;
    if (request.root == "configurable") {
        int mode = kFrameMode;
        std::uint64_t stride = stride_;
        // A missing attribute yields an empty text, which does not convert, so the current stride
        // stays. Values 0 and 1 both send every frame.
        if (unsigned value = 0;
            boost::conversion::try_lexical_convert(request.attribute("stride", present), value)) {
            stride = value;
        }
        if (int value = 0;
            boost::conversion::try_lexical_convert(request.attribute("inactive", present), value) &&
            value > 0) {
            mode |= mode_inactive;
        }
        // The selection is built in a local and stored only once the whole request is accepted, so
        // a refused request leaves selection, stride and mode as they were.
        track::data_configurable selector;
        if (!request.single_root || !selector.set_enabled(request.names)) {
            return false;
        }
        selector.set_all((mode & mode_inactive) != 0);
        selector_ = std::move(selector);
        stride_ = stride;
        mode_ = mode;
        return true;
    }
    if (request.root == "state") {
        int mode = mode_state;
        // A binary attribute selects binary state messages whatever its value, and so does
        // mode="binary".
        request.attribute("binary", present);
        if (present || request.attribute("mode", present) == "binary") {
            mode |= mode_binary;
        }
        mode_ = mode;
        return true;
    }
    return false;
}

template <Service::Type N>
std::size_t session_configurable<N>::compute_bytes_per_frame(const frame_map& frame) const {
    return detail::bytes_per_frame(N, frame, selector_);
}

template <Service::Type N>
bool session_configurable<N>::make_frame(const frame_map& frame, std::vector<char>& out) const {
    return detail::make_frame_message(N, frame, selector_, frame_size_, out);
}

template <Service::Type N>
bool session_configurable<N>::send_channel_definition(const frame_map& frame) {
    const auto text = hub_ ? hub_->save_channel_string(0, frame, true) : std::string();
    if (text.empty()) {
        return false;
    }
    const auto size = compute_bytes_per_frame(frame);
    // Checked before the definition is queued, so a client is never told about channels whose
    // frames would be too large to send.
    if (size > io::kMaxFramedPayload - io::kMessageHeaderSize) {
        return false;
    }
    if (!async_write_message(io::detail::make_message(text.begin(), text.end()))) {
        return false;
    }
    channel_definition_sent_ = true;
    // Zero is a multiple of any stride, so the first frame after a definition is always sent.
    frame_counter_ = 0;
    frame_size_ = static_cast<std::uint32_t>(size);
    return true;
}

template <Service::Type N> bool session_configurable<N>::write_frame(const frame_map& frame) {
    // Nothing is written for an empty frame, but the next frame with nodes announces its channels
    // afresh and fixes a new size.
    if (frame.empty()) {
        channel_definition_sent_ = false;
        return true;
    }
    if (!session_ || session_->is_stopped()) {
        return false;
    }
    if (!channel_definition_sent_ && !send_channel_definition(frame)) {
        return false;
    }
    // With a stride of 3, the first frame is sent at counter 0 and sets it to 1; the next two
    // raise it to 2 and 3 without being sent, and the fourth is sent at 3. Resetting to 1 rather
    // than 0 counts the frame just sent.
    if (stride_ > 1 && frame_counter_ % stride_ != 0) {
        ++frame_counter_;
        return true;
    }
    frame_counter_ = 1;

    // A private store is advanced here before the lookup; a shared one is left alone, because
    // other sessions may still look up messages of the same frame.
    if (own_messages_) {
        messages_->next_frame();
    }
    // Sessions that agree on channel index, all-nodes flag and size can send the same bytes. The
    // key holds no stream type, so sessions sharing a store need the same record layout.
    auto message = messages_->find(selector_.index, selector_.all, frame_size_);
    if (!message) {
        message = messages_->buffer();
        // Fails when the frame no longer fills the announced size. The message is kept for others
        // only after it has been filled completely.
        if (!make_frame(frame, *message)) {
            return false;
        }
        messages_->keep(selector_.index, selector_.all, frame_size_, message);
    }
    // A frame may be left out for a slow client: the next one stands on its own.
    return async_write_message(std::shared_ptr<const std::vector<char>>(std::move(message)), true);
}

template <Service::Type N>
bool session_configurable<N>::write_list(const channel_map&, const std::vector<char>&) {
    // The list itself is not sent; a change only makes the next frame repeat the channel
    // definition.
    channel_definition_sent_ = false;
    return true;
}

template <Service::Type N>
bool session_configurable<N>::write_state(int code,
                                          const std::chrono::system_clock::time_point& time) {
    // Code 0 sends nothing and still counts as success.
    if (code == 0) {
        return true;
    }
    if ((mode_ & mode_binary) != 0) {
        return async_write_message(detail::make_binary_state(code));
    }
    std::string text;
    if (!detail::make_xml_state(code, time, text)) {
        return false;
    }
    return async_write_message(io::detail::make_message(text.begin(), text.end()));
}

template <Service::Type N> void session_configurable<N>::stop() {
    deadline_.cancel();
    base::stop();
}

// The member definitions are visible only in this source file, so a further stream type needs its
// own instantiation here or it will not link.
template class session_configurable<Service::configurable>;
template class session_configurable<Service::preview>;
template class session_configurable<Service::raw>;
template class session_configurable<Service::sensor>;

} // namespace QTX::veltra
