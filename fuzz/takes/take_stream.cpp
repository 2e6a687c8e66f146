// A take's stream file as a copied or damaged take folder holds it. The first input byte says
// whether the rest lies in the file as it is or gzip-compressed as a recording writes it (the
// reader tells the two apart by their first bytes), and which derived channels playback asks
// for. The record is rebuilt from the stream's own header and node records against a small
// configuration, then every frame is played back.

#include "common/input_reader.hpp"
#include "common/scratch_folder.hpp"
#include "configuration/configuration.hpp"
#include "foundation/zlib_ofstream.hpp"
#include "takes/info/take_info.hpp"
#include "takes/stream/take_reader.hpp"

#include <cstdlib>
#include <fstream>

namespace {

constexpr std::uint8_t compress_bit = 0x1;
// The derived channels a player may ask for: Euler angles, translation.
constexpr unsigned int euler_bit = 0x8;
constexpr unsigned int translate_bit = 0x40;
// A bound far past the frames any input of the run's length holds.
constexpr unsigned long max_frames = 1ul << 20;

std::shared_ptr<QTX::veltra::configuration> configured_nodes() {
    static const auto nodes = [] {
        auto c = std::make_shared<QTX::veltra::configuration>();
        if (!c->read_string(R"({"type": "node", "items": [
              {"type": "node", "id": "A", "name": "Alpha", "key": 1},
              {"type": "node", "id": "B", "name": "Beta", "key": 2, "items": [
                {"type": "node", "id": "C", "name": "Gamma"}]}]})")) {
            std::abort();
        }
        return c;
    }();
    return nodes;
}

void write_stream(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                  bool compressed) {
    const auto* text = reinterpret_cast<const char*>(bytes.data());
    const auto length = static_cast<std::int64_t>(bytes.size());
    if (compressed) {
        QTX::compress::zlib_ofstream out(path.string(), std::ios_base::out | std::ios_base::binary |
                                                            std::ios_base::trunc);
        if ((length > 0 && !out.write(text, length)) || !out.close()) {
            std::abort();
        }
        return;
    }
    std::ofstream out(path, std::ios_base::binary | std::ios_base::trunc);
    out.write(text, length);
    if (!out.flush()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input_reader input(data, size);
    const std::uint8_t options = input.byte();
    const std::filesystem::path path = fuzz::scratch_folder() / "data.vStream";
    write_stream(path, input.rest(), (options & compress_bit) != 0);

    QTX::veltra::take::info record;
    if (!record.load_stream(path, configured_nodes())) {
        return 0;
    }
    const unsigned int requested = options & (euler_bit | translate_bit);
    QTX::veltra::take::reader reader(record, requested);
    QTX::veltra::take::frame_map frame;
    if (!reader.is_open() || !reader.make_data_map(frame)) {
        return 0;
    }
    for (unsigned long i = 0; i < max_frames && reader.read_frame(i, frame); ++i) {
    }
    reader.close();
    return 0;
}
