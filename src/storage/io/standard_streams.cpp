#include "storage/io/standard_streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace dz::storage {

int keep_off_standard_streams(int fd) {
  if (fd < 0 || fd >= kFirstFileDescriptor) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFirstFileDescriptor);
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return moved;
}

void fill_closed_standard_streams() {
  for (int fd = 0; fd < kFirstFileDescriptor; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor is `fd` itself: every lower one is open by now.
    const int null_fd = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
  }
}

}  // namespace dz::storage
