// The first export step: the skeleton's root, the rotation channel order and the HIERARCHY body.
#include "bvh/bvh_exporter.hpp"
#include "bvh/bvh_walk.hpp"
#include "foundation/traverse_depth_first.hpp"
#include "takes/export/export_options.hpp"

#include <cctype>
#include <locale>

namespace QTX::veltra::exporter {

namespace {

using graph = exporter_data::node_graph;

// The skeleton's root sits two levels below the tree's root (group, bus, then the body), its name
// beginning with "Hips" in any case.
struct find_skeleton_root {
    std::vector<unsigned long> roots;
    int depth = 0;

    void preorder(unsigned long vertex, const graph& g) {
        ++depth;
        const auto& node = g[vertex];
        if (depth == 3 && node && starts_with_hips(node->name)) {
            roots.push_back(vertex);
        }
    }
    void postorder(unsigned long, const graph&) { --depth; }

    static bool starts_with_hips(const std::string& name) {
        static constexpr char kPrefix[] = "HIPS";
        if (name.size() < sizeof(kPrefix) - 1) {
            return false;
        }
        const std::locale locale;
        for (std::size_t i = 0; i + 1 < sizeof(kPrefix); ++i) {
            if (std::toupper(name[i], locale) != kPrefix[i]) {
                return false;
            }
        }
        return true;
    }
};

// The channel axes of each rotation order: its letters read backwards.
constexpr std::array<std::array<std::uint64_t, 3>, 6> kRotationAxes{
    {{2, 1, 0}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {0, 1, 2}}};

} // namespace

bool bvh::copy_take_to_state(const exporter_data& data,
                             std::unique_ptr<take::reader_base>& reader) {
    if (!reader) {
        return false;
    }
    const number_text numbers(option_precision(data.options));
    const graph& tree = data.node_tree;
    const auto vertices = boost::num_vertices(tree);

    unsigned long root = 0;
    if (vertices > 0) {
        find_skeleton_root search;
        utility::traverse_depth_first(0UL, tree, search);
        if (search.roots.size() == 1) {
            root = search.roots.front();
        }
    }

    const int order = data.euler.order;
    if (order < 0 || order >= static_cast<int>(kRotationAxes.size())) {
        return false;
    }
    rotation_axes = kRotationAxes[static_cast<std::size_t>(order)];

    hierarchy.clear();
    if (root >= vertices) {
        return false;
    }
    bvh_from_tree::state state;
    std::string text;
    bvh_from_tree walk(state, joints, numbers, text, rotation_axes);
    utility::traverse_depth_first(root, tree, walk);
    hierarchy = std::move(text);
    return true;
}

} // namespace QTX::veltra::exporter
