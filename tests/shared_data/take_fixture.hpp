#pragma once

// A hub with configured nodes, a data folder for takes and a stand-in source that keeps
// delivering complete frames on a thread of its own.

#include "hub_fixture.hpp"

#include <atomic>
#include <boost/asio/post.hpp>
#include <future>
#include <thread>
#include <vector>

namespace hub_test {

using QTX::veltra::configuration;
using QTX::veltra::configuration_node;
using QTX::veltra::configuration_node_value;

struct configured_node {
    const char* id;
    bool active = true;
    double time_step = 0.01;
    // Registered as a channel (a node without a channel is not recorded).
    bool registered = true;
};

// Delivers one frame of every given key (global orientation and accelerometer) every 2 ms.
class frame_source {
public:
    frame_source(std::shared_ptr<shared_data> hub, std::vector<std::uint64_t> keys,
                 std::uint32_t flags = kGq | 0x100)
        : hub_(std::move(hub)), keys_(std::move(keys)), flags_(flags), thread_([this] { run(); }) {}
    ~frame_source() {
        stop_ = true;
        thread_.join();
    }
    frame_source(const frame_source&) = delete;
    frame_source& operator=(const frame_source&) = delete;

private:
    void run() {
        frame_map frame;
        for (std::uint64_t i = 0; !stop_; ++i) {
            frame.clear();
            for (const auto key : keys_) {
                auto node = make_node(key, flags_);
                node.values[28] = 0.001 * static_cast<double>(i);
                node.values[29] = static_cast<double>(key);
                frame[key] = node;
            }
            hub_->set_all(1, 0, frame);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    std::shared_ptr<shared_data> hub_;
    std::vector<std::uint64_t> keys_;
    std::uint32_t flags_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Waits (bounded) until the jobs posted so far, such as a stopped take's clean-up, have run.
inline bool drain_jobs(shared_data& hub) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    boost::asio::post(QTX::veltra::shared_data_access::jobs(hub), [done] { done->set_value(); });
    return finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// Holds the job thread until destroyed, so a stopped take's clean-up waits while a test reads
// the take as it was saved.
class job_gate {
public:
    explicit job_gate(shared_data& hub) {
        auto opened = gate_.get_future().share();
        boost::asio::post(QTX::veltra::shared_data_access::jobs(hub),
                          [opened] { opened.wait_for(std::chrono::seconds(60)); });
    }
    ~job_gate() { gate_.set_value(); }
    job_gate(const job_gate&) = delete;
    job_gate& operator=(const job_gate&) = delete;

private:
    std::promise<void> gate_;
};

class take_session {
public:
    explicit take_session(std::initializer_list<configured_node> nodes = {{"Hips", true, 0.01},
                                                                          {"Head", true, 0.02},
                                                                          {"Hand", true, 0.01}})
        : config(std::make_shared<configuration>()), hub(std::make_shared<shared_data>(config)) {
        hub->set_take_path(data.path());
        for (const auto& n : nodes) {
            configuration_node node(n.id, std::string(n.id) + " name", "file://none");
            node.active = n.active;
            node.time_step = n.time_step;
            node.uuid = "0b5e7c3a-9a54-4b8e-8f61-0d3c2b1a9e7" + std::to_string(keys.size());
            configuration_node_value slot;
            config->insert(n.id, slot, "");
            slot.set(node);
            if (n.registered) {
                keys.push_back(hub->register_channel(n.id, n.active));
            }
        }
    }

    temp_folder data;
    std::shared_ptr<configuration> config;
    std::shared_ptr<shared_data> hub;
    std::vector<std::uint64_t> keys;
};

} // namespace hub_test
