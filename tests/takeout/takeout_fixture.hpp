#pragma once

// What the export plug-in tests share: a plug-in library loaded from the build's plug-in folder
// the way the core loads it, a take reader over frames held in memory, and the export input.

#ifndef BOOST_DLL_USE_STD_FS
#define BOOST_DLL_USE_STD_FS
#endif
#include "shared_data/plugin/exporter_base.hpp"
#include "takes/export/exporter_data.hpp"
#include "takes/stream/take_reader_base.hpp"

#include <boost/dll/shared_library.hpp>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace takeout_test {

using QTX::veltra::exporter_data;
using QTX::veltra::take::frame_map;
using sample = QTX::track::basic_data_node<double>;

// The plug-in file of that name in the build's plug-in folder.
std::filesystem::path plugin_file(const std::string& name);

// A plug-in library and the objects its factory makes; the library stays loaded while the
// fixture lives, and every object must be gone before it.
class plugin_library {
public:
    explicit plugin_library(const std::string& name);
    // A new object of the library's plug-in, as an exporter (null when it is none).
    std::unique_ptr<QTX::veltra::exporter::base> make_exporter() const;

private:
    boost::dll::shared_library library_;
};

// Frames held in memory and read in order like a take's stream: frame 0 restarts, any other
// index must be the next. `readable` frames can be read; the rest fail.
class memory_reader final : public QTX::veltra::take::reader_base {
public:
    explicit memory_reader(std::vector<frame_map> frames) : frames_(std::move(frames)) {
        samples_ = frames_.size();
        readable = frames_.size();
    }

    bool is_open() const override { return true; }
    std::uint64_t& num_sample() override { return samples_; }
    double& start_time() override { return start_; }
    double& end_time() override { return end_; }
    double& time_step() override { return step_; }
    bool read_frame(unsigned long index, frame_map& frame) override;
    bool close() override { return true; }
    bool make_data_map(frame_map& frame) override;
    bool set_rotation_order(QTX::math::euler<double>::RotationOrder) override { return true; }

    std::uint64_t readable = 0;
    bool map_fails = false;

private:
    std::vector<frame_map> frames_;
    std::uint64_t samples_ = 0;
    std::uint64_t next_ = 0;
    double start_ = 0;
    double end_ = 0;
    double step_ = 0.01;
};

// A node of the export input, also entered in its node tree.
std::shared_ptr<exporter_data::node> add_node(exporter_data& data, std::uint64_t key,
                                              const std::string& id);

// A sample with the channel bits and values given (other values as a fresh sample holds them).
sample make_sample(std::uint64_t key, std::uint32_t flags,
                   std::initializer_list<std::pair<std::size_t, double>> values);

std::string read_file(const std::filesystem::path& path);

// A folder of its own for one test, removed afterwards.
class scratch_folder {
public:
    scratch_folder();
    ~scratch_folder();
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace takeout_test
