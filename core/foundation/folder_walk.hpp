#pragma once

// Reaching a name below a folder that another user may change while we look. The name is walked
// one part at a time from a descriptor of the folder (openat with O_NOFOLLOW), each link judged
// where it stands and followed from there, and the walk ends in descriptors: what is judged is
// what is then used, so nothing swapped in between a look and a use is ever opened.
//
// The rule for links is the one a web server applies as "follow links only when the owners
// match": inside the folder the walk starts from (and inside whatever a trusted link led to), a
// link is followed when the folder's owner made it and owns what it leads to; any other link
// stands there refused. Links met on the way a trusted link's text takes, outside those places,
// are the system's own and are followed; what the walk finally reaches must lie inside them.
// ".." goes where the system goes: out of a place from its top, and a name that comes back into
// a place by another way is inside it again.

#include "foundation/open_descriptor.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/types.h>

namespace QTX::veltra {

// What a walk reached.
struct held_name {
    // The folder holding `leaf`, open as O_PATH: the place every later use goes relative to.
    open_descriptor folder;
    // The last part's name in that folder; empty when the walk ended on its start folder.
    std::string leaf;
    // What stands at the leaf (a trusted link followed, so never a link); none when nothing does.
    std::optional<struct stat> facts;
    // The object itself, open as O_PATH, when it is there: for the start folder itself, a copy of
    // the start descriptor.
    open_descriptor object;
    // The name as a line shows it: the start folder's shown name and the parts walked.
    std::string shown;
};

struct walk_options {
    // The start folder's name in lines ("/srv/data"), also what a refused link is named below.
    std::string_view shown;
    // Whose links are followed; by default the start folder's owner.
    std::optional<uid_t> owner;
    // Whether a trusted link standing at the last part is followed (a name to be replaced by
    // rename is not: the link itself is what gets replaced).
    bool follow_last = true;
    // Whether the walk may end on a missing last part (a file to be made).
    bool may_be_missing = true;
    // Whether missing folders before the last part are made (mode 0777 less the umask) as the
    // walk meets them inside the places, each made and entered relative to its held parent.
    bool make_folders = false;
    // The places as a line that a name leads out of them names them ("the search folders"); by
    // default the start folder's shown name, quoted.
    std::string_view places;
};

// Walks `relative` (parts separated by "/"; "" and "." name the start folder) from `start`, a
// folder descriptor. None with the cause in `refusal` when a link on the way is refused, a part
// leads out of the start folder, a part before the last is missing or no folder, or the system
// refuses a step; the cause names the place and why.
std::optional<held_name> walk_below(const open_descriptor& start, std::string_view relative,
                                    const walk_options& options, std::string& refusal);

// A folder opened by its absolute name, the start of later walks (O_PATH, closed on exec); the
// name is trusted as the process's own setting. Closed, with the cause in `refusal`, when it
// is no folder or cannot be opened.
open_descriptor open_start_folder(const std::string& absolute, std::string& refusal);

// A name the system resolves, from any process state, to the leaf of `name` inside its held
// folder ("/proc/self/fd/N/leaf"): for a library that hands the name to the system as it is
// (dlopen, a C stream). Empty when /proc is missing. The last part may still be swapped for a
// link after the walk: the caller compares the file the library opened, or lets the library
// refuse links (O_NOFOLLOW). SQLite's own unix layer reads the descriptor's link back into the
// folder's path text and opens that by name (and with SQLITE_OPEN_NOFOLLOW refuses the name):
// it gets this name only through a layer of its own that keeps names as they are given.
std::string name_through(const held_name& name);

} // namespace QTX::veltra
