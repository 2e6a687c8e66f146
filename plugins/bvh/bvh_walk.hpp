#pragma once

// The walk that writes the HIERARCHY body: a block per joint, an End Site for the first leaf
// below a joint, channels in the order of the rotation axes.

#include "common/number_text.hpp"
#include "takes/export/exporter_data.hpp"

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace QTX::veltra::exporter {

class bvh_from_tree {
public:
    using graph = exporter_data::node_graph;
    using node_ptr = std::shared_ptr<exporter_data::node>;

    struct state {
        // The vertices whose block is open, innermost last.
        std::deque<unsigned long> open_joints;
        // Per parent vertex the one leaf written as its End Site.
        std::unordered_map<unsigned long, unsigned long> end_sites;
    };

    bvh_from_tree(state& s, std::vector<node_ptr>& joints, const number_text& numbers,
                  std::string& out, const std::array<std::uint64_t, 3>& rotation_axes)
        : state_(s), joints_(joints), numbers_(numbers), out_(out), axes_(rotation_axes) {}

    void preorder(unsigned long vertex, const graph& g);
    void postorder(unsigned long vertex, const graph& g);

private:
    void indent();

    state& state_;
    int depth_ = 0;
    std::vector<node_ptr>& joints_;
    const number_text& numbers_;
    std::string& out_;
    const std::array<std::uint64_t, 3>& axes_;
};

} // namespace QTX::veltra::exporter
