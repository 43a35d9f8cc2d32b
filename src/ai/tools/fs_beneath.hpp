// Opening a resolved path again without trusting the filesystem to have
// stayed put: between resolution and use another process may swap a
// directory for a symbolic link that leads outside the roots. The open
// starts from the root's descriptor and follows no symbolic link at all,
// so such a swap makes it fail instead of escaping.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "ai/tools/tool_error.hpp"
#include "storage/io/unique_fd.hpp"
#include "base/result.hpp"

namespace dz::ai {

using storage::UniqueFd;

// Why an open beneath a root failed: a link or a way out met on the way
// (show "path outside allowed roots"), or an ordinary errno.
struct BeneathError {
  bool escaped = false;
  int err = 0;
};

// Opens `below` (a relative path without "." or "..", "" for the root
// itself) under the directory `root` with flags (O_CLOEXEC is added).
Result<UniqueFd, BeneathError> open_beneath(const std::string& root, std::string_view below, int flags,
                                            mode_t mode = 0);

// The same by one component at a time, each opened without following a
// link: what open_beneath falls back to where openat2 is missing.
Result<UniqueFd, BeneathError> open_beneath_by_components(const std::string& root, std::string_view below,
                                                          int flags, mode_t mode = 0);

// The ToolError of a failed open: Failed "path outside allowed roots" when it
// escaped, else Failed "{prefix}: {os error}".
ToolError beneath_error(std::string_view tool, std::string_view prefix, const BeneathError& e);

}  // namespace dz::ai
