#include "bvh/bvh_walk.hpp"

#include "bvh/bvh_exporter.hpp"

namespace QTX::veltra::exporter {

namespace {

// A vertex without a node (never made by the export engine) still gets a well-formed block.
const bvh_from_tree::node_ptr& node_of(unsigned long vertex, const bvh_from_tree::graph& g) {
    static const auto empty = [] {
        auto node = std::make_shared<exporter_data::node>();
        node->key = ~std::uint64_t{0};
        return node;
    }();
    const auto& node = g[vertex];
    return node ? node : empty;
}

} // namespace

void bvh_from_tree::indent() {
    out_.append(static_cast<std::size_t>(2 * depth_), ' ');
}

void bvh_from_tree::preorder(unsigned long vertex, const graph& g) {
    const node_ptr& node = node_of(vertex, g);
    bool end_site = false;
    if (!state_.open_joints.empty() && boost::out_degree(vertex, g) == 0) {
        const unsigned long parent = state_.open_joints.back();
        if (!state_.end_sites.emplace(parent, vertex).second) {
            return;
        }
        end_site = true;
        indent();
        out_.append("End Site").append(Endline);
    } else {
        joints_.push_back(node);
        indent();
        out_.append(depth_ == 0 ? "ROOT " : "JOINT ").append(node->id).append(Endline);
    }
    indent();
    out_.append("{").append(Endline);
    state_.open_joints.push_back(vertex);
    ++depth_;

    // Readers refuse a block without an OFFSET, so an offset that is not three values reads as
    // none. A root below the tree's own root that carries positions moves by its position
    // channels alone.
    const auto& offset = node->translate;
    const bool zero = offset.size() != 3 || (depth_ == 1 && vertex != 0 && node->root);
    indent();
    out_.append("OFFSET");
    for (std::size_t k = 0; k < 3; ++k) {
        out_ += ' ';
        numbers_.append(out_, zero ? 0.0 : offset[k]);
    }
    out_.append(Endline);
    if (end_site) {
        return;
    }

    indent();
    out_.append("CHANNELS ").append(node->root ? "6" : "3");
    if (node->root) {
        for (const char* axis : AxisName) {
            out_.append(" ").append(axis).append("position");
        }
    }
    for (const std::uint64_t axis : axes_) {
        out_.append(" ").append(AxisName[axis]).append("rotation");
    }
    out_.append(Endline);
}

void bvh_from_tree::postorder(unsigned long vertex, const graph&) {
    if (state_.open_joints.empty() || state_.open_joints.back() != vertex) {
        return;
    }
    state_.open_joints.pop_back();
    --depth_;
    indent();
    out_.append("}").append(Endline);
}

} // namespace QTX::veltra::exporter
