#pragma once

#include <algorithm>
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <string>

namespace QTX::veltra::bus_protocol {

// Walks a property tree depth first, telling the visitor when it enters and leaves each child
// below the given node. The walk recurses once per level: callers bound the nesting first.
template <typename Visitor> class ptree_traversal {
public:
    explicit ptree_traversal(Visitor& visitor) : visitor_(visitor) {}

    void operator()(const boost::property_tree::ptree& node) {
        for (const auto& [key, child] : node) {
            if (visitor_.enter(key)) {
                (*this)(child);
                visitor_.leave();
            }
        }
    }

private:
    Visitor& visitor_;
};

// The greatest element depth of an XML tree; attribute sets and what lies below them are not
// elements and are not counted.
class ptree_depth_visitor {
public:
    bool enter(const std::string& key) {
        if (key == "<xmlattr>") {
            return false;
        }
        greatest_ = std::max(greatest_, ++current_);
        return true;
    }
    void leave() { --current_; }

    std::uint64_t greatest() const { return greatest_; }

private:
    std::uint64_t current_ = 0;
    std::uint64_t greatest_ = 0;
};

} // namespace QTX::veltra::bus_protocol
