// The message transport of one replication session: whole messages in each
// direction, one at a time. The session logic sees only this interface.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.hpp"
#include "sync/protocol/sync_error.hpp"
#include "sync/protocol/sync_message.hpp"

namespace dz::sync {

// The payload of a message still arriving.
class PayloadArrival {
 public:
  virtual ~PayloadArrival() = default;
  // The payload's bytes in so far, a prefix of it that stays where it is:
  // waits until more than `seen` bytes are in or the message has ended
  // (whole or not), and then answers no more than `seen`.
  virtual std::span<const uint8_t> grown(size_t seen) = 0;
};

// A receiver that works on a large message's payload while it arrives.
class PayloadReader {
 public:
  virtual ~PayloadReader() = default;
  // Whether to read the payload of a message of `type` whose header
  // declares `payload_length` bytes while it arrives; asked once its first
  // bytes are in.
  virtual bool takes(uint8_t type, uint64_t payload_length) = 0;
  // Reads the payload until `grown` answers no more. The message, or the
  // error that ended it, is then what the receive returns.
  virtual void read(PayloadArrival& arrival) = 0;
};

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  virtual Result<void, SyncError> send_message(const SyncMessage& message) = 0;
  virtual Result<SyncMessage, SyncError> recv_message() = 0;
  // `recv_message`, handing a large message's payload to `reader` while it
  // arrives when the reader takes it; a transport that cannot receives the
  // message whole and asks the reader nothing.
  virtual Result<SyncMessage, SyncError> recv_message_reading(PayloadReader& reader) {
    (void)reader;
    return recv_message();
  }
  // Shuts the connection down; later sends and receives fail with
  // "transport closed".
  virtual Result<void, SyncError> close() = 0;
};

}  // namespace dz::sync
