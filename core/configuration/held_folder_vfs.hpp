#pragma once

namespace QTX::veltra {

// The name of an SQLite file layer that opens a database by the very name it is given. It is the
// system's own in all else; SQLite's own first makes the name into a real path, following every
// link on the way, which for a name that reaches its folder through a held descriptor
// ("/proc/self/fd/N/user.db") would walk that folder's path again by name. With this one the
// system resolves the descriptor itself, so the database and the journal and write-ahead log
// SQLite keeps beside it are opened in the held folder, wherever it has been moved to. A link at
// the last part is refused: SQLite opens every file without following one. Made on first use;
// null when SQLite has no file layer to build it on.
const char* held_folder_vfs();

} // namespace QTX::veltra
