#pragma once

namespace QTX::veltra {

// Keeps a descriptor from the programs the process starts (a chunk's os.execute or io.popen): a
// child that outlives the service would otherwise hold its ports and keep its clients'
// connections open. False when the descriptor refused the flag.
bool close_on_exec(int fd);

} // namespace QTX::veltra
