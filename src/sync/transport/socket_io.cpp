#include "sync/transport/socket_io.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace dz::sync {

using storage::IoErrorKind;

Result<void, IoError> write_all(int fd, const uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error());
    }
    if (n == 0) return fail(IoError::custom(IoErrorKind::WriteZero, "failed to write whole buffer"));
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

Result<void, IoError> read_exact(int fd, uint8_t* data, size_t len) {
  while (len > 0) {
    const ssize_t n = ::recv(fd, data, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error());
    }
    if (n == 0) return fail(IoError::custom(IoErrorKind::UnexpectedEof, kPeerClosed));
    data += n;
    len -= static_cast<size_t>(n);
  }
  return {};
}

Result<void, IoError> configure_socket(int fd, std::chrono::milliseconds timeout) {
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return fail(IoError::last_os_error());
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>(timeout.count() % 1000 * 1000);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return fail(IoError::last_os_error());
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return fail(IoError::last_os_error());
  return {};
}

namespace {

IoError bad_address() { return IoError::custom(IoErrorKind::InvalidInput, "invalid socket address syntax"); }

bool parse_port(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

}  // namespace

Result<SocketAddress, IoError> parse_socket_address(std::string_view text) {
  SocketAddress out;
  uint16_t port = 0;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return fail(bad_address());
    const std::string host(text.substr(1, close - 1));
    if (!parse_port(text.substr(close + 2), port)) return fail(bad_address());
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return fail(bad_address());
    out.length = sizeof(sockaddr_in6);
    return out;
  }
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(bad_address());
  const std::string host(text.substr(0, colon));
  if (!parse_port(text.substr(colon + 1), port)) return fail(bad_address());
  auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return fail(bad_address());
  out.length = sizeof(sockaddr_in);
  return out;
}

std::string format_socket_address(const sockaddr* address, socklen_t length) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "unknown";
}

Result<UniqueFd, IoError> connect_with_timeout(const SocketAddress& address, std::chrono::milliseconds timeout) {
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(IoError::last_os_error());
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    if (errno != EINPROGRESS) return fail(IoError::last_os_error());
    pollfd p{fd.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(IoError::last_os_error());
    if (ready == 0) return fail(IoError::from_errno(ETIMEDOUT));
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail(IoError::last_os_error());
    if (err != 0) return fail(IoError::from_errno(err));
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(IoError::last_os_error());
  return fd;
}

Result<UniqueFd, IoError> listen_on_port(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fail(IoError::last_os_error());
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail(IoError::last_os_error());
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return fail(IoError::last_os_error());
  if (::listen(fd.get(), 128) != 0) return fail(IoError::last_os_error());
  return fd;
}

Result<std::string, IoError> local_address_text(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail(IoError::last_os_error());
  return format_socket_address(reinterpret_cast<const sockaddr*>(&a), len);
}

Result<AcceptedPeer, IoError> accept_one(int listen_fd) {
  for (;;) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    const int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC);
    if (fd >= 0) return AcceptedPeer{UniqueFd(fd), format_socket_address(reinterpret_cast<const sockaddr*>(&a), len)};
    if (errno != EINTR) return fail(IoError::last_os_error());
  }
}

}  // namespace dz::sync
