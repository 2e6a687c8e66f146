#pragma once

namespace QTX::veltra::Public {

// The product's names as units and clients see them.
inline constexpr const char* Name = "Node";
inline constexpr const char* NameBus = "Controller";
inline constexpr const char* Version = "4.2.0";

} // namespace QTX::veltra::Public
