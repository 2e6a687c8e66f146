#pragma once

#include "foundation/open_descriptor.hpp"
#include "takes/common/take_stream_scan.hpp"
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
// The same from a scan of its stream made by the caller.
void fit_to_scan(info& record, const stream::scan_result& scan);

enum class recovery { intact, rebuilt, failed };

// A take whose information file is missing, cannot be read (empty, cut short, garbage), or was
// written when its recording started and never again (it counts no frames while its stream holds
// some: the process died, or its stop could not write), gets the file rebuilt from its stream,
// with one log line. A missing or unreadable file (only the name a recording writes, take.vTake)
// takes the node names from the configuration snapshot; an unreadable one is first kept aside as
// "take.vTake.damaged-N" (the first free N), never removed. A stream an offline pass set aside
// (the stream's name, "data.vStream" or the one the take file gives, with "-save") goes back
// first where the take has no stream. Anything else is left:
// `intact` also for a folder without a stream or a take that recorded no frame.
recovery recover_take(const std::filesystem::path& info_file);
// The same for the information file `name` in the take folder held open as `folder`, which
// `working` names in lines: every file of the take is reached from that descriptor.
recovery recover_take(const open_descriptor& folder, const std::filesystem::path& working,
                      const std::filesystem::path& name);

// recover_take for every take folder under root ("take" / day / number); the number rebuilt. The
// temporary files that writers which died left in those folders (exports, passes, saves) go
// first, as remove_stale_temporaries removes them.
std::size_t recover_takes(const std::filesystem::path& root);
// The same below the folder of take folders held open as `takes` (named `shown` in lines); each
// day and take folder below is reached from it, a link by its owner's rule.
std::size_t recover_takes(const open_descriptor& takes, const std::filesystem::path& shown);

} // namespace QTX::veltra::take
