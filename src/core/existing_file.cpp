#include "core/existing_file.hpp"

#include <fcntl.h>

#include <cerrno>

#include "storage/io/path_text.hpp"
#include "storage/io/standard_streams.hpp"

namespace dz::core {

IoResult<FileDesc> open_existing(const std::filesystem::path& path, int flags) {
  DZ_CHECK(storage::refuse_nul_in_path(path.native()));
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  FileDesc f(storage::keep_off_standard_streams(fd));
  if (!f.valid()) return fail(IoError::last_os_error());
  return f;
}

}  // namespace dz::core
