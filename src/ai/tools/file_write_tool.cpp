#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include "ai/tools/fs_beneath.hpp"
#include "ai/tools/fs_tools.hpp"
#include "ai/tools/path_resolution.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_text.hpp"
#include "base/os_random.hpp"
#include "base/utf8.hpp"

namespace dz::ai {

namespace {

constexpr std::string_view kTool = "file_write";

ToolError write_error(std::string_view text) {
  return ToolError::failed(std::string(kTool), fmt::format("write: {}", text));
}
ToolError write_errno(int err) { return write_error(os_error_text(err)); }

Result<void, ToolError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(write_errno(errno));
    }
    if (n == 0) return fail(write_error("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A name beside the target that no one else is using (O_EXCL checks).
std::string temporary_name(std::string_view name) {
  static std::atomic<uint64_t> fallback{0};
  uint64_t r = 0;
  if (!os_random_bytes(&r, sizeof r)) r = fallback.fetch_add(1) ^ (static_cast<uint64_t>(getpid()) << 32);
  return fmt::format(".{}.{:016x}.tmp", name, r);
}

}  // namespace

ToolOutput FileWriteTool::call(const json::JsonValue& arguments) const {
  std::string path = DZ_TRY(required_str_arg(arguments, "path", kTool));
  ResolvedPath target = DZ_TRY(resolve_write_path(kTool, path, roots_));
  struct stat st;
  bool exists = stat(target.path.c_str(), &st) == 0;
  if (exists && S_ISDIR(st.st_mode)) {
    return fail(ToolError::bad_arguments(std::string(kTool), "path is a directory, not a file"));
  }
  std::string contents = DZ_TRY(required_str_arg(arguments, "contents", kTool));

  const std::string& root = roots_[target.root];
  std::string_view below = path_below(target.path, root);
  size_t slash = below.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : below.substr(0, slash);
  std::string name(slash == std::string_view::npos ? below : below.substr(slash + 1));
  auto dir = open_beneath(root, parent, O_PATH | O_DIRECTORY);
  if (!dir) return fail(beneath_error(kTool, "write", dir.error()));

  // The replacement keeps the mode of the file it replaces.
  struct stat old;
  bool replacing = fstatat(dir->get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  std::string tmp = temporary_name(name);
  UniqueFd fd(openat(dir->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd.valid()) return fail(write_errno(errno));
  auto cleanup_fail = [&](ToolError e) -> ToolOutput {
    fd.reset();
    unlinkat(dir->get(), tmp.c_str(), 0);
    return fail(std::move(e));
  };
  if (replacing && fchmod(fd.get(), old.st_mode & 07777) != 0) return cleanup_fail(write_errno(errno));
  if (auto w = write_all(fd.get(), contents); !w) return cleanup_fail(std::move(w).error());
  if (fsync(fd.get()) != 0) return cleanup_fail(write_errno(errno));
  if (close(fd.release()) != 0) return cleanup_fail(write_errno(errno));
  if (renameat(dir->get(), tmp.c_str(), dir->get(), name.c_str()) != 0) return cleanup_fail(write_errno(errno));
  // Make the rename itself durable; the data is already on disk either way.
  if (UniqueFd d(openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); d.valid()) fsync(d.get());

  json::JsonObject out;
  out.set("bytes", json::JsonValue::from_u64(contents.size()));
  out.set("path", json::JsonValue::string(utf8_lossy(target.path)));
  out.set("status", json::JsonValue::string("written"));
  return output_json(json::JsonValue::object(std::move(out)));
}

}  // namespace dz::ai
