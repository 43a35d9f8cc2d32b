// Descriptors 0, 1 and 2 belong to the standard streams even while they are
// closed (a cron job or daemon started with `>&-`): the system hands out the
// lowest free descriptor, so a file opened then would take a stream's place.
// A database opened as descriptor 1 gets a query's output written over its
// header; a file opened as descriptor 0 is read as the shell's commands.
#pragma once

namespace dz::storage {

// The lowest descriptor a file of the engine may take.
inline constexpr int kFirstFileDescriptor = 3;

// `fd` itself when it is negative (a failed open) or above the standard
// streams; else a close-on-exec duplicate at kFirstFileDescriptor or above,
// the low descriptor closed. -1 with errno set when no duplicate can be
// made, the low descriptor closed too.
int keep_off_standard_streams(int fd);

// Opens /dev/null onto each of descriptors 0, 1 and 2 that is closed:
// standard input then reads as end of input, output goes nowhere, and no
// later open can take their places. For the command entry points, which
// own their process's streams; a library call leaves the streams alone.
void fill_closed_standard_streams();

}  // namespace dz::storage
