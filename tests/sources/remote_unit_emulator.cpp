/*
 * Plays a remote unit over TCP: it accepts clients, answers their commands with length-prefixed
 * messages and streams sample frames at a set rate, with options that make it misbehave at chosen
 * points. One thread runs the io_context and all session handlers, so session state needs no lock.
 * Options, received messages and counters are shared with the test's thread and go through mutex_.
 * A session reads header and payload in turn, while its output passes through one queue that keeps
 * the writes in order.
 */
#include "sources/remote_unit_emulator.hpp"

#include "sources/bus_handshake_key.hpp"
#include "sources/remote_unit_texts.hpp"
#include "takes/info/take_info.hpp"
#include "takes/stream/take_reader.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>

namespace remote_unit_test {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Far beyond anything a client sends; a larger length ends the session.
constexpr std::uint32_t kMaxReceived = 64u << 20;
// Sent as a bare prefix with no payload after it, so the client is told to expect almost 4 GiB.
constexpr std::uint32_t kHugeLength = 0xFFFFFFF0u;
// Frames are dropped rather than queued past this, so a client that stops reading cannot make
// the emulator grow without end.
constexpr std::size_t kMaxQueued = 4096;

// Most significant byte first, the order on_header() reads back: 300 becomes the bytes 0, 0, 1,
// 44.
std::string length_prefix(std::uint32_t length) {
    std::string out(4, '\0');
    out[0] = static_cast<char>(length >> 24);
    out[1] = static_cast<char>(length >> 16);
    out[2] = static_cast<char>(length >> 8);
    out[3] = static_cast<char>(length);
    return out;
}

// The length counts the payload alone, not the four bytes of the prefix.
std::string framed(const std::string& payload) {
    return length_prefix(static_cast<std::uint32_t>(payload.size())) + payload;
}

// An explicit json option wins over the version. With neither set the answer is text; 2.9.9 gives
// text, 3.0.0 gives JSON.
bool answers_json(const emulator_options& options) {
    if (options.json) {
        return *options.json;
    }
    return options.version && !version_before(*options.version, 3, 0);
}

// Same precedence as answers_json(): the option first, then the version, and false when neither is
// set.
bool streams_words(const emulator_options& options) {
    if (options.block16) {
        return *options.block16;
    }
    return options.version && version_before(*options.version, 2, 4);
}

} // namespace

// Node 1, slot 2, frame 205 gives 200 + 2 + 5 = 207. The values repeat every 100 frames, so frames
// 5 and 205 look alike.
double synthetic_value(std::uint64_t frame, std::size_t node, std::size_t slot) {
    return static_cast<double>((node + 1) * 100 + slot + frame % 100);
}

frame_generator synthetic_frames() {
    return [](std::uint64_t index, std::vector<node_sample>& nodes) {
        for (std::size_t n = 0; n < nodes.size(); ++n) {
            for (std::size_t slot = 0; slot < nodes[n].values.size(); ++slot) {
                nodes[n].values[slot] = synthetic_value(index, n, slot);
            }
        }
    };
}

frame_generator take_frames(const std::filesystem::path& info_file) {
    struct player {
        std::unique_ptr<QTX::veltra::take::reader> reader;
        QTX::veltra::take::frame_map frame;
        std::uint64_t next = 0;
    };
    // Each session copies the options and with them this generator. The copies share one player,
    // so a second session goes on from the current position instead of starting the take again.
    auto state = std::make_shared<player>();
    QTX::veltra::take::info record;
    // If the take does not load, reader stays null and the generator leaves the samples as they
    // are; frames still go out.
    if (record.load(info_file)) {
        state->reader = std::make_unique<QTX::veltra::take::reader>(record, 0u);
        state->reader->make_data_map(state->frame);
    }
    return [state](std::uint64_t, std::vector<node_sample>& nodes) {
        if (!state->reader || !state->reader->is_open() || state->reader->num_sample() == 0) {
            return;
        }
        // Playback loops on its own counter and ignores the index passed in: a take of three
        // samples plays 0, 1, 2, 0.
        if (state->next >= state->reader->num_sample()) {
            state->next = 0;
        }
        // The position moves on even when the read fails, so a bad frame is skipped at the next
        // call rather than tried again.
        if (!state->reader->read_frame(state->next++, state->frame)) {
            return;
        }
        for (auto& node : nodes) {
            // A node whose key is not in the take keeps the values it had.
            const auto found = state->frame.find(node.key);
            if (found != state->frame.end()) {
                node.values = found->second.values;
            }
        }
    };
}

// The bus entry comes first and is the parent of every node, so the list is not empty even without
// nodes. Ids, names and the uuid are pasted in as they stand and must already be valid inside a
// JSON string.
std::string remote_unit_emulator::make_device_document(const emulator_options& options) {
    // Every node with the source the unit reads it from: a node without one is inactive.
    std::string items = R"({"type": "node", "id": "Bus", "name": ")" + options.hostname +
                        R"(", "source": "serial://Bus", "bus": true, "uuid": ")" + options.uuid +
                        R"("})";
    for (const auto& node : options.nodes) {
        items += R"(, {"type": "node", "id": ")" + node.id + R"(", "name": ")" + node.id +
                 R"(", "parent_id": "Bus", "source": "serial://Bus/)" + node.id +
                 R"(", "gselect": 8, "time_step": 0.01, "node_version": 13})";
    }
    return R"({"type": "node", "items": [)" + items + "]}";
}

struct remote_unit_emulator::io {
    // Declared before the acceptor, which is built on it and has to be destroyed first.
    asio::io_context context;
    tcp::acceptor acceptor{context};
};

// One client's conversation, on the emulator's one thread.
class remote_unit_emulator::session : public std::enable_shared_from_this<session> {
public:
    // Copying the options here fixes them for the whole conversation; a later set_options()
    // reaches new sessions only. The initializers rely on the member order: timer_ needs socket_,
    // and json_ needs options_.
    session(remote_unit_emulator& owner, tcp::socket socket)
        : owner_(owner), socket_(std::move(socket)), timer_(socket_.get_executor()),
          options_(owner.options()), json_(answers_json(options_)) {}

    // Needs a session already owned by a shared_ptr. From here on each pending read, write or wait
    // holds a reference, and the session goes when the last one does.
    void start() {
        if (options_.hang_up_at_accept) {
            end(options_.hang_up == hang_up_kind::reset);
            return;
        }
        // A bare length wins over a custom text, which wins over the version. With none of them
        // set the client gets no greeting.
        if (options_.greeting_length) {
            send_raw(length_prefix(*options_.greeting_length));
        } else if (!options_.greeting_text.empty()) {
            greet(options_.greeting_text);
        } else if (options_.version) {
            greet(make_message(json_, "service", "data", {{"version", *options_.version}}));
        }
        if (!options_.refuse_after_greeting.empty()) {
            send(make_error_state(json_, options_.refuse_after_greeting));
            // Setting this after send() is early enough, since a write's handler does not run
            // inside the call that starts it. No read is started, so the client's input is
            // ignored.
            closing_ = true;
            return;
        }
        read_header();
    }

private:
    void greet(const std::string& greeting) {
        if (options_.greeting_pause.count() <= 0) {
            send(greeting);
            return;
        }
        std::string bytes = framed(greeting);
        // The prefix and half the text go first: a greeting of 10 characters is sent as 9 bytes,
        // then 5 after the pause. The client has to put a split message together.
        const std::size_t cut = 4 + greeting.size() / 2;
        send_raw(bytes.substr(0, cut));
        timer_.expires_after(options_.greeting_pause);
        timer_.async_wait([self = shared_from_this(),
                           rest = bytes.substr(cut)](const boost::system::error_code& error) {
            if (!error) {
                self->send_raw(rest);
            }
        });
    }

    void read_header() {
        asio::async_read(socket_, asio::buffer(header_),
                         [self = shared_from_this()](const boost::system::error_code& error,
                                                     std::size_t) { self->on_header(error); });
    }

    void on_header(const boost::system::error_code& error) {
        if (error) {
            end();
            return;
        }
        // Each byte is widened to 32 bits unsigned before the shift, so a first byte of 0x80 or
        // more cannot run into a sign bit.
        const auto size = (std::uint32_t{header_[0]} << 24) | (std::uint32_t{header_[1]} << 16) |
                          (std::uint32_t{header_[2]} << 8) | std::uint32_t{header_[3]};
        // Checked before payload_ is resized, so an absurd length does not cost the memory.
        // Exactly 64 MiB still passes.
        if (size > kMaxReceived) {
            end();
            return;
        }
        payload_.assign(size, '\0');
        asio::async_read(
            socket_, asio::buffer(payload_),
            [self = shared_from_this()](const boost::system::error_code& e, std::size_t) {
                if (e) {
                    self->end();
                    return;
                }
                self->on_message();
                // Reading goes on even after a command that was left unanswered. If on_message()
                // closed the socket, the next read fails and its end() call does nothing.
                if (!self->deaf_) {
                    self->read_header();
                }
            });
    }

    void on_message() {
        received_message message = read_message(payload_);
        // Recorded before any fault is applied, so tests also see commands that get no answer.
        owner_.record(message);
        if (message.type != "command") {
            return;
        }
        const std::string& name = message.name;
        // The first match decides: stall, then reset, then huge length, then error. A command in
        // both stall_on and error_on is not answered.
        if (options_.stall_on.count(name) != 0) {
            return;
        }
        if (options_.reset_on.count(name) != 0) {
            end(true);
            return;
        }
        if (options_.huge_length_on.count(name) != 0) {
            send_raw(length_prefix(kHugeLength));
            return;
        }
        const auto error = options_.error_on.find(name);
        if (error != options_.error_on.end()) {
            // These two normally send a document and then a state. The document still goes out,
            // and the error takes the place of the closing "Connected".
            if (name == "read" || name == "tree") {
                send(name == "read" ? device_document() : options_.tree_document.value_or(""));
            }
            send(make_error_state(json_, error->second));
            return;
        }
        answer(message);
    }

    void answer(const received_message& command) {
        const std::string& name = command.name;
        if (name == "connect") {
            send(state("Connected", connect_entries(command)));
        } else if (name == "read") {
            send(device_document());
            send(state("Connected"));
        } else if (name == "tree") {
            send(options_.tree_document.value_or(""));
            send(state("Connected"));
        } else if (name == "start") {
            start_stream(command);
        } else if (name == "stop") {
            // Cancelling cannot recall a wait that has already expired, so the flag is cleared too
            // and tick() returns at once.
            streaming_ = false;
            timer_.cancel();
            // These go out ahead of the state, so the client must get past frames that arrive
            // after its "stop".
            for (int i = 0; i < options_.leftover_frames; ++i) {
                send_frame();
            }
            send(state("Connected"));
        } else if (name == "close") {
            streaming_ = false;
            timer_.cancel();
            send(state("Closed"));
        } else if (name == "shutdown") {
            send(state("Shutdown"));
        }
        // Forwarded states ("take", "pose", "sync", "pipeline_select") get no answer.
    }

    entry_list connect_entries(const received_message& command) const {
        entry_list entries{{"hostname", options_.hostname},
                           {"serial_number", options_.serial_number},
                           {"uuid", options_.uuid}};
        if (!options_.mask.empty()) {
            entries.emplace_back("mask", options_.mask);
        }
        const auto challenge = command.entries.find("handshake");
        // A proof is sent only to a client that gave a challenge.
        if (challenge == command.entries.end() || options_.handshake == handshake_answer::missing) {
            return entries;
        }
        const auto key = options_.hub ? QTX::veltra::bus_protocol::read_handshake_key(*options_.hub)
                                      : QTX::veltra::bus_protocol::default_handshake_key();
        // The proof depends on both the unit's uuid and this client's challenge. The wrong answer
        // is a proof for a different challenge, one character longer; the replayed one ignores the
        // challenge altogether.
        std::string proof =
            make_handshake(key.phrase, key.constant, options_.uuid, challenge->second);
        if (options_.handshake == handshake_answer::wrong) {
            proof =
                make_handshake(key.phrase, key.constant, options_.uuid, challenge->second + "x");
        } else if (options_.handshake == handshake_answer::replayed) {
            proof = options_.replayed_handshake;
        }
        entries.emplace_back("handshake", proof);
        return entries;
    }

    void start_stream(const received_message& command) {
        int mask = 0;
        if (const auto found = command.entries.find("mask"); found != command.entries.end()) {
            // A missing mask, or one that is not a number, gives 0 and so selects the block form
            // instead of the per-node one.
            mask = std::atoi(found->second.c_str());
        }
        masks_.clear();
        for (const auto& node : options_.nodes) {
            // A node sends only channels that it has and the client asked for: 6 and 3 leave 2.
            // The result may be 0.
            masks_.push_back(node.mask & mask);
        }
        per_node_ = mask > 0;
        // The state goes first, then the channel list in the per-node form, then the frames.
        send(state("Reading"));
        if (options_.deaf_after_start) {
            // This runs inside the read handler, which checks the flag before it starts another
            // read. The small receive buffer makes the client's unread bytes back up sooner.
            deaf_ = true;
            boost::system::error_code ignored;
            socket_.set_option(asio::socket_base::receive_buffer_size(4096), ignored);
        }
        if (per_node_) {
            send(make_channel_list(options_.nodes, masks_, mask));
        }
        // samples_ and masks_ run parallel to options_.nodes. frame_ is not reset here, so the
        // limits in tick() count over every "start" of the session.
        samples_.assign(options_.nodes.size(), node_sample{});
        for (std::size_t i = 0; i < samples_.size(); ++i) {
            samples_[i].key = options_.nodes[i].key;
        }
        streaming_ = true;
        // The lower bound avoids a division by zero: a rate of 100 gives 10 ms, a rate of 0 gives
        // 1000 s.
        period_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / std::max(options_.frame_rate, 1e-3)));
        next_tick_ = std::chrono::steady_clock::now();
        tick();
    }

    void tick() {
        if (!streaming_) {
            return;
        }
        // frame_ is the number of frames made so far, so a limit of 5 lets frames 0 to 4 out and 0
        // stops before the first. A negative limit is off.
        if (options_.stall_after_frames >= 0 && frame_ >= options_.stall_after_frames) {
            return;
        }
        if (options_.close_after_frames >= 0 && frame_ >= options_.close_after_frames) {
            end_once_sent();
            return;
        }
        if (options_.huge_frame_after >= 0 && frame_ >= options_.huge_frame_after) {
            send_raw(length_prefix(kHugeLength));
            streaming_ = false;
            return;
        }
        send_frame();
        // send_frame() has already raised frame_, so with a value of 10 the extra state follows
        // the tenth frame.
        if (options_.unsolicited_every > 0 && frame_ % options_.unsolicited_every == 0) {
            send(state(options_.unsolicited_state));
        }
        // Counting from the last deadline rather than from now keeps delays from adding up; a late
        // tick is followed by quick ones until the rate is caught up.
        next_tick_ += period_;
        timer_.expires_at(next_tick_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
            if (!error) {
                self->tick();
            }
        });
    }

    void send_frame() {
        // The samples are reused from frame to frame, so flags set for the last one must be
        // cleared. Values stay until the generator overwrites them.
        for (auto& sample : samples_) {
            sample.flags = 0;
        }
        if (options_.frames) {
            options_.frames(static_cast<std::uint64_t>(frame_), samples_);
        }
        std::string payload;
        if (per_node_) {
            pack_per_node(samples_, masks_, payload);
        } else {
            pack_block(samples_, options_.block_mask, streams_words(options_), payload);
        }
        if (options_.truncate_from_frame >= 0 && frame_ >= options_.truncate_from_frame &&
            !payload.empty()) {
            // The prefix is computed afterwards from the shortened payload, so the framing stays
            // intact and only the content is a byte short.
            payload.pop_back();
        }
        // Raised even when the frame is then dropped, so the numbering passed to the generator
        // skips it. frames_sent() counts frames handed to send(), not those fully written.
        ++frame_;
        if (queue_.size() < kMaxQueued) {
            send(payload);
            owner_.count_frame();
        }
    }

    std::string device_document() const {
        return options_.device_document.empty() ? make_device_document(options_)
                                                : options_.device_document;
    }

    std::string state(const std::string& name, const entry_list& entries = {}) const {
        return make_message(json_, "state", name, entries);
    }

    void send(const std::string& payload) { send_raw(framed(payload)); }

    void send_raw(std::string bytes) {
        if (closed_ || hanging_up_) {
            return;
        }
        queue_.push_back(std::move(bytes));
        // A size of 1 means no write was running. Otherwise the running write's handler picks this
        // entry up; two writes at once could mix their bytes.
        if (queue_.size() == 1) {
            write_next();
        }
    }

    void write_next() {
        asio::async_write(
            socket_, asio::buffer(queue_.front()),
            [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
                if (error) {
                    self->end();
                    return;
                }
                self->queue_.pop_front();
                if (!self->queue_.empty()) {
                    self->write_next();
                } else if (self->hanging_up_) {
                    self->hang_up();
                } else if (self->closing_) {
                    self->end();
                }
            });
    }

    // A unit that drops its connection after N frames has sent those N: closing with frames
    // still queued would cancel their write, and a busy machine would see fewer. It hangs up
    // its own side only and reads on until the client closes: closing with the client's bytes
    // unread would reset the connection, which a client may see instead of the end of the
    // stream, and which drops whatever the kernel had not yet sent.
    void end_once_sent() {
        streaming_ = false;
        // From here send_raw() drops new output, so commands still read from the client get no
        // answer.
        hanging_up_ = true;
        if (queue_.empty()) {
            hang_up();
        }
    }

    void hang_up() {
        timer_.cancel();
        boost::system::error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_send, ignored);
    }

    // Resetting, the connection ends without the end of the stream: a close that lingers for
    // no time sends a reset instead.
    void end(bool reset = false) {
        // Several pending handlers can fail and each calls end(); the flag makes the session count
        // as ended only once.
        if (closed_) {
            return;
        }
        closed_ = true;
        streaming_ = false;
        timer_.cancel();
        boost::system::error_code ignored;
        if (reset) {
            socket_.set_option(asio::socket_base::linger(true, 0), ignored);
        } else {
            socket_.shutdown(tcp::socket::shutdown_both, ignored);
        }
        // Closing cancels the pending operations. Their handlers run with an error and let go of
        // their references to the session.
        socket_.close(ignored);
        owner_.count_session_end();
    }

    remote_unit_emulator& owner_;
    tcp::socket socket_;
    asio::steady_timer timer_;
    const emulator_options options_;
    const bool json_;
    std::array<unsigned char, 4> header_{};
    std::string payload_;
    std::deque<std::string> queue_;
    bool closed_ = false;
    bool hanging_up_ = false;
    // Closes the connection once what is queued has gone out.
    bool closing_ = false;
    bool deaf_ = false;

    bool streaming_ = false;
    bool per_node_ = false;
    std::vector<int> masks_;
    std::vector<node_sample> samples_;
    std::int64_t frame_ = 0;
    std::chrono::steady_clock::duration period_{};
    std::chrono::steady_clock::time_point next_tick_;
};

remote_unit_emulator::remote_unit_emulator(emulator_options options)
    : io_(std::make_unique<io>()), options_(std::move(options)) {
    // Uses the member, as the parameter has been moved from. Port 0 lets the system choose, which
    // is why port_ is read back after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address_v4(options_.address), options_.port);
    io_->acceptor.open(endpoint.protocol());
    io_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    io_->acceptor.bind(endpoint);
    io_->acceptor.listen();
    port_ = io_->acceptor.local_endpoint().port();
    // Must come before the thread starts: run() returns at once when there is no work waiting.
    accept();
    thread_ = std::thread([this] { io_->context.run(); });
}

remote_unit_emulator::~remote_unit_emulator() {
    // stop() makes run() return without waiting for open sessions, and after the join no handler
    // can be running while the members go.
    io_->context.stop();
    thread_.join();
    // The sessions still held by pending handlers go with the loop, before anything they use.
    io_.reset();
}

void remote_unit_emulator::accept() {
    io_->acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
        if (error) {
            return;
        }
        {
            // The lock must be released before the session is made, because its constructor calls
            // options(), which takes the same mutex.
            std::lock_guard lock(mutex_);
            ++sessions_started_;
        }
        std::make_shared<session>(*this, std::move(socket))->start();
        // Waits for the next client only after a successful accept; an error ends accepting for
        // good.
        accept();
    });
}

void remote_unit_emulator::set_options(emulator_options options) {
    std::lock_guard lock(mutex_);
    options_ = std::move(options);
}

emulator_options remote_unit_emulator::options() const {
    std::lock_guard lock(mutex_);
    return options_;
}

void remote_unit_emulator::record(received_message message) {
    {
        // Released before the notification, so a woken waiter does not run straight into a held
        // lock.
        std::lock_guard lock(mutex_);
        received_.push_back(std::move(message));
    }
    changed_.notify_all();
}

void remote_unit_emulator::count_frame() {
    {
        std::lock_guard lock(mutex_);
        ++frames_sent_;
    }
    changed_.notify_all();
}

void remote_unit_emulator::count_session_end() {
    {
        std::lock_guard lock(mutex_);
        ++sessions_ended_;
    }
    changed_.notify_all();
}

std::vector<received_message> remote_unit_emulator::received() const {
    // Returns a copy, so the caller can walk it while more messages arrive.
    std::lock_guard lock(mutex_);
    return received_;
}

bool remote_unit_emulator::wait_for_command(const std::string& name,
                                            std::chrono::milliseconds bound,
                                            std::size_t count) const {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so commands that came earlier count as well, over
    // all sessions. The result is false if the bound passes first.
    return changed_.wait_for(lock, bound, [&] {
        std::size_t seen = 0;
        for (const auto& message : received_) {
            seen += message.type == "command" && message.name == name ? 1 : 0;
        }
        return seen >= count;
    });
}

bool remote_unit_emulator::wait_for_sessions_ended(std::size_t count,
                                                   std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    // Compares with the total since construction, not with sessions that end after the call.
    return changed_.wait_for(lock, bound, [&] { return sessions_ended_ >= count; });
}

std::size_t remote_unit_emulator::sessions_started() const {
    std::lock_guard lock(mutex_);
    return sessions_started_;
}

std::uint64_t remote_unit_emulator::frames_sent() const {
    std::lock_guard lock(mutex_);
    return frames_sent_;
}

} // namespace remote_unit_test
