#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "ai/tools/fs_beneath.hpp"
#include "ai/tools/fs_tools.hpp"
#include "ai/tools/path_resolution.hpp"
#include "ai/tools/tool_args.hpp"
#include "base/utf8.hpp"

namespace dz::ai {

namespace {

constexpr std::string_view kTool = "file_read";

ToolError over_cap(uint64_t size) {
  return ToolError::failed(std::string(kTool),
                           fmt::format("file is {} bytes, over the {}-byte cap", size, kFileReadCap));
}

}  // namespace

ToolOutput FileReadTool::call(const json::JsonValue& arguments) const {
  std::string path = DZ_TRY(required_str_arg(arguments, "path", kTool));
  ResolvedPath resolved = DZ_TRY(resolve_read_path(kTool, path, roots_));

  // Non-blocking, so a FIFO planted under a root cannot hang the agent.
  const std::string& root = roots_[resolved.root];
  auto fd = open_beneath(root, path_below(resolved.path, root), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fail(beneath_error(kTool, "stat", fd.error()));
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return fail(beneath_error(kTool, "stat", BeneathError{false, errno}));
  if (S_ISDIR(st.st_mode)) {
    return fail(ToolError::bad_arguments(std::string(kTool), "path is a directory, not a file"));
  }
  if (static_cast<uint64_t>(st.st_size) > kFileReadCap) return fail(over_cap(static_cast<uint64_t>(st.st_size)));

  // Ask for one byte more than the cap: a file that grew since the check (or
  // a special file reporting no size) is refused, not cut short.
  std::string text;
  text.resize(kFileReadCap + 1);
  size_t have = 0;
  while (have < text.size()) {
    ssize_t n = read(fd->get(), text.data() + have, text.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ToolError::failed(std::string(kTool), fmt::format("read: {}", os_error_text(errno))));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  if (have > kFileReadCap) return fail(over_cap(std::max<uint64_t>(have, static_cast<uint64_t>(st.st_size))));
  text.resize(have);
  if (!utf8_valid(text)) {
    return fail(ToolError::failed(std::string(kTool), "read: stream did not contain valid UTF-8"));
  }
  return text;
}

}  // namespace dz::ai
