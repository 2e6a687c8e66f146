// A tracker that takes each node's global orientation as its local one and puts every node at
// one fixed positional constraint, frame by frame and over a whole take.
#include "shared_data/plugin/data_stream.hpp"
#include "shared_data/plugin/plugin_factory.hpp"
#include "shared_data/plugin/tracker_base.hpp"

#include <algorithm>

namespace {

using namespace QTX::veltra;

// Rewrites nodes in place by two routes that share the constraint below: update() works on one
// frame through fixed offsets into each node's values, and update_stream() on a whole take through
// pointer ranges. Both return true even when no node was changed, and nothing carries over between
// calls.
constexpr std::uint32_t kGq = 0x1;
constexpr std::uint32_t kLq = 0x4;
constexpr std::uint32_t kC = 0x80;
// cw, cx, cy, cz.
constexpr double kConstraint[4] = {1, 0.5, -0.25, 2};

class copier final : public plugin::implementation<tracker::base> {
public:
    int get_plugin_api_version() const override { return plugin::ApiVersion; }
    std::string get_plugin_name() const override { return "copier"; }
    std::string get_plugin_description() const override { return "Gq to Lq, constant c"; }
    bool supports_hierarchy(QTX::track::hierarchy&) override { return true; }
    bool initialize(QTX::track::hierarchy&, int) override { return true; }
    bool update(frame_map& frame, bool, const std::string&) override {
        for (auto& [key, node] : frame) {
            // A node without this bit is left alone entirely: it gets no constraint and its flags
            // stay as they were.
            if ((node.flags & kGq) == 0) {
                continue;
            }
            std::copy_n(node.values.begin(), 4, node.values.begin() + 8);
            std::copy_n(kConstraint, 4, node.values.begin() + 24);
            // Adds the bits of what was just written and keeps the others, so flags 0x1 become
            // 0x85.
            node.flags |= kLq | kC;
        }
        return true;
    }
    bool update_stream(QTX::track::offline::basic_data_stream<double>& stream) override {
        for (auto& [key, node] : stream.node_map) {
            if (node.Gq.first != nullptr && node.Lq.first != nullptr) {
                std::copy(node.Gq.first, node.Gq.second, node.Lq.first);
            }
            // Each step fills one group of four, so 12 doubles take three copies. The range length
            // must be a multiple of four, because the loop ends only on meeting the end exactly.
            // Unlike in update(), this does not depend on Gq.
            for (double* c = node.c.first; c != nullptr && c != node.c.second; c += 4) {
                std::copy_n(kConstraint, 4, c);
            }
        }
        return true;
    }
    void reset() override {}
    bool is_enabled() override { return true; }
    int get_priority() override { return 10; }
    std::unique_ptr<tracker::base> clone() override { return std::make_unique<copier>(); }
    void set_log_callback(log_callback callback) override { log_ = std::move(callback); }

private:
    log_callback log_;
};

std::unique_ptr<plugin::base> make() {
    return std::make_unique<copier>();
}

} // namespace

VELTRA_PLUGIN_FACTORY(make)
