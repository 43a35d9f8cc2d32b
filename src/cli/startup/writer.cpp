#include "cli/startup/writer.hpp"

#include <cerrno>

#include "storage/io_error.hpp"

namespace dz::cli {

std::string os_error_text(int code) { return storage::IoError::from_errno(code).display(); }

Result<void, std::string> StreamWriter::write(std::string_view text) {
  std::FILE* f = f_;
  flockfile(f);
  errno = 0;
  size_t n = text.empty() ? 0 : fwrite_unlocked(text.data(), 1, text.size(), f);
  bool ok = n == text.size() && fflush_unlocked(f) == 0;
  int code = errno;
  if (!ok) clearerr_unlocked(f);
  funlockfile(f);
  if (!ok) return fail(os_error_text(code != 0 ? code : EIO));
  return {};
}

void print_error_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  (void)StreamWriter(stderr).write(line);
}

}  // namespace dz::cli
