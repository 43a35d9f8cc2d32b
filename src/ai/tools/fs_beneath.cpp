#include "ai/tools/fs_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace dz::ai {

namespace {

BeneathError from_errno(int err) {
  // A symbolic link on the way (ELOOP) or a step out of the root (EXDEV).
  return BeneathError{err == ELOOP || err == EXDEV, err};
}

// openat2 is missing before Linux 5.6 (and in some sandboxes): walk the
// components one by one, refusing any symbolic link.
Result<UniqueFd, BeneathError> open_by_components(int root_fd, std::string_view below, int flags, mode_t mode) {
  UniqueFd dir(fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return fail(from_errno(errno));
  while (true) {
    size_t slash = below.find('/');
    std::string piece(below.substr(0, slash));
    if (slash == std::string_view::npos) {
      UniqueFd fd(openat(dir.get(), piece.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!fd.valid()) return fail(from_errno(errno));
      return fd;
    }
    below.remove_prefix(slash + 1);
    if (piece.empty()) continue;
    UniqueFd next(openat(dir.get(), piece.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return fail(from_errno(errno));
    struct stat st;
    if (fstat(next.get(), &st) != 0) return fail(from_errno(errno));
    if (S_ISLNK(st.st_mode)) return fail(BeneathError{true, ELOOP});
    if (!S_ISDIR(st.st_mode)) return fail(BeneathError{false, ENOTDIR});
    dir = std::move(next);
  }
}

}  // namespace

Result<UniqueFd, BeneathError> open_beneath(const std::string& root, std::string_view below, int flags,
                                            mode_t mode) {
  UniqueFd root_fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return fail(BeneathError{false, errno});
  std::string rel = below.empty() ? std::string(".") : std::string(below);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, root_fd.get(), rel.c_str(), &how, sizeof how));
  if (fd >= 0) return UniqueFd(fd);
  if (errno != ENOSYS && errno != EPERM) return fail(from_errno(errno));
  return open_by_components(root_fd.get(), rel, flags, mode);
}

Result<UniqueFd, BeneathError> open_beneath_by_components(const std::string& root, std::string_view below,
                                                          int flags, mode_t mode) {
  UniqueFd root_fd(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return fail(BeneathError{false, errno});
  return open_by_components(root_fd.get(), below.empty() ? std::string_view(".") : below, flags, mode);
}

ToolError beneath_error(std::string_view tool, std::string_view prefix, const BeneathError& e) {
  if (e.escaped) return ToolError::failed(std::string(tool), "path outside allowed roots");
  return ToolError::failed(std::string(tool), fmt::format("{}: {}", prefix, os_error_text(e.err)));
}

}  // namespace dz::ai
