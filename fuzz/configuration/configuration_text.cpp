// Configuration texts as a file or a peer hands them over: the reader picks the JSON or the
// legacy XML form by the text's start. A text that reads must write again, and what it writes
// must read back to the same tree, or a saved configuration would be lost at the next start.

#include "common/input_reader.hpp"
#include "configuration/configuration.hpp"

#include <cstdlib>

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
    if (!again.read_string(written) || again != read) {
        std::abort();
    }
    return 0;
}
