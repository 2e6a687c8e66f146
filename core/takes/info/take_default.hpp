#pragma once

namespace QTX::veltra::take::Default {

// The fixed names of a take folder's files and of a take document's type.
inline constexpr const char* TakeFileName = "take.vTake";
inline constexpr const char* StreamFileName = "data.vStream";
inline constexpr const char* ConfigurationFileName = "configuration.vNode";
// Appended to the stream's name for the copy of the stream as recorded, which the offline
// tracking pass keeps before it replaces the stream.
inline constexpr const char* StreamBackupSuffix = "-save";
// Between an unreadable information file's name and a number: the name it is kept aside under.
inline constexpr const char* DamagedMark = ".damaged-";
inline constexpr const char* TypeName = "take";

} // namespace QTX::veltra::take::Default
