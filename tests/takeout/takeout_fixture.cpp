/*
 * Implements the helpers the export plug-in tests are built from. Plug-ins are loaded by file name
 * and asked for an object through their factory alias, while memory_reader, add_node and
 * make_sample supply export input without a recorded take. A memory_reader needs make_data_map
 * before read_frame, since reading only fills keys that the map already holds.
 */
#include "takeout/takeout_fixture.hpp"

#include <algorithm>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

namespace takeout_test {

namespace fs = std::filesystem;

fs::path plugin_file(const std::string& name) {
    return fs::path(VELTRA_PLUGIN_OUTPUT_DIR) / (name + ".so");
}

plugin_library::plugin_library(const std::string& name) : library_(plugin_file(name)) {}

std::unique_ptr<QTX::veltra::exporter::base> plugin_library::make_exporter() const {
    using factory = std::unique_ptr<QTX::veltra::plugin::base>();
    auto object = library_.get_alias<factory>(QTX::veltra::plugin::FactoryAlias)();
    auto* typed = dynamic_cast<QTX::veltra::exporter::base*>(object.get());
    if (typed == nullptr) {
        return nullptr;
    }
    // Ownership moves only after the cast has succeeded; on the null path above, object still owns
    // and deletes what the factory made.
    object.release();
    return std::unique_ptr<QTX::veltra::exporter::base>(typed);
}

bool memory_reader::read_frame(unsigned long index, frame_map& frame) {
    // After frame 1, next_ is 2: index 2 or 0 is accepted, 3 is refused.
    if (index != next_ && index != 0) {
        return false;
    }
    if (index >= readable || index >= frames_.size()) {
        return false;
    }
    for (const auto& [key, s] : frames_[index]) {
        const auto found = frame.find(key);
        if (found == frame.end()) {
            // Samples before the absent key are already copied, but next_ is unchanged, so the
            // same index can be tried again.
            return false;
        }
        found->second = s;
    }
    next_ = index + 1;
    return true;
}

bool memory_reader::make_data_map(frame_map& frame) {
    frame.clear();
    if (map_fails || frames_.empty()) {
        return false;
    }
    for (const auto& [key, s] : frames_.front()) {
        sample fresh;
        fresh.key = key;
        fresh.flags = s.flags;
        frame.emplace(key, fresh);
    }
    next_ = 0;
    return true;
}

std::shared_ptr<exporter_data::node> add_node(exporter_data& data, std::uint64_t key,
                                              const std::string& id) {
    auto node = std::make_shared<exporter_data::node>();
    node->key = key;
    node->id = id;
    node->name = id;
    node->time_step = data.time_step;
    // A repeated key replaces the map entry but still adds to the order and the tree, so keys must
    // be unique for the three to agree.
    data.node_map[key] = node;
    data.node_order.push_back(node);
    const auto vertex = boost::add_vertex(data.node_tree);
    data.node_tree[vertex] = node;
    return node;
}

sample make_sample(std::uint64_t key, std::uint32_t flags,
                   std::initializer_list<std::pair<std::size_t, double>> values) {
    sample s;
    s.key = key;
    s.active = true;
    s.flags = flags;
    for (const auto& [index, value] : values) {
        s.values[index] = value;
    }
    return s;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

scratch_folder::scratch_folder() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(test->test_suite_name()) + "-" + test->name();
    // Parameterized tests have slashes in their names, which would otherwise make nested folders.
    std::replace(name.begin(), name.end(), '/', '_');
    path_ =
        fs::temp_directory_path() / ("veltra-takeout-" + std::to_string(::getpid()) + "-" + name);
    fs::remove_all(path_);
    fs::create_directories(path_);
}

scratch_folder::~scratch_folder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(path_, ignored);
}

} // namespace takeout_test
