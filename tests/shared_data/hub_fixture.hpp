#pragma once

// Shared pieces of the hub tests: a fresh hub, node samples, bounded waits and a way to reach the
// members that only later operations fill.

#include "configuration/configuration_log_capture.hpp"
#include "shared_data/shared_data.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

namespace QTX::veltra {

struct shared_data_access {
    static database& db(shared_data& hub) { return hub.db; }
    static configuration_node default_node(shared_data& hub) { return hub.default_node.get(); }
    static boost::asio::thread_pool& jobs(shared_data& hub) { return hub.jobs; }
    static std::vector<tracker::base*> trackers(shared_data& hub) {
        std::lock_guard lock(hub.frame_data.mutex);
        std::vector<tracker::base*> out;
        for (const auto& t : hub.trackers) {
            out.push_back(t.get());
        }
        return out;
    }
    static bool has_auto_export(shared_data& hub) {
        std::lock_guard lock(hub.take_mutex);
        return hub.auto_export != nullptr;
    }
    static void set_default_node(shared_data& hub, const configuration_node& node) {
        hub.default_node.set(node);
    }
    static bool execute_sql(shared_data& hub, const std::string& sql, std::string& out) {
        return hub.execute_sql(sql, out);
    }
    // The host table keyed by the address as a 32-bit number.
    static std::unordered_map<std::uint32_t, zeroconf::ip::service_info> hosts(shared_data& hub) {
        std::unordered_map<std::uint32_t, zeroconf::ip::service_info> out;
        for (const auto& [address, info] : hub.get_hostname_map()) {
            out.emplace(address.to_uint(), info);
        }
        return out;
    }
    // Wakes every caller waiting for a frame without publishing one, as a spurious wake-up would.
    static void wake_waiters(shared_data& hub) { hub.frame_data.ready.notify_all(); }
    static void set_euler_order(shared_data& hub, int order) {
        std::lock_guard lock(hub.frame_data.mutex);
        hub.euler_order = order;
    }
    // Opens a take below the root with a writer, as recording does; true when it is writable.
    static bool open_take(shared_data& hub, const std::filesystem::path& root) {
        auto m = std::make_unique<take::manager>();
        m->info().initialize(root);
        m->info().channel_mask = 0x0FFFFFFF;
        m->writer() = take::manager::make_writer(m->info());
        m->writer()->open();
        std::lock_guard lock(hub.take_mutex);
        hub.take_slot = std::move(m);
        return hub.take_slot->is_writable();
    }
    // Closes the open take; the number of frames it recorded.
    static std::uint64_t close_take(shared_data& hub) {
        std::lock_guard lock(hub.take_mutex);
        if (!hub.take_slot) {
            return 0;
        }
        hub.take_slot->close();
        return hub.take_slot->info().num_frame;
    }
    // A flat skeleton: the root and one segment per key below it, local orientations as they
    // arrive.
    static void set_skeleton(shared_data& hub, std::initializer_list<std::uint64_t> keys) {
        QTX::track::hierarchy h(QTX::track::LocalDirect);
        auto& g = h.dag();
        const auto root = boost::add_vertex(QTX::track::transformation_node{}, g);
        h.list()[0] = root;
        for (const auto key : keys) {
            QTX::track::transformation_node n;
            n.key = key;
            const auto v = boost::add_vertex(n, g);
            boost::add_edge(root, v, g);
            h.list()[key] = v;
        }
        h.initialize();
        std::lock_guard lock(hub.frame_data.mutex);
        hub.hierarchy = std::move(h);
    }
};

} // namespace QTX::veltra

namespace hub_test {

using QTX::veltra::shared_data;
using frame_map = shared_data::frame_map;
using node_t = QTX::track::basic_data_node<double>;
using config_test::has_text;
using config_test::log_capture;

inline constexpr std::uint32_t kGq = 0x1;
inline constexpr std::uint32_t kLq = 0x4;
inline constexpr std::uint32_t kEuler = 0x8;

inline std::shared_ptr<shared_data> make_hub() {
    return std::make_shared<shared_data>(std::make_shared<QTX::veltra::configuration>());
}

// A node that reports its global orientation (w, x, y, z) unless flags say otherwise.
inline node_t make_node(std::uint64_t key, std::uint32_t flags = kGq, bool active = true) {
    node_t n;
    n.key = key;
    n.active = active;
    n.flags = flags;
    return n;
}

inline frame_map frame_of(std::initializer_list<node_t> nodes) {
    frame_map f;
    for (const auto& n : nodes) {
        f[n.key] = n;
    }
    return f;
}

// A fresh folder under `parent` (the system's temporary folder unless said), removed with
// everything in it.
class temp_folder {
public:
    explicit temp_folder(
        const std::filesystem::path& parent = std::filesystem::temp_directory_path()) {
        std::string pattern = (parent / "veltra-hub-XXXXXX").string();
        if (::mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~temp_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Polls until the condition holds or the bound passes; the condition's last answer.
template <typename F>
bool wait_for(F&& condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace hub_test
