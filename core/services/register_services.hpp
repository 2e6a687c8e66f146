#pragma once

namespace QTX::veltra {

// Makes every service of this layer known to the service command by name: the data streams, the
// monitor, the console and HTTP. The core calls it when it starts; calling it again changes
// nothing.
void register_services();

} // namespace QTX::veltra
