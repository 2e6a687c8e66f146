#include "devices/serial/serial.hpp"

#include "devices/serial/serial_identification.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace QTX::usb {

const std::array<std::string, 14> ErrorCodeDescription = {
    "",
    "device not found",
    "device not connected",
    "device not streaming data",
    "device already connected",
    "failed to open device connection",
    "failed to initialize device connection",
    "error in device communication stream",
    "invalid response in device communication stream",
    "invalid command based on current device state",
    "invalid command re-enters current device state",
    "device did not respond",
    "unknown",
    "",
};

namespace {

constexpr unsigned long default_baud_rate = 57600;
constexpr unsigned long custom_baud_rate = 6000000;
// The adapter's 24 MHz base clock over this divisor gives the custom line speed.
constexpr int custom_divisor = 4;
constexpr int serial_speed_flags_mask = 0x3030;
constexpr unsigned long open_timeout = 5000;
constexpr unsigned long max_vtime = 255;
// The longest a write waits for the line to take its bytes, whatever time-out it was given.
constexpr unsigned long write_wait_limit = 60000;

// A device may report any pending count; a drain never sizes a chunk beyond this.
constexpr unsigned long drain_chunk_limit = serial_scan_limit;

// Packet strides (sync byte included) that a streaming device may use, probed in this order by
// reading 15, then 1, then 5 more bytes after a sync byte.
constexpr std::array<std::size_t, 3> packet_strides = {15, 16, 21};

constexpr char identify_command = '0';

// A terminal forgets its exclusive mode only when its last descriptor closes: a port's driver
// does so with ours, but a line whose other end stays open (a pseudo-terminal, a port another
// privileged program also holds) would go on refusing every later open of it, this program's
// own next probe among them. So the hold ends with the descriptor that took it.
int close_line(int fd) {
    ::ioctl(fd, TIOCNXCL);
    return ::close(fd);
}

speed_t speed_code(unsigned long& rate) {
    switch (rate) {
    case 57600:
        return B57600;
    case 115200:
        return B115200;
    case 230400:
        return B230400;
    case 460800:
        return B460800;
    case 500000:
        return B500000;
    case 1000000:
        return B1000000;
    case 38400:
    case custom_baud_rate:
        // The custom speed is set through the driver's divisor on top of the 38400 code.
        return B38400;
    default:
        rate = default_baud_rate;
        return B57600;
    }
}

// errno values with which a terminal read or write reports that the device went away.
bool device_gone_error(int error) {
    return error == EBADF || error == EINVAL || error == EIO || error == ENXIO || error == ENODEV;
}

class errno_guard {
public:
    errno_guard() : saved_(errno) {}
    ~errno_guard() { errno = saved_; }
    errno_guard(const errno_guard&) = delete;
    errno_guard& operator=(const errno_guard&) = delete;

private:
    int saved_;
};

} // namespace

unsigned char vtime_for_timeout(unsigned long timeout) noexcept {
    if (timeout == 0) {
        return 0;
    }
    return static_cast<unsigned char>(std::clamp(timeout / 100, 1UL, max_vtime));
}

std::uint64_t device_type_from_name(const std::string& name) noexcept {
    if (name.size() < 6) {
        return 1;
    }
    const auto at = [&name](std::size_t i) { return static_cast<unsigned char>(name[i]); };
    if (at(4) > '3') {
        return 16;
    }
    if (at(4) >= '1') {
        return static_cast<std::uint64_t>(static_cast<std::int64_t>(at(5)) - 41);
    }
    if (at(0) > '8') {
        return 6;
    }
    switch (at(0)) {
    case '8':
        return 5;
    case '7':
        return at(1) == '1' ? 4 : 3;
    case '6':
        return 2;
    default:
        return 1;
    }
}

void sleep_millisecond(const int& milliseconds) {
    if (milliseconds <= 0) {
        return;
    }
    timespec remaining{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

Serial::Serial() : baud_rate(default_baud_rate) {}

Serial::~Serial() {
    close();
}

const std::string& Serial::get_error_string() const {
    if (error_code < 0 || static_cast<std::size_t>(error_code) >= ErrorCodeDescription.size()) {
        return ErrorCodeDescription[0];
    }
    return ErrorCodeDescription[static_cast<std::size_t>(error_code)];
}

bool Serial::open(const std::string& name, int port, const std::string& path, bool flag,
                  const std::map<std::string, std::string>& type_names, const unsigned long& rate) {
    if (is_open() && !close()) {
        return false;
    }
    error_code = serial_error_none;

    enumerated_device entry;
    for (auto& candidate : enumerate_device(name, port, path, flag, type_names, rate)) {
        if (candidate.name == name) {
            entry = std::move(candidate);
            break;
        }
    }
    if (rate != 0) {
        baud_rate = rate;
    } else if (entry.baud_rate > 0) {
        baud_rate = static_cast<std::uint64_t>(entry.baud_rate);
    }
    if (entry.path.empty() || !open_line(entry.path)) {
        return false;
    }
    device_name = entry.name;
    type_name = entry.type_name;
    device_path = entry.path;
    port_number = entry.port_number < 0 ? 0 : static_cast<std::uint64_t>(entry.port_number);

    if (!initialize()) {
        close();
        return false;
    }
    if (errno == ENOENT) {
        errno = 0;
    }
    return true;
}

bool Serial::open_line(const std::string& path) {
    // Only a terminal device is opened: anything else (a file, a pipe, another kind of device)
    // is refused before it is opened for writing or sent a byte.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISCHR(info.st_mode)) {
        return false;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return false;
    }
    const auto fail = [fd] {
        close_line(fd);
        return false;
    };
    if (!::isatty(fd)) {
        return fail();
    }
    if (::ioctl(fd, TIOCEXCL) != 0 || ::fcntl(fd, F_SETFL, 0) != 0) {
        return fail();
    }

    termios settings{};
    if (::tcgetattr(fd, &settings) != 0) {
        return fail();
    }
    unsigned long rate = baud_rate;
    const speed_t code = speed_code(rate);
    baud_rate = rate;
    ::cfsetispeed(&settings, code);
    ::cfsetospeed(&settings, code);
    ::cfmakeraw(&settings);
    settings.c_cc[VMIN] = 0;
    // The terminal's time-out and the one recorded must agree, or the first read at the recorded
    // time-out would wait several times as long.
    settings.c_cc[VTIME] = vtime_for_timeout(open_timeout);
    applied_timeout = open_timeout;
    if (flow_control) {
        settings.c_cflag |= CRTSCTS;
    }
    if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
        return fail();
    }

    if (baud_rate == custom_baud_rate) {
        serial_struct serial{};
        if (::ioctl(fd, TIOCGSERIAL, &serial) == 0) {
            serial.flags &= ~serial_speed_flags_mask;
            serial.flags |= ASYNC_SPD_CUST | ASYNC_LOW_LATENCY;
            serial.custom_divisor = custom_divisor;
            if (::ioctl(fd, TIOCSSERIAL, &serial) == 0) {
                ::tcflush(fd, TCIOFLUSH);
            }
        }
    }
    // Descriptor 0 marks a closed port and cannot be kept.
    if (fd == 0) {
        return fail();
    }
    descriptor = fd;
    return true;
}

void Serial::apply_timeout(unsigned long timeout) {
    if (timeout == applied_timeout) {
        return;
    }
    termios settings{};
    if (::tcgetattr(descriptor, &settings) == 0) {
        settings.c_cc[VMIN] = 0;
        settings.c_cc[VTIME] = vtime_for_timeout(timeout);
        ::tcsetattr(descriptor, TCSANOW, &settings);
    }
    applied_timeout = timeout;
}

bool Serial::hung_up() const {
    pollfd request{descriptor, POLLIN, 0};
    return ::poll(&request, 1, 0) > 0 && (request.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void Serial::drop_vanished_device() {
    error_code = serial_error_device_gone;
    close_line(descriptor);
    descriptor = 0;
}

bool Serial::read(std::vector<char>& data, const unsigned long& timeout) {
    if (!is_open()) {
        error_code = serial_error_closed_read;
        return false;
    }
    if (data.empty()) {
        return true;
    }
    errno_guard keep_errno;
    apply_timeout(timeout);

    const std::size_t from_held = std::min(held_bytes.size(), data.size());
    std::copy_n(held_bytes.begin(), from_held, data.begin());
    held_bytes.erase(held_bytes.begin(), held_bytes.begin() + static_cast<long>(from_held));

    std::size_t filled = from_held;
    bool timed_out = false;
    while (filled < data.size()) {
        const ssize_t got = ::read(descriptor, data.data() + filled, data.size() - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A hung-up terminal reads as end of file at once, just as a silent line does when its
        // time-out runs out; only the former shows a hang-up.
        if (got < 0 ? device_gone_error(errno) : hung_up()) {
            drop_vanished_device();
        } else {
            timed_out = got == 0;
        }
        break;
    }
    if (filled == data.size()) {
        return true;
    }
    // Everything that arrived, the bytes that came from the held ones first, waits for the next
    // read in arrival order.
    held_bytes.insert(held_bytes.begin(), data.begin(), data.begin() + static_cast<long>(filled));
    last_read_timed_out = timed_out;
    return false;
}

bool Serial::write(const std::vector<char>& data, const unsigned long& timeout,
                   const unsigned long& delay) {
    if (!is_open()) {
        return false;
    }
    errno_guard keep_errno;
    apply_timeout(timeout);
    if (!send_within(data, timeout)) {
        return false;
    }
    sleep_millisecond(static_cast<int>(delay));
    return true;
}

bool Serial::send_within(const std::vector<char>& data, unsigned long timeout) {
    // A line that cannot take bytes (a stalled flow control, a full queue) must not block the
    // caller for ever: room is awaited until the time-out runs out, and the bytes go out without
    // blocking, since a blocking write larger than the room would wait for the rest unbounded.
    using clock = std::chrono::steady_clock;
    const auto deadline =
        clock::now() + std::chrono::milliseconds(std::min(timeout, write_wait_limit));
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0 || ::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) != 0) {
        if (device_gone_error(errno)) {
            drop_vanished_device();
        }
        return false;
    }
    std::size_t sent = 0;
    while (sent < data.size()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        pollfd request{descriptor, POLLOUT, 0};
        const int ready = ::poll(&request, 1, static_cast<int>(std::max<long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            break;
        }
        const ssize_t n = ::write(descriptor, data.data() + sent, data.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && device_gone_error(errno)) {
            drop_vanished_device();
            return false;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            break;
        }
    }
    ::fcntl(descriptor, F_SETFL, flags);
    return sent == data.size();
}

bool Serial::write_message(const std::string& message, const unsigned long& timeout,
                           const unsigned long& delay) {
    std::vector<char> byte(1);
    for (const char c : message) {
        byte[0] = c;
        if (!write(byte, timeout, delay)) {
            return false;
        }
    }
    return true;
}

unsigned long Serial::bytes_available() {
    if (!is_open()) {
        return 0;
    }
    int pending = 0;
    if (::ioctl(descriptor, FIONREAD, &pending) != 0 || pending < 0) {
        return 0;
    }
    return static_cast<unsigned long>(pending);
}

bool Serial::flush() {
    return is_open() && ::tcflush(descriptor, TCIOFLUSH) == 0;
}

void Serial::clear() {
    device_name.clear();
    type_name.clear();
    device_path.clear();
    identification.clear();
    configuration.clear();
    port_number = 0;
    descriptor = 0;
}

bool Serial::close() {
    if (!is_open()) {
        return false;
    }
    if (close_line(descriptor) != 0) {
        return false;
    }
    clear();
    return true;
}

int Serial::measure_stride(char sync, int& counted) {
    std::vector<char> bytes;
    std::size_t after_sync = 0;
    for (const std::size_t stride : packet_strides) {
        bytes.resize(stride - after_sync);
        if (!read(bytes, serial_quiet_timeout)) {
            return 0;
        }
        counted += static_cast<int>(bytes.size());
        after_sync = stride;
        if (bytes.back() == sync) {
            // Read the rest of the packet that this sync byte starts, so the next byte on the
            // line begins a packet.
            packet_length = stride - 1;
            bytes.resize(stride - 1);
            if (!read(bytes, serial_quiet_timeout)) {
                return 0;
            }
            counted += static_cast<int>(bytes.size());
            return static_cast<int>(stride);
        }
    }
    return 1;
}

bool Serial::stop_reading(const std::string& message, unsigned char sync) {
    if (!is_open()) {
        return false;
    }
    // A read that falls short means a quiet line only when it ran out of time; a failed read or a
    // device that went away is no quiet line.
    const auto read_ended = [this] { return is_open() && read_timed_out(); };
    const char sync_byte = static_cast<char>(sync);

    int counted = 0;
    int stride = 0;
    std::vector<char> chunk(1);
    while (counted < serial_scan_limit) {
        if (!read(chunk, serial_quiet_timeout)) {
            return read_ended();
        }
        ++counted;
        if (chunk[0] == sync_byte) {
            stride = measure_stride(sync_byte, counted);
            if (stride == 0) {
                return read_ended();
            }
            break;
        }
    }

    // Drain whole packets while the stride holds, else whatever is waiting, and repeat the
    // message after each chunk until the line goes quiet.
    for (;;) {
        unsigned long size = static_cast<unsigned long>(stride);
        if (size == 0) {
            size = std::clamp(bytes_available(), 1UL, drain_chunk_limit);
        }
        chunk.resize(size);
        if (!read(chunk, serial_quiet_timeout)) {
            return read_ended();
        }
        counted += static_cast<int>(size);
        if (chunk[0] != sync_byte) {
            stride = 0;
        }
        if (!write_message(message, serial_command_timeout, serial_stop_pause) ||
            counted >= serial_scan_limit) {
            return false;
        }
    }
}

bool Serial::fail_handshake() {
    if (error_code == serial_error_none) {
        error_code = serial_error_stream;
    }
    return false;
}

bool Serial::receive_identification() {
    identification_scanner scanner;
    std::vector<char> byte(1);
    for (int received = 0; received < serial_scan_limit; ++received) {
        if (!read(byte, serial_quiet_timeout)) {
            return false;
        }
        switch (scanner.feed(byte[0])) {
        case identification_scanner::state::complete:
            identification = scanner.text();
            return true;
        case identification_scanner::state::failed:
            return false;
        case identification_scanner::state::pending:
            break;
        }
    }
    return false;
}

bool Serial::initialize() {
    if (!is_open()) {
        return false;
    }
    if (!stop_reading(StopCommand, serial_packet_sync)) {
        return fail_handshake();
    }
    if (!write(std::vector<char>{identify_command}, serial_command_timeout, serial_command_pause)) {
        return fail_handshake();
    }
    if (!receive_identification()) {
        return fail_handshake();
    }
    if (identification != ConnectResponseIMU) {
        return true;
    }
    std::vector<char> block(serial_record_size);
    if (!write_message(ReadCommand, serial_command_timeout, serial_command_pause) ||
        !read(block, serial_command_timeout)) {
        return false;
    }
    configuration.assign(block.begin(), block.end());
    device_type = device_type_from_name(device_name);
    return true;
}

} // namespace QTX::usb
