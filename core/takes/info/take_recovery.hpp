#pragma once

#include "takes/info/take_info.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace QTX::veltra::take {

// Brings the record's frame count, stream layout and frame times to what its stream holds: every
// whole frame that reached the disk (a stream cut short reads up to its last whole frame). For a
// take whose recording ended without its stop. False, with the cause, when the stream's head
// cannot be read.
bool count_stream_frames(info& record, std::string& error);

enum class recovery { intact, rebuilt, failed };

// A take whose information file is missing, or was written when its recording started and never
// again (it counts no frames while its stream holds some: the process died, or its stop could
// not write), gets the file rebuilt from its stream, with one log line; a missing file (only the
// name a recording writes, take.vTake) takes the node names from the configuration snapshot.
// Anything else is left as it is: `intact` also for a folder without a stream or a take that
// recorded no frame.
recovery recover_take(const std::filesystem::path& info_file);

// recover_take for every take folder under root ("take" / day / number); the number rebuilt.
std::size_t recover_takes(const std::filesystem::path& root);

} // namespace QTX::veltra::take
