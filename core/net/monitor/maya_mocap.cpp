/*
 * Answers a client that asks for a channel description once and then for data frames built from
 * the newest motion frame. start treats the bytes already in the session's buffer as command 2;
 * once a reply is out, all_sent starts the read of the next eight-byte head, its body follows, and
 * process_command builds the next reply in the session's buffer. write_frame only stores, so a
 * client that asks slowly skips frames. The description fixes the channel set and value count from
 * which data frames are sized and numbered, so command 4 must come before command 5.
 */
#include "net/monitor/maya_mocap.hpp"

#include "net/wire/message.hpp"

#include <algorithm>
#include <boost/asio/read.hpp>
#include <cstring>

namespace QTX::io {

namespace detail {

const std::array<char, 12> MayaMocapMagic{0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 1, 0x2c};

// Bytes past the eighth are ignored, and the outputs stay untouched on false. The opening bytes 0
// 0 0 2 0 0 0 4 give command 2 and size 4.
bool parse_command_head(const std::vector<char>& bytes, unsigned& command, unsigned& size) {
    if (bytes.size() < 8) {
        return false;
    }
    command = load_length(bytes.data());
    size = load_length(bytes.data() + 4);
    return true;
}

} // namespace detail

namespace {

constexpr std::uint32_t kNone = 0xffffffff;
constexpr std::size_t kHeadSize = 8;
constexpr std::size_t kSlotCount = 10;
constexpr std::uint32_t kPositionRotationKind = 21;
constexpr std::uint32_t kWeightKind = 17;
constexpr std::uint32_t kPositionRotationValues = 7;

// Where the layouts differ: header and record sizes and the offsets of the fixed header words.
struct description_layout {
    std::size_t header_size;
    std::size_t record_size;
    std::size_t count_offset;
    std::vector<std::pair<std::size_t, std::uint32_t>> fixed_words;
};

// The values are header size, record size, count offset, then pairs of offset and word. Each
// offset must leave room for four bytes within the header, since make_description writes them
// unchecked.
const description_layout kWide{
    144, 96, 96, {{32, 524288}, {36, 1}, {52, kNone}, {56, 1}, {60, kNone}, {100, 200}}};
const description_layout kNarrow{
    128, 84, 92, {{28, 9999}, {36, 1}, {48, kNone}, {52, 1}, {56, kNone}, {96, 200}}};

// Every word on this link is big-endian, as the framing's length field is.
void store_word(std::uint32_t value, char* out) {
    detail::store_length(value, out);
}

// Appends words and big-endian floats to a reply sized beforehand.
struct word_writer {
    // Nothing checks the end of the buffer: the reply must already have room for every word
    // written.
    char* at;
    void word(std::uint32_t value) {
        store_word(value, at);
        at += 4;
    }
    void real(float value) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        word(bits);
    }
};

void set_words(std::vector<char>& reply, std::initializer_list<std::uint32_t> words) {
    reply.resize(4 * words.size());
    word_writer out{reply.data()};
    for (const auto w : words) {
        out.word(w);
    }
}

// Offsets not written here keep the zeros that make_description filled in. The name field runs
// from 16 to 48; the cut at 32 bytes matters because an added ".W" can take a name to 34, which
// would run into the kind word.
void write_record(char* record, std::uint32_t number, std::uint32_t next, const std::string& name,
                  std::uint32_t kind, std::uint32_t values) {
    store_word(number, record);
    store_word(kNone, record + 8);
    store_word(next, record + 12);
    std::memcpy(record + 16, name.data(), std::min(name.size(), maya_mocap::kMaxNameSize));
    store_word(kind, record + 48);
    store_word(values, record + 56);
}

} // namespace

maya_mocap::maya_mocap(std::unique_ptr<session> session, const channel_map& channels,
                       bool wide_layout)
    : base(std::move(session)), wide_layout_(wide_layout) {
    // A channel that insert refuses, such as one with a name over 32 bytes, is left out and the
    // session goes on without it.
    for (const auto& [key, channel] : channels) {
        insert(channel, source_node);
    }
    mode_ = mode_frame;
}

maya_mocap::~maya_mocap() = default;

bool maya_mocap::matches_magic(const std::vector<char>& bytes) {
    return bytes.size() == detail::MayaMocapMagic.size() &&
           std::equal(bytes.begin(), bytes.end(), detail::MayaMocapMagic.begin());
}

// Refused once the description is out, because a channel added later would make data frames
// outgrow the size computed from value_count_. A key already present never changes its entry: the
// result is true if the details are the same, false if they differ.
bool maya_mocap::insert(const channel_info& channel, maya_source source) {
    if (description_sent_ || channel.name.size() > kMaxNameSize) {
        return false;
    }
    if (const auto found = channels_.find(channel.key); found != channels_.end()) {
        const auto& old = found->second;
        return old.name == channel.name && old.description == channel.description &&
               old.active == channel.active && old.source == source;
    }
    channels_.emplace(channel.key,
                      maya_channel_info{channel.key, channel.name, channel.description,
                                        channel.active, source, std::vector<float>(kSlotCount)});
    return true;
}

unsigned maya_mocap::get_num_channel() const {
    // Each channel has two records, one for position and rotation and one for weight, and
    // Timestamp and Status add two more: 3 channels give 8.
    return 2 * (static_cast<unsigned>(channels_.size()) + 1);
}

void maya_mocap::start() {
    if (!session_) {
        return;
    }
    auto& buffer = session_->buffer();
    // Copied because process_command clears the reply, which is this same buffer. The min keeps
    // the start in range when fewer than eight bytes are there.
    const std::vector<char> body(buffer.begin() + std::min(buffer.size(), kHeadSize), buffer.end());
    if (!process_command(2, body, buffer)) {
        stop();
        return;
    }
    write_reply();
    session_->start(shared_from_this());
}

// A client may wait between commands as long as it likes; the server's stall check ends one that
// stops in the middle of a command or leaves its replies unread, which it sees through the queue.
void maya_mocap::write_reply() {
    auto& buffer = session_->buffer();
    async_write_message(std::move(buffer));
    // A moved-from vector has unspecified contents, so it is emptied before its next use.
    buffer.clear();
}

void maya_mocap::all_sent() {
    if (connected()) {
        read_command_head();
    }
}

void maya_mocap::read_command_head() {
    auto& buffer = session_->buffer();
    buffer.resize(kHeadSize);
    // The wait begins before the head is read and is ended only when the body is in, so a stop in
    // either part counts as one unfinished command.
    command_.wait(session_->socket().native_handle(), std::chrono::steady_clock::now());
    boost::asio::async_read(session_->socket(), boost::asio::buffer(buffer),
                            [self = std::static_pointer_cast<maya_mocap>(shared_from_this())](
                                const boost::system::error_code& read_error, std::size_t size) {
                                self->handle_read_command_head(read_error, size);
                            });
}

void maya_mocap::handle_read_command_head(const boost::system::error_code& error, std::size_t) {
    unsigned command = 0;
    unsigned size = 0;
    // The size is tested before the resize below, so a head that announces a huge body ends the
    // session without the memory being allocated.
    if (error || !session_ || !detail::parse_command_head(session_->buffer(), command, size) ||
        size > kMaxCommandBody) {
        stop();
        return;
    }
    auto& buffer = session_->buffer();
    buffer.resize(size);
    if (size == 0) {
        handle_read_command_body(static_cast<int>(command), {}, 0);
        return;
    }
    boost::asio::async_read(
        session_->socket(), boost::asio::buffer(buffer),
        [self = std::static_pointer_cast<maya_mocap>(shared_from_this()),
         command](const boost::system::error_code& read_error, std::size_t read) {
            self->handle_read_command_body(static_cast<int>(command), read_error, read);
        });
}

void maya_mocap::handle_read_command_body(int command, const boost::system::error_code& error,
                                          std::size_t) {
    command_.done();
    if (error || !session_) {
        stop();
        return;
    }
    body_.assign(session_->buffer().begin(), session_->buffer().end());
    if (!process_command(command, body_, session_->buffer())) {
        stop();
        return;
    }
    write_reply();
}

bool maya_mocap::request_stalled(std::chrono::steady_clock::time_point now,
                                 std::chrono::steady_clock::duration limit) {
    return connected() && command_.stalled(session_->socket().native_handle(), now, limit);
}

// False for an unknown command, a second description, a description without channels, or data
// before the description; the callers then stop the session. The second word of each reply counts
// the bytes after the head, so two words give 8.
bool maya_mocap::process_command(int command, const std::vector<char>&, std::vector<char>& reply) {
    reply.clear();
    switch (command) {
    case 1:
        set_words(reply, {1, 4, 1});
        return true;
    case 2:
        set_words(reply, {2, 8, 300, 0});
        return true;
    case 4:
        if (description_sent_ || channels_.empty()) {
            return false;
        }
        make_description(reply);
        return true;
    case 5:
        if (!description_sent_) {
            return false;
        }
        make_data_frame(reply);
        return true;
    default:
        return false;
    }
}

void maya_mocap::make_description(std::vector<char>& reply) {
    const auto& layout = wide_layout_ ? kWide : kNarrow;
    const auto records = get_num_channel();
    // One channel makes 4 records: 144 + 4 * 96 = 528 bytes in the wide layout, with 520 in the
    // size word.
    reply.assign(layout.header_size + records * layout.record_size, 0);
    store_word(4, reply.data());
    store_word(static_cast<std::uint32_t>(reply.size() - kHeadSize), reply.data() + 4);
    for (const auto& [offset, value] : layout.fixed_words) {
        store_word(value, reply.data() + offset);
    }
    store_word(records + 1, reply.data() + 40);
    store_word(records + 1, reply.data() + layout.count_offset);

    value_count_ = 0;
    auto* record = reply.data() + layout.header_size;
    std::uint32_t number = 1;
    const auto add = [&](std::uint32_t next, const std::string& name, std::uint32_t kind,
                         std::uint32_t values) {
        write_record(record, number, next, name, kind, values);
        record += layout.record_size;
        value_count_ += values;
        ++number;
    };
    // All position records come first, then all weights, both in key order. make_data_frame walks
    // the same map in the same order, which keeps its record numbers matched to these.
    for (const auto& [key, channel] : channels_) {
        add(number + 1, channel.name, kPositionRotationKind, kPositionRotationValues);
    }
    for (const auto& [key, channel] : channels_) {
        add(number + 1, channel.name + ".W", kWeightKind, 1);
    }
    add(kNone, "Timestamp", 0, 1);
    add(kNone, "Status", 0, 1);
    description_sent_ = true;
}

void maya_mocap::make_data_frame(std::vector<char>& reply) {
    const auto records = get_num_channel();
    // Each record takes a number, a value count and its values, and the head takes two more words.
    // One channel has 4 records and 7 + 1 + 1 + 1 = 10 values, so 4 * (10 + 2 * 5) = 80 bytes.
    reply.resize(4 * (value_count_ + 2 * (records + 1)));
    word_writer out{reply.data()};
    out.word(5);
    out.word(static_cast<std::uint32_t>(reply.size() - kHeadSize));

    float timestamp = 0.0f;
    for (auto& [key, channel] : channels_) {
        const auto found = latest_frame_.find(key);
        // A channel missing from the frame keeps the values it last had, or zeros if it never had
        // any; its record is still sent, as the size requires.
        if (found == latest_frame_.end()) {
            continue;
        }
        const auto& node = found->second;
        auto& slots = channel.values;
        // The centre's x, y, z, the local orientation (w, x, y, z), then the centre's w.
        for (std::size_t i = 0; i < 3; ++i) {
            slots[i] = static_cast<float>(node.values[track::kSlotCenterVector + i]);
        }
        for (std::size_t i = 0; i < 4; ++i) {
            slots[3 + i] = static_cast<float>(node.values[track::kSlotLq + i]);
        }
        slots[7] = static_cast<float>(node.values[track::kSlotCenter]);
        // The first positive timestamp in key order serves the whole frame; without one, 0 is
        // sent.
        if (timestamp <= 0.0f && (node.flags & track::kChannelTimestamp) != 0) {
            timestamp = static_cast<float>(node.values[track::kSlotTimestamp]);
        }
    }
    std::uint32_t number = 1;
    for (const auto& [key, channel] : channels_) {
        out.word(number++);
        out.word(kPositionRotationValues);
        for (std::size_t i = 0; i < kPositionRotationValues; ++i) {
            out.real(channel.values[i]);
        }
    }
    for (const auto& [key, channel] : channels_) {
        out.word(number++);
        out.word(1);
        out.real(channel.values[7]);
    }
    out.word(number++);
    out.word(1);
    out.real(timestamp);
    out.word(number);
    out.word(1);
    out.real(status_ > 0 ? 1.0f : 0.0f);
}

bool maya_mocap::write_frame(const frame_map& frame) {
    // An empty frame leaves the last one in place, so requests go on being answered from it.
    if (!frame.empty()) {
        latest_frame_ = frame;
    }
    return true;
}

void maya_mocap::stop() {
    shutdown_socket();
    base::stop();
}

} // namespace QTX::io
