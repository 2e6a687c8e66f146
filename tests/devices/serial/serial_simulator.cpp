/*
 * Plays a serial sensor on the master end of a pseudo-terminal while the code under test opens the
 * slave end by its path. A thread started by the constructor runs the device: each turn it handles
 * removal, sends injected bytes, feeds what the host wrote to a byte-wise command parser and sends
 * a stream packet when one is due. Test threads talk to it through atomic flags and through
 * strings and records kept under two mutexes, and use bounded waits to catch up with it. The
 * functions at the end build and read the packets and records that the device sends.
 */
#include "devices/serial/serial_simulator.hpp"

#include <bit>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace QTX::usb::test {

namespace {

// The device holds back packets while the host leaves this many bytes unread, so a host that
// pauses never finds a torn packet.
constexpr int backlog_limit = 1024;
// Also bounds how long an idle device takes to notice an injection, a removal or the destructor.
constexpr int idle_poll_ms = 5;

} // namespace

// When a step fails the constructor returns early with no thread and an empty path, which is how a
// test can tell. The record is copied from the member, since the parameter has already been moved
// from.
serial_simulator::serial_simulator(device_script script)
    : script_(std::move(script)), record_(script_.record) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0) {
        return;
    }
    // The slave end cannot be opened before both of these calls have succeeded.
    if (::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        ::close(master_);
        master_ = -1;
        return;
    }
    char name[128] = {};
    if (::ptsname_r(master_, name, sizeof name) != 0) {
        ::close(master_);
        master_ = -1;
        return;
    }
    // The device keeps its end of the line open and raw, so that nothing echoes before the host
    // has set up its side and the line survives the host closing and reopening it.
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ >= 0) {
        termios settings{};
        ::tcgetattr(slave_, &settings);
        ::cfmakeraw(&settings);
        ::tcsetattr(slave_, TCSANOW, &settings);
    }
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    path_ = name;
    // Set before the thread starts, as is everything else run() reads, so its first turn sees a
    // complete object.
    streaming_ = script_.streaming_at_start;
    thread_ = std::thread([this] { run(); });
}

serial_simulator::~serial_simulator() {
    // The thread uses both descriptors, so it has to be joined before they are closed. After a
    // removal they are already -1 and are not closed a second time.
    quit_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    if (master_ >= 0) {
        ::close(master_);
    }
    if (slave_ >= 0) {
        ::close(slave_);
    }
}

std::string serial_simulator::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<unsigned char> serial_simulator::record() const {
    std::lock_guard lock(mutex_);
    return record_;
}

template <typename Done>
bool serial_simulator::wait_for(Done done, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last check catches a condition that came true during the final sleep, and gives a limit
    // of zero one look.
    return done();
}

bool serial_simulator::wait_received(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_for([&] { return received().size() >= count; }, limit);
}

bool serial_simulator::wait_records(std::size_t count, std::chrono::milliseconds limit) const {
    return wait_for(
        [&] {
            // The lock is held for one check only, never across the sleep, or the device thread
            // could not make the progress being waited for.
            std::lock_guard lock(mutex_);
            return records_stored_ >= count;
        },
        limit);
}

bool serial_simulator::wait_stopped(std::chrono::milliseconds limit) const {
    return wait_for([&] { return !streaming_; }, limit);
}

void serial_simulator::remove() {
    // Only a request: the device thread closes the descriptors on its next turn, so wait_removed()
    // is needed before relying on the hang-up.
    removed_ = true;
}

bool serial_simulator::wait_removed(std::chrono::milliseconds limit) const {
    return wait_for([&] { return gone_.load(); }, limit);
}

void serial_simulator::inject(const std::string& bytes) {
    // Queued for the device thread, which does all the writing, so injected bytes never land
    // inside a packet.
    std::lock_guard lock(inject_mutex_);
    injected_ += bytes;
}

termios serial_simulator::line_settings() const {
    // Terminal settings belong to the line and not to one descriptor, so the device's own slave
    // descriptor shows what the host set.
    termios settings{};
    ::tcgetattr(slave_, &settings);
    return settings;
}

void serial_simulator::send(const std::string& bytes) {
    std::size_t sent = 0;
    int attempts = 0;
    // The master is non-blocking, so a full line makes write fail. After 1000 failed tries of at
    // least 1 ms each the rest is dropped, which keeps a host that never reads from blocking the
    // thread for good.
    while (sent < bytes.size() && attempts < 1000) {
        const ssize_t n = ::write(master_, bytes.data() + sent, bytes.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else {
            ++attempts;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

void serial_simulator::send_packet() {
    if (script_.packets.empty()) {
        return;
    }
    // Bytes waiting on the slave end are those the host has not read yet. A packet held back here
    // does not advance the index, so the same one is tried at the next interval.
    int backlog = 0;
    if (slave_ >= 0 && ::ioctl(slave_, FIONREAD, &backlog) == 0 && backlog > backlog_limit) {
        return;
    }
    send("1" + script_.packets[next_packet_]);
    next_packet_ = (next_packet_ + 1) % script_.packets.size();
}

// The order of the checks is the protocol. Record bytes and start arguments come first because
// they are raw data: a record may well contain the value of ')', which must not stop anything.
void serial_simulator::take(unsigned char byte) {
    {
        // The lock ends with this block, because the code below takes the same non-recursive mutex
        // again.
        std::lock_guard lock(mutex_);
        received_.push_back(static_cast<char>(byte));
    }
    if (receiving_record_) {
        incoming_record_.push_back(byte);
        if (incoming_record_.size() == sim_record_size) {
            // Record and counter change under one lock, so a test that has seen the count rise
            // also reads the new record.
            std::lock_guard lock(mutex_);
            record_ = incoming_record_;
            ++records_stored_;
            receiving_record_ = false;
        }
        return;
    }
    if (receiving_start_) {
        start_arguments_.push_back(static_cast<char>(byte));
        if (start_arguments_.size() == 3) {
            receiving_start_ = false;
            // Only the third argument decides: unless it is '(', the start is dropped and the
            // parser is back to waiting for commands.
            if (start_arguments_[2] == '(') {
                streaming_ = true;
                send(script_.stream_prefix);
                // Taken after the prefix has gone out, so the first packet follows a full interval
                // later.
                last_packet_ = std::chrono::steady_clock::now();
            }
        }
        return;
    }
    // Accepted whether or not a stream runs; it also discards a half-typed command.
    if (byte == ')') {
        streaming_ = false;
        command_.clear();
        if (script_.vanish_on_stop) {
            removed_ = true;
        }
        return;
    }
    // During a stream everything but the stop byte is recorded and then ignored.
    if (streaming_) {
        return;
    }
    if (byte == '0' && command_.empty()) {
        send(script_.noise_before_identification + script_.identification);
        return;
    }
    if (byte != 'r' && byte != 'w' && byte != 'x') {
        command_.clear();
        return;
    }
    // A command is one letter three times in a row. A different letter starts a new count: "rrwww"
    // drops the two r and is a write.
    if (!command_.empty() && command_.back() != static_cast<char>(byte)) {
        command_.clear();
    }
    command_.push_back(static_cast<char>(byte));
    if (command_.size() < 3) {
        return;
    }
    command_.clear();
    if (byte == 'r') {
        // Works on a copy, so the mutex is not held during a send that may be slow.
        const auto stored = record();
        send(std::string(stored.begin(), stored.end()));
    } else if (byte == 'w') {
        incoming_record_.clear();
        receiving_record_ = true;
    } else {
        start_arguments_.clear();
        receiving_start_ = true;
    }
}

void serial_simulator::run() {
    unsigned char buffer[512];
    while (!quit_) {
        if (removed_) {
            // Pulling the adapter out hangs up every open end of the host's terminal.
            ::close(master_);
            master_ = -1;
            if (slave_ >= 0) {
                ::close(slave_);
                // Marks the descriptor as closed for the destructor.
                slave_ = -1;
            }
            // Set last, so whoever sees it knows that both ends are closed.
            gone_ = true;
            return;
        }
        std::string injected;
        {
            std::lock_guard lock(inject_mutex_);
            // Swapping empties the queue and frees the lock before the send.
            injected.swap(injected_);
        }
        send(injected);
        // With no events requested, poll only paces the loop and the host's bytes stay in the
        // line, which is how held input backs up.
        pollfd request{master_, static_cast<short>(holding_ ? 0 : POLLIN), 0};
        ::poll(&request, 1, streaming_ ? 1 : idle_poll_ms);
        if ((request.revents & POLLIN) != 0) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            // A failed read gives -1 and the loop does not run.
            for (ssize_t i = 0; i < n; ++i) {
                take(buffer[i]);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (streaming_ && now - last_packet_ >= script_.packet_interval) {
            // Counted from now and not from the due time, so a late turn is not made up for by a
            // burst of packets.
            last_packet_ = now;
            send_packet();
        }
    }
}

std::string pack_readings_12bit(const int (&c)[9], int temperature_word) {
    // Pairs of readings share three bytes: the low byte of the first; the high nibble of the
    // first with the middle nibble of the second; the high and low nibbles of the second.
    std::string bytes(15, '\0');
    // For 300 (0x12C) and 400 (0x190) the three bytes are 2C, 19 and 01.
    for (int k = 0; k < 4; ++k) {
        const int even = c[2 * k];
        const int odd = c[2 * k + 1];
        bytes[3 * k] = static_cast<char>(even & 0xFF);
        bytes[3 * k + 1] = static_cast<char>(((even >> 8) << 4) | ((odd >> 4) & 0x0F));
        bytes[3 * k + 2] = static_cast<char>(((odd >> 8) & 0x0F) | ((odd & 0x0F) << 4));
    }
    bytes[12] = static_cast<char>(c[8] & 0xFF);
    // The temperature word is split differently from an odd reading: its high nibble goes here and
    // its low byte follows whole. With 900 (0x384) and 0x5AB the last bytes are 84, 35 and AB.
    bytes[13] = static_cast<char>(((c[8] >> 8) << 4) | ((temperature_word >> 8) & 0x0F));
    bytes[14] = static_cast<char>(temperature_word & 0xFF);
    return bytes;
}

std::string pack_words(const std::vector<std::int16_t>& words) {
    std::string bytes;
    for (const std::int16_t word : words) {
        // Unsigned, so that the shift brings in no sign bits: -2 becomes FE FF.
        const auto u = static_cast<std::uint16_t>(word);
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    return bytes;
}

namespace {

void put_word(std::vector<unsigned char>& record, std::size_t offset, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) {
        record[offset + static_cast<std::size_t>(i)] = static_cast<unsigned char>(word >> (8 * i));
    }
}

std::vector<unsigned char> record_with(const std::string& name_field, std::uint32_t length,
                                       const std::vector<float>& floats) {
    std::vector<unsigned char> record(sim_record_size, 0);
    // Longer names are cut at 16 bytes and shorter ones keep the zero padding; a name of 16 has no
    // NUL after it.
    for (std::size_t i = 0; i < name_field.size() && i < 16; ++i) {
        record[i] = static_cast<unsigned char>(name_field[i]);
    }
    put_word(record, 16, length);
    // The floats start at byte 20, so a record has room for at most 59 of them; callers must stay
    // within that.
    for (std::size_t i = 0; i < floats.size(); ++i) {
        put_word(record, 20 + 4 * i, std::bit_cast<std::uint32_t>(floats[i]));
    }
    return record;
}

} // namespace

std::vector<unsigned char> make_record(const std::string& name_field,
                                       const std::vector<float>& values,
                                       const std::vector<float>& default_values) {
    std::vector<float> floats = values;
    floats.insert(floats.end(), default_values.begin(), default_values.end());
    // The length counts both sets: 100 for 25 values alone, 200 with 25 defaults.
    return record_with(name_field, static_cast<std::uint32_t>(4 * floats.size()), floats);
}

std::vector<unsigned char> make_record_c01(const std::string& name_field,
                                           const std::vector<float>& values) {
    auto record = record_with(name_field, 100, values);
    // The 25 floats end at byte 120. The checksum also covers the four zero bytes after them, and
    // has to be computed once all of these are in place.
    put_word(record, 124, sim_crc32(record.data(), 124));
    return record;
}

std::uint32_t record_word(const std::vector<unsigned char>& record, std::size_t offset) {
    std::uint32_t word = 0;
    for (int i = 3; i >= 0; --i) {
        // Starts at the highest byte, so each shift moves the earlier bytes up: 64 00 00 00 reads
        // as 100.
        word = (word << 8) | record[offset + static_cast<std::size_t>(i)];
    }
    return word;
}

float record_float(const std::vector<unsigned char>& record, std::size_t index) {
    // The index runs on through both sets: after 25 values, index 25 is the first default, at byte
    // 120.
    return std::bit_cast<float>(record_word(record, 20 + 4 * index));
}

std::uint32_t sim_crc32(const unsigned char* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // The polynomial is in its bit-reversed form, so bits leave at the low end. The text
            // "123456789" gives 0xCBF43926 and empty input gives 0.
            crc = (crc & 1u) != 0 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
        }
    }
    return crc ^ 0xFFFFFFFFu;
}

} // namespace QTX::usb::test
