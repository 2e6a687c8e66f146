#include "net/http/handler.hpp"

#include <array>
#include <fstream>
#include <system_error>

namespace QTX::http::Handler {

namespace {

constexpr std::size_t read_piece = 4096;

int refuse_as_too_large(HandlerData& data) {
    data.content.clear();
    data.refusal_status = server::reply::payload_too_large;
    return -1;
}

} // namespace

int PortRedirect(const std::string& port, HandlerData& data) {
    const std::string host = data.host.substr(0, data.host.find(':'));
    if (host.empty()) {
        return -1;
    }
    data.location = "http://" + host + ":" + port + data.path;
    return 1;
}

int GetRegularFile(HandlerData& data) {
    const std::filesystem::path file(data.resolved);
    std::error_code ec;
    if (data.resolved.empty() || !std::filesystem::is_regular_file(file, ec)) {
        return 0;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return 0;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    in.seekg(0, std::ios::beg);
    const auto size = static_cast<std::uintmax_t>(end > 0 ? end : 0);
    if (size > max_regular_file_size) {
        return refuse_as_too_large(data);
    }
    data.content.clear();
    data.content.reserve(static_cast<std::size_t>(size));
    std::array<char, read_piece> piece;
    while (in) {
        in.read(piece.data(), piece.size());
        data.content.append(piece.data(), static_cast<std::size_t>(in.gcount()));
        // The file may have grown since its size was taken.
        if (data.content.size() > max_regular_file_size) {
            return refuse_as_too_large(data);
        }
    }
    return 1;
}

} // namespace QTX::http::Handler
