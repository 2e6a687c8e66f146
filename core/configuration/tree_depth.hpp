#pragma once

#include "foundation/ptree_parse.hpp"

#include <cstddef>
#include <string>

namespace QTX::veltra {

// The deepest a configuration tree may be, the root counted as 1, however it is built: nested
// items, parent ids, parent fields or commands. It is what the legacy XML form can nest, so what
// is written can always be read back.
inline constexpr std::size_t max_tree_depth = max_ptree_nesting;

// The error line of a tree refused for its depth, naming the node that would lie too deep.
void log_too_deep(const std::string& id);

} // namespace QTX::veltra
