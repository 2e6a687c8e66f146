// Configuration texts as a file or a peer hands them over: the reader picks the JSON or the
// legacy XML form by the text's start. A text that reads must write again, and what it writes
// must read back with every node and its texts and switches as they were, and save to the same
// text, or a saved configuration would change (or be lost) at the next start. Numbers are saved
// with six decimals, so the first save may round what a text gave with more (or what the reader
// derived, such as a quaternion from angles), and a value rounded to "-0" reads back as 0; from
// the second save on a save is a fixed point.

#include "common/input_reader.hpp"
#include "configuration/configuration.hpp"

#include <cstdlib>

namespace {

using QTX::veltra::configuration_node;

bool same_texts_and_switches(const configuration_node& a, const configuration_node& b) {
    return a.key == b.key && a.id == b.id && a.name == b.name && a.source == b.source &&
           a.parent == b.parent && a.parent_id == b.parent_id && a.uuid == b.uuid &&
           a.active == b.active && a.bus == b.bus && a.flags == b.flags;
}

bool same_nodes(const QTX::veltra::configuration& a, const QTX::veltra::configuration& b) {
    const auto list_a = a.get_list();
    const auto list_b = b.get_list();
    if (list_a.size() != list_b.size() ||
        !same_texts_and_switches(a.get_default_node(), b.get_default_node())) {
        return false;
    }
    for (const auto& [id, slot] : list_a) {
        const auto other = list_b.find(id);
        if (other == list_b.end() || !same_texts_and_switches(slot.get(), other->second.get())) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text = fuzz::as_text(data, size);
    QTX::veltra::configuration read;
    if (!read.read_string(text)) {
        return 0;
    }
    std::string written;
    if (!read.write_string(written, false, true)) {
        // Refused on purpose (two nodes with one id): the writer keeps an earlier save whole.
        return 0;
    }
    QTX::veltra::configuration again;
    std::string rewritten;
    if (!again.read_string(written) || !same_nodes(read, again) ||
        !again.write_string(rewritten, false, true)) {
        std::abort();
    }
    QTX::veltra::configuration third;
    std::string third_text;
    if (!third.read_string(rewritten) || !same_nodes(read, third) ||
        !third.write_string(third_text, false, true) || third_text != rewritten) {
        std::abort();
    }
    return 0;
}
