/*
 * Plays the part of bus controllers and their bridges in memory, behind calls shaped like the D2XX
 * ones. Written bytes pass through a small parser that acts on requests, payloads or streaming
 * commands and queues the answers; reads produce the frames that are due and then take bytes from
 * the same queue. Scripted faults can replace answers, spoil frames or make calls fail. One mutex
 * guards the controller list, pacing and traffic log, and the private helpers expect it to be
 * held. Pacing decides whether a read waits on the clock or returns at once.
 */
#include "devices/bus/bus_simulator.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <zlib.h>

namespace QTX::usb::sim {

namespace {

using clock_type = std::chrono::steady_clock;

// Request codes as the controller firmware knows them.
constexpr std::uint8_t cmd_ping = 1;
constexpr std::uint8_t cmd_enumerate = 2;
constexpr std::uint8_t cmd_read_eeprom = 3;
constexpr std::uint8_t cmd_write_eeprom = 4;
constexpr std::uint8_t cmd_start = 5;
constexpr std::uint8_t cmd_power_mode = 6;
constexpr std::uint8_t cmd_led = 7;
constexpr std::uint8_t cmd_settings = 8;
constexpr std::uint8_t cmd_timestep = 9;
constexpr std::uint8_t cmd_status = 10;
constexpr std::uint8_t cmd_self_test = 11;
constexpr std::uint8_t cmd_read_controller_eeprom = 14;
constexpr std::uint8_t cmd_write_controller_eeprom = 15;
constexpr std::uint8_t cmd_rtc_calibrate = 16;
constexpr std::uint8_t cmd_rtc_test = 17;

// Streaming command bytes: command in the top three bits, argument in the low five.
constexpr std::uint8_t stream_command_mask = 0xE0;
// The byte 0x45, for example, is command 0x40 with argument 5.
constexpr std::uint8_t stream_argument_mask = 0x1F;
constexpr std::uint8_t stream_stop = 0x20;
constexpr std::uint8_t stream_led = 0x40;
constexpr std::uint8_t stream_sample_flags = 0x60;

constexpr std::size_t enumerate_reply_bytes = 128;
constexpr std::size_t status_reply_bytes = 128;
// The count byte and 63 pairs of id and chain take 127 of the 128 bytes in an enumerate reply.
constexpr std::size_t max_nodes = 63;

// The controller pads only frames longer than this, to whole transfer units of this size or less.
constexpr std::size_t unpadded_frame_max = 40;
// padded ignores a larger unit, so an odd value in the EEPROM record cannot ask for huge frames.
constexpr std::int32_t largest_transfer_unit = 65536;
// Consumed bytes at the front of the queue are dropped once there are this many of them.
constexpr std::size_t queue_compact_bytes = 1 << 16;
constexpr double default_period = 0.01;
// The traffic log stops growing here, so a long run cannot exhaust memory.
constexpr std::size_t traffic_entries_max = 1 << 20;

// Write commands and their payload sizes.
std::size_t payload_size(std::uint8_t code) {
    switch (code) {
    case cmd_write_eeprom:
        return sizeof(imu_eeprom_t);
    case cmd_settings:
        return sizeof(imu_settings_t);
    case cmd_timestep:
        return sizeof(imu_controller_timestep_t);
    case cmd_self_test:
        return 1;
    case cmd_write_controller_eeprom:
        return sizeof(imu_controller_eeprom_t);
    // Zero marks a command without a payload, which handle_request answers at once.
    default:
        return 0;
    }
}

// Copies the record's memory as it lies, so the struct layout is also the wire layout.
template <typename Record> std::vector<std::uint8_t> bytes_of(const Record& r) {
    std::vector<std::uint8_t> out(sizeof(Record));
    std::memcpy(out.data(), &r, sizeof(Record));
    return out;
}

// The CRC covers all but the last four bytes, where the checksum field is taken to be. seal uses
// the same span, and the two must stay alike.
template <typename Record> bool checksum_right(const Record& r) {
    const auto crc = ::crc32(0L, reinterpret_cast<const Bytef*>(&r), sizeof(Record) - 4);
    return static_cast<std::uint32_t>(r.checksum) == static_cast<std::uint32_t>(crc);
}

// Has to come after the last change to a record; a covered field changed later makes
// checksum_right fail.
template <typename Record> void seal(Record& r) {
    r.checksum = static_cast<std::int32_t>(
        ::crc32(0L, reinterpret_cast<const Bytef*>(&r), sizeof(Record) - 4));
}

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
    }
}

// The controller's own half-float encoder (round to nearest even through frexp).
std::uint16_t to_half(float value) {
    const std::uint16_t sign = std::signbit(value) ? 0x8000 : 0;
    const double v = std::fabs(static_cast<double>(value));
    if (std::isnan(value)) {
        return 0x7E00;
    }
    if (v == 0) {
        return sign;
    }
    int e = 0;
    // For 1.0, m is 0.5 and e is 1, so biased is 15, the fraction is 0 and the result is 0x3C00.
    const double m = std::frexp(v, &e); // v = m * 2^e, m in [0.5, 1)
    int biased = e - 1 + 15;
    // Finite values from 65536 up are beyond the largest half and become infinity.
    if (biased >= 31) {
        return sign | 0x7C00;
    }
    // Below 2^-14 there is no implied leading one, and the code counts steps of 2^-24. A count
    // rounded up to 1024 is 0x0400, already the smallest normal half, so no carry step is needed.
    if (biased <= 0) {
        return sign | static_cast<std::uint16_t>(std::nearbyint(std::ldexp(v, 24)));
    }
    auto fraction = static_cast<int>(std::nearbyint((m * 2 - 1) * 1024));
    // Rounding reached the next power of two. For 65520, biased is 30 and the fraction rounds from
    // 1023.5 to 1024, so the carry makes it 31 and the result is infinity.
    if (fraction == 1024) {
        fraction = 0;
        ++biased;
        if (biased >= 31) {
            return sign | 0x7C00;
        }
    }
    return sign | static_cast<std::uint16_t>((biased << 10) | fraction);
}

bool has(std::int32_t flags, std::int32_t bit) {
    return (flags & bit) != 0;
}

// The node block as the controller sends it.
std::size_t block_size(const imu_settings_t& s) {
    // Has to count exactly what encode_block writes, since frame_size and the zeroed frames rely
    // on it. Flags 0x1, 0x4 and 0x8 on a full node give 4 + 3 + 9 = 16 values: 32 bytes as halves,
    // 64 with flag 0x40.
    const std::int32_t f = s.channel_flags;
    const bool accel_only = has(s.device_flags, 0x2);
    std::size_t values = 0;
    values += has(f, 0x1) ? 4 : 0;
    values += has(f, 0x2) ? 4 : 0;
    values += has(f, 0x4) ? 3 : 0;
    values += has(f, 0x20) ? 1 : 0;
    values += has(s.device_flags, 0x1) ? 2 : 0;
    values += has(f, 0x8) ? (accel_only ? 3 : 9) : 0;
    std::size_t bytes = values * (has(f, 0x40) ? 4 : 2);
    // The raw words and the extra words have fixed widths, whatever flag 0x40 says.
    bytes += has(f, 0x10) ? 2 * (accel_only ? 3 : 9) : 0;
    bytes += has(f, 0x80) ? 12 : 0;
    return bytes;
}

// Gathers the channel values first and then writes them all in one width. The order has to be the
// one in which BusClient::decode_node takes them.
void encode_block(std::vector<std::uint8_t>& out, const sim_node& node) {
    const imu_settings_t& s = node.settings;
    const node_values& v = node.values;
    const std::int32_t f = s.channel_flags;
    const bool accel_only = has(s.device_flags, 0x2);
    const bool as_float = has(f, 0x40);
    // At most 4 + 4 + 3 + 1 + 2 + 9 = 23 values are gathered, so 32 places are enough.
    float values[32];
    std::size_t n = 0;
    const auto add = [&](const float* first, std::size_t count) {
        std::copy_n(first, count, values + n);
        n += count;
    };
    if (has(f, 0x1)) {
        add(v.gq, 4);
    }
    if (has(f, 0x2)) {
        add(v.gdq, 4);
    }
    if (has(f, 0x4)) {
        add(v.la, 3);
    }
    if (has(f, 0x20)) {
        add(&v.em, 1);
    }
    if (has(s.device_flags, 0x1)) {
        add(v.pressure, 2);
    }
    if (has(f, 0x8)) {
        const float ranges[3] = {s.range_accelerometer, s.range_magnetometer, s.range_gyroscope};
        for (int i = 0; i < (accel_only ? 3 : 9); ++i) {
            // The inverse of the host's scaling: a reading of 8 with a range of 16 goes out as
            // 0.5. Floats are sent unscaled.
            values[n++] = as_float ? v.sensor[i] : v.sensor[i] / ranges[i / 3];
        }
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (as_float) {
            std::uint32_t bits = 0;
            std::memcpy(&bits, &values[i], 4);
            put_u32(out, bits);
        } else {
            put_u16(out, to_half(values[i]));
        }
    }
    if (has(f, 0x10)) {
        for (int i = 0; i < (accel_only ? 3 : 9); ++i) {
            put_u16(out, static_cast<std::uint16_t>(v.raw[i]));
        }
    }
    if (has(f, 0x80)) {
        for (std::uint32_t x : v.extra) {
            put_u32(out, x);
        }
    }
}

std::size_t padded(const imu_controller_eeprom_t& eeprom, std::size_t total) {
    const std::int32_t unit = eeprom.transfer_unit;
    if (eeprom.version <= 1 || unit <= 0 || unit > largest_transfer_unit ||
        total <= unpadded_frame_max) {
        return total;
    }
    const auto u = static_cast<std::size_t>(unit);
    // Rounds up to whole units: 201 bytes with a unit of 64 become 264 / 64 = 4 units, or 256
    // bytes. An exact multiple stays as it is.
    return (total + u - 1) / u * u;
}

double period_of(const sim_controller& c) {
    // produce divides by this period, so a time step that is zero or tiny is replaced by 0.01 s.
    return c.timestep.h_bus > 1e-6f ? static_cast<double>(c.timestep.h_bus) : default_period;
}

// Typical factory calibration of the controller's barometer, and raw words near 1100 hPa, 20 C.
constexpr std::uint16_t demo_coefficients[6] = {46372, 43981, 29059, 27842, 31553, 28165};
constexpr std::uint32_t demo_d1 = 6465444;
constexpr std::uint32_t demo_d2 = 8077636;
constexpr char demo_uuid[] = "5d0b7a1e-4f3c-4a8e-9b2d-7c6e1f0a3b95";

} // namespace

void byte_queue::push(const std::uint8_t* data, std::size_t n) {
    // All stored bytes have been consumed, so the queue can start over before it grows.
    if (head_ == bytes_.size()) {
        clear();
    }
    bytes_.insert(bytes_.end(), data, data + n);
}

// Reading only moves head_. The consumed part is erased once it is over 65536 bytes and more than
// half of the storage, so an erase moves fewer bytes than it drops and small reads stay cheap.
// Returns fewer than n bytes when the queue runs short.
std::size_t byte_queue::pop(std::uint8_t* out, std::size_t n) {
    n = std::min(n, size());
    std::copy_n(bytes_.begin() + static_cast<long>(head_), n, out);
    head_ += n;
    if (head_ == bytes_.size()) {
        clear();
    } else if (head_ > queue_compact_bytes && head_ > bytes_.size() / 2) {
        bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<long>(head_));
        head_ = 0;
    }
    return n;
}

sim_node& sim_controller::add_node(std::uint8_t id, std::uint8_t chain, int hardware_version,
                                   std::int32_t device_flags) {
    sim_node node;
    node.id = id;
    node.chain = chain;
    imu_eeprom_init(&node.eeprom);
    imu_eeprom_init_version(&node.eeprom, hardware_version);
    node.eeprom.device_flags = device_flags;
    // Sealed last, because the checksum also covers the device flags set just above.
    seal(node.eeprom);
    nodes.push_back(node);
    return nodes.back();
}

// Gives the first match when ids repeat, and null when there is none.
sim_node* sim_controller::find_node(std::uint8_t id) {
    for (auto& node : nodes) {
        if (node.id == id) {
            return &node;
        }
    }
    return nullptr;
}

std::size_t sim_controller::frame_size() const {
    // One header byte and two four-byte barometer words.
    std::size_t total = 9;
    for (const auto& node : nodes) {
        total += block_size(node.settings);
    }
    return padded(eeprom, total);
}

bus_simulator::bus_simulator() {
    load_demonstration_suit();
}

// Destroys the controllers, so references obtained from add_controller or controller must not be
// used afterwards.
void bus_simulator::reset() {
    std::lock_guard lock(mutex_);
    controllers_.clear();
    traffic_.clear();
    log_traffic_ = false;
    pacing_ = pacing::immediate;
}

// Reads the shared log without locking; the caller holds mutex_.
bool bus_simulator::logging() const {
    return log_traffic_ && traffic_.size() < traffic_entries_max;
}

// Does not hold mutex_ itself, since the functions it calls lock it. Real-time pacing is set at
// the end because reset puts it back to immediate. Nodes 0 to 2 go on chain 0 and 3 to 5 on chain
// 1.
void bus_simulator::load_demonstration_suit() {
    reset();
    sim_controller& c = add_controller();
    for (std::uint8_t id = 0; id < 6; ++id) {
        c.add_node(id, id < 3 ? 0 : 1, 15);
    }
    set_pacing(pacing::real_time);
}

sim_controller& bus_simulator::add_controller() {
    auto c = std::make_unique<sim_controller>();
    imu_controller_eeprom_init(&c->eeprom);
    std::memcpy(c->eeprom.uuid, demo_uuid, sizeof(c->eeprom.uuid));
    std::copy(std::begin(demo_coefficients), std::end(demo_coefficients),
              c->eeprom.barometer_coefficients);
    seal(c->eeprom);
    imu_controller_timestep_init(&c->timestep);
    c->d1 = demo_d1;
    c->d2 = demo_d2;
    std::lock_guard lock(mutex_);
    // Needs the lock because it depends on the current count: the first controller is SIM10000,
    // the second SIM10001.
    c->serial = "SIM" + std::to_string(10000 + controllers_.size());
    controllers_.push_back(std::move(c));
    // The list holds pointers, so this reference stays valid while further controllers are added.
    return *controllers_.back();
}

sim_controller& bus_simulator::controller(std::size_t index) {
    std::lock_guard lock(mutex_);
    // An index past the end throws std::out_of_range.
    return *controllers_.at(index);
}

std::size_t bus_simulator::size() const {
    std::lock_guard lock(mutex_);
    return controllers_.size();
}

void bus_simulator::set_pacing(pacing p) {
    std::lock_guard lock(mutex_);
    pacing_ = p;
}

std::vector<traffic_entry> bus_simulator::traffic() const {
    std::lock_guard lock(mutex_);
    // Returned as a copy, so the caller can go through it while other threads keep adding entries.
    return traffic_;
}

void bus_simulator::clear_traffic() {
    std::lock_guard lock(mutex_);
    traffic_.clear();
}

void bus_simulator::set_traffic_log(bool on) {
    std::lock_guard lock(mutex_);
    log_traffic_ = on;
}

// Joins the logged writes to one device in order, without the boundaries between them. Writes made
// while the log was off or full do not appear.
std::vector<std::uint8_t> bus_simulator::written(std::size_t device) const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out;
    for (const auto& t : traffic_) {
        if (t.device == device && t.to_device) {
            out.insert(out.end(), t.bytes.begin(), t.bytes.end());
        }
    }
    return out;
}

std::size_t bus_simulator::reads(std::size_t device) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count_if(traffic_.begin(), traffic_.end(), [&](auto& t) {
        // Failed reads are logged too, with no bytes, and so they count here.
        return t.device == device && !t.to_device;
    }));
}

FT_STATUS bus_simulator::open(std::size_t device) {
    std::lock_guard lock(mutex_);
    if (device >= controllers_.size()) {
        return d2xx::FT_DEVICE_NOT_FOUND;
    }
    sim_controller& c = *controllers_[device];
    if (c.open || c.faults.open_error) {
        return d2xx::FT_DEVICE_NOT_OPENED;
    }
    c.open = true;
    c.reads = 0;
    // The bridge settings and the request parser start afresh, but streaming and queued output
    // carry over: a controller that was left streaming is still sending when it is opened again.
    c.bridge = bridge_settings{};
    c.request_.clear();
    c.pending_write_ = -1;
    c.overrun_ = false;
    if (c.faults.streaming_at_open && !c.streaming) {
        begin_stream(c, 0);
    }
    return d2xx::FT_OK;
}

FT_STATUS bus_simulator::close(std::size_t device) {
    std::lock_guard lock(mutex_);
    if (device >= controllers_.size()) {
        return d2xx::FT_INVALID_HANDLE;
    }
    sim_controller& c = *controllers_[device];
    // Marked closed even when the fault makes the call report an error, so the device can be
    // opened again.
    c.open = false;
    return c.faults.close_error ? d2xx::FT_IO_ERROR : d2xx::FT_OK;
}

FT_STATUS bus_simulator::read(std::size_t device, std::uint8_t* buffer, DWORD size, DWORD* count) {
    std::unique_lock lock(mutex_);
    *count = 0;
    if (device >= controllers_.size()) {
        return d2xx::FT_INVALID_HANDLE;
    }
    sim_controller& c = *controllers_[device];
    // With read_error_after at 3, three reads since the open succeed and the fourth fails. Failing
    // reads do not raise the counter, so the device stays lost until an open resets it.
    const bool unplugged =
        (c.faults.read_error_after && c.reads >= *c.faults.read_error_after) ||
        (c.faults.read_error_after_frames && c.frames_sent >= *c.faults.read_error_after_frames);
    if (unplugged) {
        if (logging()) {
            traffic_.push_back(traffic_entry{device, false, size, {}});
        }
        return d2xx::FT_IO_ERROR;
    }
    ++c.reads;
    const DWORD timeout = c.bridge.read_timeout;
    produce(c, size, timeout);
    if (pacing_ == pacing::real_time) {
        const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout);
        // Waiting releases the mutex, so a write from another thread can queue a reply and wake
        // this loop. While streaming, it wakes for the next frame at the latest: with 4 frames
        // sent and a period of 0.01 s, that is 50 ms after the start.
        while (c.out_.size() < size && clock_type::now() < deadline) {
            auto wake = deadline;
            if (c.streaming) {
                const auto period = std::chrono::duration<double>(period_of(c));
                const auto next =
                    c.stream_start_ + std::chrono::duration_cast<clock_type::duration>(
                                          period * static_cast<double>(c.frames_sent + 1));
                wake = std::min(wake, next);
            }
            changed_.wait_until(lock, wake);
            produce(c, size, timeout);
        }
    }
    // Can give fewer bytes than asked for. Together with FT_OK, that is how a time-out looks to
    // the caller; immediate pacing gets here without waiting.
    const std::size_t n = c.out_.pop(buffer, size);
    if (logging()) {
        traffic_.push_back(traffic_entry{device, false, size, {buffer, buffer + n}});
    }
    *count = static_cast<DWORD>(n);
    return d2xx::FT_OK;
}

FT_STATUS bus_simulator::write(std::size_t device, const std::uint8_t* buffer, DWORD size,
                               DWORD* count) {
    std::lock_guard lock(mutex_);
    *count = 0;
    if (device >= controllers_.size()) {
        return d2xx::FT_INVALID_HANDLE;
    }
    sim_controller& c = *controllers_[device];
    if (c.faults.write_error) {
        return d2xx::FT_IO_ERROR;
    }
    if (logging()) {
        traffic_.push_back(traffic_entry{device, true, size, {buffer, buffer + size}});
    }
    // Bytes are parsed one at a time, so a request may be split over several writes, as the two
    // single-byte writes of the host's ping are.
    for (DWORD i = 0; i < size; ++i) {
        receive(c, buffer[i]);
    }
    *count = size;
    // Wakes a read that is waiting in real-time pacing, since these bytes may have queued its
    // reply.
    changed_.notify_all();
    return d2xx::FT_OK;
}

FT_STATUS bus_simulator::purge(std::size_t device) {
    std::lock_guard lock(mutex_);
    if (device >= controllers_.size()) {
        return d2xx::FT_INVALID_HANDLE;
    }
    // Drops only output on its way to the host; a half-received request stays in the parser.
    controllers_[device]->out_.clear();
    ++controllers_[device]->bridge.purges;
    return d2xx::FT_OK;
}

FT_STATUS bus_simulator::modem_status(std::size_t device, DWORD* status) {
    std::lock_guard lock(mutex_);
    if (device >= controllers_.size()) {
        return d2xx::FT_INVALID_HANDLE;
    }
    sim_controller& c = *controllers_[device];
    DWORD line = c.faults.line_status;
    // An overrun is reported once and then forgotten, while the scripted line status shows in each
    // call. The errors go in the second byte, where BusD2xx::is_overrun looks for them.
    if (std::exchange(c.overrun_, false)) {
        line |= d2xx::FT_LINE_OVERRUN;
    }
    *status = line << 8;
    return d2xx::FT_OK;
}

// Sorts a byte by the parser's state: a streaming command, part of an announced payload, or half
// of a two-byte request. A pending_write_ of -1 means that no payload is expected.
void bus_simulator::receive(sim_controller& c, std::uint8_t byte) {
    if (c.faults.silent) {
        return;
    }
    // Between requests a byte with command bits is a single command (a stop byte sent to a
    // controller that had already stopped, say); request codes are all below 0x20.
    if (c.streaming ||
        (c.pending_write_ < 0 && c.request_.empty() && (byte & stream_command_mask) != 0)) {
        handle_stream_byte(c, byte);
        return;
    }
    c.request_.push_back(byte);
    if (c.pending_write_ >= 0) {
        if (c.request_.size() == c.pending_size_) {
            const auto code = static_cast<std::uint8_t>(c.pending_write_);
            // Cleared before the payload is handled, so the next byte starts a new request. The
            // clear() after the move gives the vector a definite empty state.
            c.pending_write_ = -1;
            const std::vector<std::uint8_t> payload = std::move(c.request_);
            c.request_.clear();
            handle_payload(c, code, static_cast<std::uint8_t>(c.pending_argument_), payload);
        }
        return;
    }
    if (c.request_.size() == 2) {
        const std::uint8_t code = c.request_[0];
        const std::uint8_t argument = c.request_[1];
        c.request_.clear();
        handle_request(c, code, argument);
    }
}

void bus_simulator::handle_request(sim_controller& c, std::uint8_t code, std::uint8_t argument) {
    if (c.faults.no_reply.count(code) != 0) {
        return;
    }
    // Write commands are acknowledged twice, here for the request and in handle_payload for the
    // data. Only a zero ack makes the parser wait for the payload; after another value, the bytes
    // that follow are parsed as new requests.
    if (const std::size_t size = payload_size(code); size > 0) {
        const auto scripted = c.faults.first_ack.find(code);
        const std::uint8_t ack = scripted != c.faults.first_ack.end() ? scripted->second : 0;
        c.out_.push(ack);
        if (ack == 0) {
            c.pending_write_ = code;
            c.pending_argument_ = argument;
            c.pending_size_ = size;
        }
        return;
    }
    if (auto scripted = c.faults.replies.find(code);
        scripted != c.faults.replies.end() && !scripted->second.empty()) {
        // A scripted reply replaces the whole command: with one for cmd_start, no stream begins.
        // Each request uses up one reply, and normal handling returns when none are left.
        const std::vector<std::uint8_t> reply = std::move(scripted->second.front());
        scripted->second.pop_front();
        c.out_.push(reply.data(), reply.size());
        return;
    }
    std::vector<std::uint8_t> reply;
    switch (code) {
    case cmd_ping:
        reply.assign(c.ping_reply.begin(), c.ping_reply.end());
        break;
    case cmd_enumerate: {
        reply.assign(enumerate_reply_bytes, 0);
        const std::size_t n = std::min(c.nodes.size(), max_nodes);
        reply[0] = static_cast<std::uint8_t>(n);
        for (std::size_t i = 0; i < n; ++i) {
            // The pairs follow the count byte: node 0 is at 1 and 2, node 62 at 125 and 126.
            reply[1 + 2 * i] = c.nodes[i].id;
            reply[2 + 2 * i] = c.nodes[i].chain;
        }
        break;
    }
    case cmd_read_eeprom:
        // An id that is not on the bus leaves the reply empty, which the host sees as a time-out.
        if (const sim_node* node = c.find_node(argument)) {
            reply = bytes_of(node->eeprom);
        }
        break;
    case cmd_start:
        // Frames are made only when a read calls produce, so this count byte is queued ahead of
        // them.
        reply.push_back(static_cast<std::uint8_t>(c.nodes.size()));
        begin_stream(c, argument);
        break;
    case cmd_power_mode:
        c.power_mode = argument;
        reply.push_back(0);
        break;
    case cmd_led:
        c.led = argument;
        reply.push_back(0);
        break;
    case cmd_status: {
        reply.assign(status_reply_bytes, 0);
        reply[0] = 1;
        // Each byte holds its own index, so a host that reads a field from the wrong place gets a
        // visibly different value.
        for (std::size_t i = 4; i < 72; ++i) {
            reply[i] = static_cast<std::uint8_t>(i);
        }
        // The controller's own view of these words is not the host's; the host overwrites them.
        std::fill(reply.begin() + 72, reply.begin() + 108, 0xEE);
        reply[108] = imu_tail_marker;
        break;
    }
    case cmd_read_controller_eeprom:
        reply = bytes_of(c.eeprom);
        break;
    case cmd_rtc_calibrate:
    case cmd_rtc_test:
        put_u32(reply, static_cast<std::uint32_t>(c.rtc_result));
        break;
    default:
        break; // unknown requests go unanswered
    }
    c.out_.push(reply.data(), reply.size());
}

void bus_simulator::handle_payload(sim_controller& c, std::uint8_t code, std::uint8_t argument,
                                   const std::vector<std::uint8_t>& payload) {
    std::uint8_t ack = 0;
    sim_node* node = c.find_node(argument);
    switch (code) {
    case cmd_write_eeprom: {
        imu_eeprom_t eeprom;
        std::memcpy(&eeprom, payload.data(), sizeof(eeprom));
        // A bad checksum or an unknown node is refused, and the stored record stays as it was.
        if (node == nullptr || !checksum_right(eeprom)) {
            ack = 1;
        } else {
            node->eeprom = eeprom;
        }
        break;
    }
    case cmd_settings:
        if (node == nullptr) {
            ack = 1;
        } else {
            std::memcpy(&node->settings, payload.data(), sizeof(node->settings));
            node->has_settings = true;
        }
        break;
    case cmd_timestep:
        // The time step belongs to the controller, so the argument plays no part. period_of looks
        // it up on each use, so a new step takes effect without further calls.
        std::memcpy(&c.timestep, payload.data(), sizeof(c.timestep));
        break;
    case cmd_self_test:
        if (node == nullptr) {
            ack = 1;
        } else {
            node->self_test_mode = payload[0];
        }
        break;
    case cmd_write_controller_eeprom: {
        imu_controller_eeprom_t eeprom;
        std::memcpy(&eeprom, payload.data(), sizeof(eeprom));
        if (checksum_right(eeprom)) {
            c.eeprom = eeprom;
        } else {
            ack = 1;
        }
        break;
    }
    default:
        break;
    }
    // Changes only the answer: a valid payload has already been stored, even if the scripted ack
    // reports a failure.
    if (const auto scripted = c.faults.second_ack.find(code);
        scripted != c.faults.second_ack.end()) {
        ack = scripted->second;
    }
    c.out_.push(ack);
}

// These bytes get no reply. Frames already queued stay there after a stop, so the host has to read
// until the line is quiet, as detail::stop_device does.
void bus_simulator::handle_stream_byte(sim_controller& c, std::uint8_t byte) {
    const std::uint8_t argument = byte & stream_argument_mask;
    switch (byte & stream_command_mask) {
    case stream_stop:
        // Counted even when the fault keeps the controller streaming, so the number of stop
        // attempts can be seen.
        ++c.stop_bytes;
        if (!c.faults.keep_streaming) {
            c.streaming = false;
        }
        break;
    case stream_led:
        c.led = argument;
        break;
    case stream_sample_flags:
        c.sample_flags = argument;
        break;
    default:
        break;
    }
}

// Restarts the frame numbers and the clock from which real-time pacing measures.
void bus_simulator::begin_stream(sim_controller& c, std::uint8_t argument) {
    c.streaming = true;
    c.frame_cached_ = false;
    c.stream_sent_ = false;
    c.start_argument = argument;
    c.frames_sent = 0;
    c.frames_lost = 0;
    c.stream_start_ = clock_type::now();
}

void bus_simulator::produce(sim_controller& c, std::size_t wanted, DWORD timeout_ms) {
    // Scripted bytes take the place of frames altogether and are queued once per start, however
    // many bytes are wanted.
    if (c.faults.stream) {
        if (c.streaming && !c.stream_sent_) {
            c.out_.push(c.faults.stream->data(), c.faults.stream->size());
            c.stream_sent_ = true;
        }
        return;
    }
    // With quiet_after at N, N frames go out and the controller then falls silent while still
    // counting as streaming.
    const auto may_send = [&c] {
        return c.streaming && !(c.faults.quiet_after && c.frames_sent >= *c.faults.quiet_after);
    };
    const double period = period_of(c);
    if (pacing_ == pacing::immediate) {
        // A read with time-out T sees at most T worth of frames, at least one.
        const double in_time = std::floor(static_cast<double>(timeout_ms) / (period * 1000.0));
        // A 50 ms time-out with a 10 ms period allows 5 frames; a 5 ms time-out gives 0, which is
        // raised to 1.
        auto budget = static_cast<std::uint64_t>(std::max(1.0, in_time));
        while (c.out_.size() < wanted && budget-- > 0 && may_send()) {
            emit_frame(c);
        }
        return;
    }
    const std::chrono::duration<double> elapsed = clock_type::now() - c.stream_start_;
    // Whole periods since the start: 35 ms at 10 ms each gives 3. A read that comes late catches
    // up on all frames due.
    const auto due = static_cast<std::uint64_t>(std::floor(elapsed.count() / period));
    while (c.frames_sent < due && may_send()) {
        // Tested before the frame is added, so the queue can pass the limit by less than one
        // frame. A lost frame still counts as sent, which keeps the frame numbers in step with the
        // clock.
        if (c.out_.size() < c.bridge_buffer) {
            emit_frame(c);
        } else {
            ++c.frames_sent;
            ++c.frames_lost;
            c.overrun_ = true;
        }
    }
}

void bus_simulator::emit_frame(sim_controller& c) {
    // Numbering starts at 0 and is what the header, zero-frame and truncate faults refer to.
    const std::uint64_t number = c.frames_sent++;
    std::vector<std::uint8_t>& frame = c.frame_;
    // With repeat_frames, the first frame of a stream is sent again unchanged, so header and
    // zero-frame faults for later numbers have no effect.
    if (!(c.repeat_frames && c.frame_cached_)) {
        const auto scripted = c.faults.header.find(number);
        frame.clear();
        frame.push_back(scripted != c.faults.header.end() ? scripted->second : 0);
        put_u32(frame, c.d1);
        put_u32(frame, c.d2);
        // Only the node blocks are zeroed; the header byte and the barometer words keep their
        // values.
        const bool zero = number < c.faults.zero_frames;
        for (const auto& node : c.nodes) {
            if (zero) {
                frame.resize(frame.size() + block_size(node.settings), 0);
            } else {
                encode_block(frame, node);
            }
        }
        frame.resize(padded(c.eeprom, frame.size()), 0);
        c.frame_cached_ = true;
    }
    std::size_t sent = frame.size();
    if (c.faults.truncate && c.faults.truncate->first == number) {
        // The tail is dropped and the next frame follows directly, so a host that reads in fixed
        // sizes loses its alignment from here on.
        sent = std::min(sent, c.faults.truncate->second);
    }
    c.out_.push(frame.data(), sent);
}

bus_simulator& simulator() {
    // Built on first use, which the language makes thread-safe, and shared by all callers.
    static bus_simulator instance;
    return instance;
}

} // namespace QTX::usb::sim
