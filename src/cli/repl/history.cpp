#include "cli/repl/history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "cli/startup/text.hpp"
#include "cli/startup/writer.hpp"

namespace dz::cli {

void History::add(std::string_view text) {
  if (text.empty()) return;
  if (!entries_.empty() && entries_.back() == text) return;
  if (entries_.size() == kMaxEntries) entries_.erase(entries_.begin());
  entries_.emplace_back(text);
}

std::string escape_history_entry(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string unescape_history_entry(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out += line[i];
      continue;
    }
    char n = line[++i];
    if (n == 'n') out += '\n';
    else if (n == 'r') out += '\r';
    else out += n;
  }
  return out;
}

bool history_may_keep(std::string_view text) {
  auto words = split_words(text);
  if (words.empty()) return true;
  std::string first = ascii_lower(words[0]);
  return first != ".sync" && first != ".listen";
}

Result<void, std::string> History::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(os_error_text(errno != 0 ? errno : ENOENT));
  std::string line;
  while (std::getline(in, line)) {
    std::string entry = unescape_history_entry(line);
    if (history_may_keep(entry)) add(entry);
  }
  return {};
}

Result<void, std::string> History::save(const std::string& path) const {
  std::string body;
  for (const auto& e : entries_) {
    body += escape_history_entry(e);
    body += '\n';
  }
  std::string tmp = path + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  ::fchmod(fd, 0600);
  std::string_view rest = body;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return fail(os_error_text(e));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  int synced = ::fsync(fd);
  int sync_errno = errno;
  int closed = ::close(fd);
  if (synced != 0 || closed != 0) {
    int e = synced != 0 ? sync_errno : errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(os_error_text(e));
  }
  return {};
}

}  // namespace dz::cli
