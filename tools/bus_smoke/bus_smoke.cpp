// A manual smoke test of a bus controller on real hardware: lists the controllers, connects,
// reads the node EEPROMs and the controller status, streams frames for a while and stops.
// Run it through scripts/bus-smoke-test.sh. With VELTRA_FTDI_BACKEND=sim it runs against the
// simulated suit, paced in real time.

#include "devices/bus/bus_client.hpp"
#include "devices/bus/ftd2xx_backend.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Run settings, each replaceable on the command line. The defaults ask for 500 frames at a 0.01 s
// step, about five seconds of streaming.
struct options {
    int index = -1;
    int frames = 500;
    float period = 0.01f;
    std::int32_t channels = imu_channel_raw;
};

// Reads name and value pairs. The loop stops before a name that has no value, and the parity test
// then rejects it: "--frames 200 --period" gives argc 4, which is even. An unknown name or a frame
// count of zero or less also fails, and text that is not a number reads as 0.
bool parse(int argc, char** argv, options& o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--index") {
            o.index = std::atoi(value);
        } else if (name == "--frames") {
            o.frames = std::atoi(value);
        } else if (name == "--period") {
            o.period = std::strtof(value, nullptr);
        } else if (name == "--channels") {
            // Base 0 lets the flags be written in decimal or, with a 0x prefix, in hexadecimal.
            o.channels = static_cast<std::int32_t>(std::strtol(value, nullptr, 0));
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && o.frames > 0;
}

const char* backend_name() {
    switch (QTX::usb::d2xx::current_backend_kind()) {
    case QTX::usb::d2xx::backend_kind::sim:
        return "sim";
    case QTX::usb::d2xx::backend_kind::none:
        return "none";
    case QTX::usb::d2xx::backend_kind::libftdi:
        break;
    }
    return "libftdi";
}

// Takes the error text before closing the client, and returns the exit code so that main can leave
// with one statement.
int fail(QTX::usb::BusClient& client, const char* what) {
    std::printf("FAILED: %s (%s)\n", what, client.get_error_string().c_str());
    client.close();
    return 1;
}

} // namespace

// Exits with 2 for bad arguments, 1 for a failed step, a failed frame or a failed stop, and 0
// otherwise.
int main(int argc, char** argv) {
    options o;
    if (!parse(argc, argv, o)) {
        std::printf("usage: %s [--index N] [--frames N] [--period S] [--channels FLAGS]\n",
                    argv[0]);
        return 2;
    }
    std::printf("backend: %s\n", backend_name());
    const auto devices = QTX::usb::BusClient::EnumerateDevice();
    std::printf("controllers found: %zu\n", devices.size());
    for (const auto& [index, name] : devices) {
        std::printf("  index %llu\n", static_cast<unsigned long long>(index));
    }

    QTX::usb::BusClient client;
    if (!client.connect(o.index)) {
        return fail(client, "connect");
    }
    std::printf("connected, controller %s\n", client.get_uuid().c_str());
    QTX::usb::BusClient::node_list nodes;
    if (!client.enumerate(nodes)) {
        return fail(client, "enumerate");
    }

    // The same time step goes to the controller here and into the settings of each node below, so
    // the two agree.
    imu_controller_timestep_t timestep;
    imu_controller_timestep_init_h(&timestep, o.period);
    if (!client.set_controller_timestep(timestep)) {
        return fail(client, "set_controller_timestep");
    }
    std::map<std::uint64_t, imu_settings_t> settings;
    for (const auto& [id, name] : nodes) {
        // A failed exchange leaves the record untouched: start from the defaults.
        imu_eeprom_t eeprom;
        imu_eeprom_init(&eeprom);
        // A failed read does not end the run: the result only changes the printed word, and the
        // node still gets settings.
        const bool eeprom_ok = client.read_eeprom(id, eeprom);
        std::printf("  %s: hardware version %d, device flags 0x%x, EEPROM %s\n", name.c_str(),
                    eeprom.hardware_version, static_cast<unsigned>(eeprom.device_flags),
                    eeprom_ok ? "ok" : "checksum wrong");
        imu_settings_t s;
        imu_settings_init(&s);
        s.channel_flags = o.channels;
        imu_settings_copy_eeprom(&s, &eeprom);
        imu_settings_copy_timestep(&s, &timestep);
        settings[id] = s;
    }

    // The clock starts before start(), so the reported time includes starting the stream as well
    // as reading it.
    const auto began = std::chrono::steady_clock::now();
    if (!client.start(settings)) {
        return fail(client, "start");
    }
    std::printf("streaming, %zu bytes per frame\n", client.frame_size());
    QTX::usb::BusClient::frame_type frame;
    int good = 0;
    int bad = 0;
    // A failed read is counted and the loop goes on while the client is still reading. Once it is
    // not, the loop ends early, so good and bad together can be less than the frames asked for.
    for (int i = 0; i < o.frames; ++i) {
        if (client.read_frame(frame)) {
            ++good;
        } else {
            ++bad;
            std::printf("  frame %d: %s\n", i, client.get_error_string().c_str());
            if (!client.is_reading()) {
                break;
            }
        }
        // One frame object serves all reads, so flags added to its first node after the first read
        // are present when the second begins.
        if (i == 0 && !frame.empty()) {
            frame.begin()->second.flags |= 0x800000 | 0x2000000 | 0x4000000; // ec, atm, elev
        }
        // Prints the first node on each hundredth pass: i = 99 shows as frame 100, and 500 frames
        // give at most five lines.
        if (i % 100 == 99 && !frame.empty()) {
            const auto& v = frame.begin()->second.values;
            std::printf("  frame %d: Gq %.3f %.3f %.3f %.3f  A %.0f %.0f %.0f  %.2f hPa %.2f C\n",
                        i + 1, v[0], v[1], v[2], v[3], v[38], v[39], v[40], v[60], v[55]);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const bool stopped = client.stop();
    std::printf("%d frames decoded, %d failed, %.2f s, %llu dropped-node frames, overrun %s\n",
                good, bad, seconds, static_cast<unsigned long long>(client.num_bad_packet()),
                client.is_overrun() ? "yes" : "no");
    std::printf("stop %s\n", stopped ? "clean" : "FAILED");
    client.close();
    // Dropped-node frames and an overrun are printed but do not change the exit code.
    return bad == 0 && stopped ? 0 : 1;
}
