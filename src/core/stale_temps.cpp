#include "core/stale_temps.hpp"

#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace dz::core {

namespace fs = std::filesystem;

namespace {

// The process id of "{pid}.{n}" (both decimal, nothing else), or nothing.
std::optional<pid_t> temp_owner(std::string_view rest) {
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return std::nullopt;
  for (char c : rest.substr(dot + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  pid_t pid = 0;
  const char* end = rest.data() + dot;
  auto [p, ec] = std::from_chars(rest.data(), end, pid);
  if (ec != std::errc() || p != end || pid <= 0) return std::nullopt;
  return pid;
}

// Only a definite "no such process" counts: a process of another user still
// runs (EPERM), and an id that is in use again keeps its file.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

}  // namespace

size_t remove_stale_temps(const std::string& path) {
  const fs::path file(path);
  const std::string prefix = file.filename().string() + ".tmp.";
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return removed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::optional<pid_t> owner = temp_owner(std::string_view(name).substr(prefix.size()));
    if (!owner || !process_gone(*owner)) continue;
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace dz::core
