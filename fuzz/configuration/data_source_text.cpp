// A node's source text as a configuration file or a peer gives it ("file://take.vTake:loop=1").
// A text that reads and is written again must read back to the same source: kind, address and
// options (which the text keeps as flags).

#include "common/input_reader.hpp"
#include "configuration/data_source.hpp"

#include <cstdlib>
#include <map>

namespace {

std::map<std::string, bool> flags(const QTX::veltra::data_source& source) {
    std::map<std::string, bool> out;
    for (const auto& [name, value] : source.get_option()) {
        out.emplace(name, value != 0);
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QTX::veltra::data_source source;
    std::string text;
    if (!source.from_string(fuzz::as_text(data, size)) || !source.to_string(text)) {
        return 0;
    }
    QTX::veltra::data_source again;
    if (!again.from_string(text) || again.get_type() != source.get_type() ||
        again.get_type_name() != source.get_type_name() || again.get_uri() != source.get_uri() ||
        flags(again) != flags(source)) {
        std::abort();
    }
    return 0;
}
