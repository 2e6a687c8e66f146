// Take information documents (JSON or legacy XML) as they lie in a take folder that may have
// come from anywhere. A document that loads is saved into its folder as the take manager saves
// it; that file must load again and save to the same bytes, or the take would be lost at its
// next save.

#include "common/input_reader.hpp"
#include "common/scratch_folder.hpp"
#include "takes/info/take_info.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios_base::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QTX::veltra::take::info record;
    if (!record.load_string(fuzz::as_text(data, size))) {
        return 0;
    }
    // As loading from a file does: the record names the folder and the file it came from.
    const std::filesystem::path folder = fuzz::scratch_folder() / "take";
    std::filesystem::create_directories(folder);
    record.working = folder;
    record.info_path = "take.vTake";
    if (!record.save()) {
        // Refused on purpose (no channels): nothing is written.
        return 0;
    }
    const std::string saved = file_bytes(folder / "take.vTake");
    QTX::veltra::take::info again;
    if (!again.load(folder / "take.vTake") || !again.save() ||
        file_bytes(folder / "take.vTake") != saved) {
        std::abort();
    }
    return 0;
}
