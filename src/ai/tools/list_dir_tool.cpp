#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "ai/tools/fs_beneath.hpp"
#include "ai/tools/fs_tools.hpp"
#include "ai/tools/path_resolution.hpp"
#include "ai/tools/tool_args.hpp"
#include "ai/tools/tool_text.hpp"
#include "base/utf8.hpp"

namespace dz::ai {

namespace {

constexpr std::string_view kTool = "list_dir";

struct Entry {
  std::string name;
  bool is_dir;
};

bool entry_is_dir(int dir_fd, const dirent* e) {
  if (e->d_type != DT_UNKNOWN) return e->d_type == DT_DIR;
  struct stat st;
  if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return S_ISDIR(st.st_mode);
}

}  // namespace

ToolOutput ListDirTool::call(const json::JsonValue& arguments) const {
  ResolvedPath dir;
  std::string_view wanted;
  const json::JsonValue* path = find_arg(arguments, "path");
  if (path != nullptr && path->is_string()) wanted = trim_white_space(path->as_string());
  if (wanted.empty() || wanted == ".") {
    if (roots_.empty()) return fail(ToolError::failed(std::string(kTool), "no allowed roots"));
    dir = ResolvedPath{roots_.front(), 0};
  } else {
    dir = DZ_TRY(resolve_read_path(kTool, wanted, roots_));
  }

  const std::string& root = roots_[dir.root];
  auto fd = open_beneath(root, path_below(dir.path, root), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return fail(beneath_error(kTool, "stat", fd.error()));
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return fail(beneath_error(kTool, "stat", BeneathError{false, errno}));
  if (!S_ISDIR(st.st_mode)) return fail(ToolError::bad_arguments(std::string(kTool), "path is not a directory"));

  DIR* stream = fdopendir(fd->get());
  if (stream == nullptr) return fail(beneath_error(kTool, "read_dir", BeneathError{false, errno}));
  int dir_fd = fd->release();  // now owned by the stream
  std::vector<Entry> entries;
  while (true) {
    errno = 0;
    const dirent* e = readdir(stream);
    if (e == nullptr) {
      int err = errno;
      if (err == 0) break;
      closedir(stream);
      return fail(beneath_error(kTool, "entry", BeneathError{false, err}));
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({utf8_lossy(name), entry_is_dir(dir_fd, e)});
  }
  closedir(stream);

  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.is_dir < b.is_dir;
  });
  json::JsonArray list;
  list.reserve(entries.size());
  for (Entry& e : entries) {
    json::JsonObject o;
    o.set("is_dir", json::JsonValue::boolean(e.is_dir));
    o.set("name", json::JsonValue::string(std::move(e.name)));
    list.push_back(json::JsonValue::object(std::move(o)));
  }
  json::JsonObject out;
  out.set("entries", json::JsonValue::array(std::move(list)));
  out.set("path", json::JsonValue::string(utf8_lossy(dir.path)));
  return output_json(json::JsonValue::object(std::move(out)));
}

}  // namespace dz::ai
