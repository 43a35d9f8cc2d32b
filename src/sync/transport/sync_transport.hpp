// The message transport of one replication session: whole messages in each
// direction, one at a time. The session logic sees only this interface.
#pragma once

#include "base/result.hpp"
#include "sync/protocol/sync_error.hpp"
#include "sync/protocol/sync_message.hpp"

namespace dz::sync {

class SyncTransport {
 public:
  virtual ~SyncTransport() = default;
  virtual Result<void, SyncError> send_message(const SyncMessage& message) = 0;
  virtual Result<SyncMessage, SyncError> recv_message() = 0;
  // Shuts the connection down; later sends and receives fail with
  // "transport closed".
  virtual Result<void, SyncError> close() = 0;
};

}  // namespace dz::sync
