// Opening an existing file of the database core by path with chosen flags,
// where `open_regular` (no symbolic links, plain files only) is too strict:
// the database file itself may be reached through a link.
#pragma once

#include <filesystem>

#include "core/file_ops.hpp"

namespace dz::core {

// Opens the path with the open(2) `flags` and close-on-exec, following
// symbolic links; the caller checks what it opened. A path holding a NUL is
// refused as such, and the descriptor is never 0, 1 or 2, the places of
// closed standard streams.
IoResult<FileDesc> open_existing(const std::filesystem::path& path, int flags);

}  // namespace dz::core
