#pragma once

#include "foundation/ptree_parse.hpp"

#include <cstddef>
#include <string>

namespace QTX::veltra {

// The deepest a configuration tree may be, the root counted as 1, however it is built: nested
// items, parent ids, parent fields or commands. It is what the legacy XML form can nest, so what
// is written can always be read back.
inline constexpr std::size_t max_tree_depth = max_ptree_nesting;

// How deep a JSON configuration text may nest: below the top object each level of the tree is an
// item object inside its parent's "items" array, and the deepest item's lists nest once more. The
// two levels beyond let a text one level too deep be read as far as the item that lies too deep,
// so its refusal names it. The parser recurses per level; this is well within a thread's stack.
inline constexpr std::size_t max_json_nesting = 2 * max_tree_depth + 2;

// The error line of a tree refused for its depth, naming the node that would lie too deep.
void log_too_deep(const std::string& id);

// Parses a configuration text, XML when it is declared so and else JSON, that nests no deeper
// than nesting_limit; a deeper one is refused unread with an error line that says so. False for
// any text that gives no tree.
bool parse_within_depth(const std::string& text, boost::property_tree::ptree& out,
                        std::size_t nesting_limit);

} // namespace QTX::veltra
