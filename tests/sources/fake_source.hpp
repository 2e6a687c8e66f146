/*
 * The source answers from the record's fields and writes into the same record what it was asked,
 * so counts and arguments stay readable after the source is gone. Calls that record, block or copy
 * take the record's mutex. The plain answers, such as the name and the masks, are read without it,
 * so they have to be set before the source runs on another thread. A held connect sleeps on the
 * record's condition variable until release_connect or its bound ends the wait.
 */
#pragma once

// A data source for the reader and connector tests, scripted by a shared record that the test
// keeps after the reader took the source: what it answers and what it was asked.

#include "shared_data/plugin/source_base.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace source_test {

struct fake_script {
    // Answers.
    std::string name = "file";
    // Answered only after a held connect has ended, whether it was released or ran out of time.
    bool connects = true;
    bool realtime = false;
    bool bus = false;
    bool accel = false;
    std::uint64_t hardware_version = 0;
    double gselect = 0;
    double time_step = 0;
    int default_mask = 0x700;
    // The mask answered for a request: the request ANDed with this, or default_mask when that
    // leaves nothing.
    int allowed_mask = 0x700;
    bool starts = true;
    bool stops = true;
    // Frames read before read_frame fails; negative: never.
    int frames_before_failure = -1;
    std::string error;
    // While this is empty, get_channel_list answers false.
    std::vector<std::string> channels;
    // Samples per frame; their keys are 1, 2, ...
    std::size_t samples = 1;
    std::uint32_t sample_flags = 0x700;
    std::chrono::microseconds frame_interval{1000};

    // Connect blocks until released (or until its bound passes).
    bool hold_connect = false;
    std::chrono::milliseconds connect_bound{5000};

    // What happened.
    std::mutex mutex;
    std::condition_variable changed;
    bool connect_released = false;
    std::string uri;
    std::unordered_map<std::string, int> options;
    std::vector<imu_settings_t> started_with;
    int starts_asked = 0;
    int stops_asked = 0;
    int closes = 0;
    int frames = 0;
    bool destroyed = false;

    // The flag is set under the mutex, so a connect that is just checking it cannot miss the
    // notification. It stays set, so a release that comes before the connect lets that connect
    // through without waiting.
    void release_connect() {
        std::lock_guard lock(mutex);
        connect_released = true;
        changed.notify_all();
    }
    // Returns a copy made under the mutex, so the caller never reads a field while the source is
    // writing it. The mutex is not recursive, so it must not be held already.
    template <typename T> T get(T fake_script::*member) {
        std::lock_guard lock(mutex);
        return this->*member;
    }
};

class fake_source : public QTX::veltra::plugin::implementation<QTX::veltra::source::base> {
public:
    using configuration_node = QTX::veltra::configuration_node;
    template <typename T> using vector = std::vector<T>;

    explicit fake_source(std::shared_ptr<fake_script> script) : s_(std::move(script)) {}
    // Counts as one more close, even if the source was closed before. The lock is taken after
    // close_source has returned, because that method locks the same mutex.
    ~fake_source() override {
        close_source();
        std::lock_guard lock(s_->mutex);
        s_->destroyed = true;
    }

    int get_plugin_api_version() const override { return 400200; }
    std::string get_plugin_name() const override { return s_->name; }
    bool is_realtime_source() const override { return s_->realtime; }
    bool is_accelerometer_source() const override { return s_->accel; }
    bool is_bus_source() const override { return s_->bus; }
    std::uint64_t get_hardware_version() const override { return s_->hardware_version; }
    double compute_gselect(double) override { return s_->gselect; }
    double compute_time_step(double) override { return s_->time_step; }
    int compute_channel_mask(int requested) override {
        // With 0x700 allowed, a request of 0x713 gives 0x700. A request of 0x1000 shares no bit
        // with it and gets default_mask.
        const int mask = requested & s_->allowed_mask;
        return mask != 0 ? mask : s_->default_mask;
    }
    bool connect_to_source(const std::string& uri,
                           const std::unordered_map<std::string, int>& options) override {
        std::unique_lock lock(s_->mutex);
        s_->uri = uri;
        s_->options = options;
        if (s_->hold_connect) {
            // The wait gives the mutex up while it sleeps, which is what lets release_connect take
            // it. Its result is ignored: after a timeout the method still answers with connects.
            s_->changed.wait_for(lock, s_->connect_bound, [this] { return s_->connect_released; });
        }
        return s_->connects;
    }
    bool start_read_from_source(const vector<imu_settings_t>& settings) override {
        std::lock_guard lock(s_->mutex);
        // Settings and count are recorded even when the start is scripted to fail.
        s_->started_with = settings;
        ++s_->starts_asked;
        return s_->starts;
    }
    bool read_frame(vector<QTX::track::basic_data_node<double>>& nodes) override {
        // Sleeps before taking the mutex, so a test reading the record does not wait for the frame
        // interval.
        std::this_thread::sleep_for(s_->frame_interval);
        std::lock_guard lock(s_->mutex);
        // With 3, the calls that find frames at 0, 1 and 2 succeed and the fourth fails; with 0
        // the first fails. A restart does not reset the count.
        if (s_->frames_before_failure >= 0 && s_->frames >= s_->frames_before_failure) {
            return false;
        }
        ++s_->frames;
        nodes.resize(s_->samples);
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            nodes[i] = QTX::track::basic_data_node<double>{};
            // Keys follow the order of the samples from 1 up, so the second sample has key 2.
            nodes[i].key = i + 1;
            nodes[i].active = true;
            nodes[i].flags = s_->sample_flags;
            nodes[i].values[29] = 1; // gravity along y in "a"
            nodes[i].values[32] = 1; // a field along y in "m"
        }
        return true;
    }
    bool stop_read_from_source() override {
        std::lock_guard lock(s_->mutex);
        ++s_->stops_asked;
        return s_->stops;
    }
    bool close_source() override {
        std::lock_guard lock(s_->mutex);
        ++s_->closes;
        return true;
    }
    bool update_settings(const imu_settings_t&) override { return false; }
    bool flush_stream() override { return false; }
    bool read_eeprom(vector<configuration_node>&, vector<imu_eeprom_t>&) override { return false; }
    bool write_eeprom(vector<configuration_node>&, vector<imu_eeprom_t>&) override { return false; }
    bool get_channel_list(vector<std::string>& names) const override {
        std::lock_guard lock(s_->mutex);
        names = s_->channels;
        return !names.empty();
    }
    bool enumerate(vector<configuration_node>& nodes) override {
        nodes.clear();
        return false;
    }
    bool get_tree_doc(configuration_node&, std::string&) override { return false; }
    std::string error_string() const override {
        std::lock_guard lock(s_->mutex);
        return s_->error;
    }

private:
    std::shared_ptr<fake_script> s_;
};

} // namespace source_test
