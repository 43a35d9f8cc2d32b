// Blocking TCP sockets for replication: whole-buffer reads and writes, the
// socket settings every session makes, connecting to a numeric address with
// a time-out, and a one-connection listener.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "storage/io/unique_fd.hpp"
#include "storage/io_error.hpp"

namespace dz::sync {

using storage::IoError;
using storage::UniqueFd;

inline constexpr std::chrono::milliseconds kSocketTimeout{30000};

// Sends everything (MSG_NOSIGNAL: a vanished peer is an error, never a
// signal); "failed to write whole buffer" when a write moves nothing.
Result<void, IoError> write_all(int fd, const uint8_t* data, size_t len);
// What a read says when the peer ends the stream inside a message (it
// died, or closed the connection part way).
inline constexpr const char* kPeerClosed = "the peer closed the connection before the message was complete";

// Fills the buffer; `kPeerClosed` at end of stream.
Result<void, IoError> read_exact(int fd, uint8_t* data, size_t len);

// TCP_NODELAY and the receive and send time-outs.
Result<void, IoError> configure_socket(int fd, std::chrono::milliseconds timeout = kSocketTimeout);

struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};
// "a.b.c.d:port" or "[v6]:port"; no host name is looked up.
Result<SocketAddress, IoError> parse_socket_address(std::string_view text);
std::string format_socket_address(const sockaddr* address, socklen_t length);
// Connects with a time-out (the socket is blocking again afterwards).
Result<UniqueFd, IoError> connect_with_timeout(const SocketAddress& address,
                                               std::chrono::milliseconds timeout = kSocketTimeout);

// A listening socket on 0.0.0.0:port (address reuse, backlog 128,
// close-on-exec); port 0 lets the system choose.
Result<UniqueFd, IoError> listen_on_port(uint16_t port);
// The bound local address ("0.0.0.0:4248").
Result<std::string, IoError> local_address_text(int fd);
struct AcceptedPeer {
  UniqueFd fd;
  std::string address;  // "127.0.0.1:52814"
};
// Waits without a time limit, retrying when a signal interrupts the wait.
Result<AcceptedPeer, IoError> accept_one(int listen_fd);

}  // namespace dz::sync
