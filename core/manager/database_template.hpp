#pragma once

namespace QTX::veltra {

struct held_lookup;

// Copies the template user database `from` to its place `to` in the data folder, whole or not at
// all: a copy cut short (a full disk) would stand at the final name as a damaged database that
// every later start refuses. Both are names held on the search path (configuration/
// path_search.hpp): the template is read through its held descriptors, and the copy is made in
// the held folder of `to` (".NAME.tmp-PID-N", O_EXCL, readable by its owner alone), synced and
// renamed over the held name there; a failed one is removed, so the next start copies anew, and
// the failure is logged with both paths and the system's cause. False when it failed.
bool copy_database_template(const held_lookup& from, const held_lookup& to);

} // namespace QTX::veltra
