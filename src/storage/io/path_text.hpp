// Paths reach the system as C strings, which end at the first NUL: a path
// with a NUL inside would silently name another file (the part before it),
// and an open or create would report on that file instead.
#pragma once

#include <string_view>

#include "base/result.hpp"
#include "storage/io_error.hpp"

namespace dz::storage {

// Nothing for a path without NUL; else InvalidInput "path contains a NUL
// character: {path}", each NUL shown as \0.
Result<void, IoError> refuse_nul_in_path(std::string_view path);

}  // namespace dz::storage
