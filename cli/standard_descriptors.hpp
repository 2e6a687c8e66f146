#pragma once

namespace veltra_cli {

// Puts /dev/null on each of standard input, output and error that the process was started
// without, before anything else opens a descriptor: a pipe, socket or file opened later would
// otherwise take that number, so that what is written to the closed stream (a chunk's print, a
// reply) would land in it, or its bytes would be read as the closed input. Output and error are
// opened for reading only: a write to them still fails as on the closed descriptor (EBADF), and
// its writer can say so.
void fill_closed_standard_descriptors();

} // namespace veltra_cli
