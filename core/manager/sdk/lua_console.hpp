#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The Lua console part of the SDK: one chunk out, one status byte and text back.
namespace Veltra::SDK::LuaConsole {

// The first byte of a console reply.
enum ResultCode : std::uint8_t {
    Success = 0,  // the text is the chunk's output
    Failure = 1,  // the text is an error message
    Continue = 2, // the chunk is incomplete: send more lines
};

// Sends the chunk and reads its reply, each bounded by `seconds`. The client's error text tells
// the cause of a failed exchange.
template <typename ClientT, typename TextT>
std::pair<ResultCode, std::string> SendChunk(ClientT& client, const TextT& chunk,
                                             const std::int32_t& seconds) {
    std::pair<ResultCode, std::string> result(Failure, std::string());
    std::vector<std::uint8_t> data(chunk.begin(), chunk.end());
    if (!client.writeData(data, seconds)) {
        result.second = "failed to write Lua chunk to Console service";
        return result;
    }
    if (!client.readData(data, seconds) || data.empty()) {
        result.second = "failed to read response from Console service";
        return result;
    }
    if (data.front() > Continue) {
        result.second = "unknown result code from Console service";
        return result;
    }
    result.first = static_cast<ResultCode>(data.front());
    result.second.assign(data.begin() + 1, data.end());
    return result;
}

} // namespace Veltra::SDK::LuaConsole
