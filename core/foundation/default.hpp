#pragma once

namespace QTX::veltra::Default {

// A buffer that begins with these bytes is XML; any other buffer is JSON.
inline constexpr const char* XMLMagic = "<?xml";

} // namespace QTX::veltra::Default
