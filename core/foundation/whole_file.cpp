#include "foundation/whole_file.hpp"

#include <fstream>

namespace QTX::veltra {

bool file_to_string(const std::filesystem::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 1 || static_cast<std::uint64_t>(size) > max_whole_file_size || in.fail()) {
        return false;
    }
    out.resize(static_cast<std::size_t>(size));
    in.read(out.data(), size);
    if (in.fail()) {
        out.clear();
        return false;
    }
    return true;
}

bool string_to_file(const std::filesystem::path& path, const std::string& text) {
    if (text.empty()) {
        return false;
    }
    std::ofstream out(path, std::ios::binary | std::ios::out | std::ios::trunc);
    if (!out.is_open()) {
        return false;
    }
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Buffered bytes reach the disk only at close; a full disk shows there.
    out.close();
    return !out.fail();
}

} // namespace QTX::veltra
