// The one transport of this system: a TCP connection protected by the
// Noise NNpsk0 handshake under the shared sync key. On the socket a
// handshake message is a u16 length and its bytes; a sync message is a u32
// length T, then transport frames (u16 length, ciphertext of at most 65,519
// plaintext bytes plus a 16-byte tag) whose plaintexts are exactly the T
// bytes of the encoded message.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/io/unique_fd.hpp"
#include "sync/noise/noise_state.hpp"
#include "sync/sync_key.hpp"
#include "sync/transport/socket_io.hpp"
#include "sync/transport/sync_transport.hpp"

namespace dz::sync {

inline constexpr size_t kMaxFramePlaintext = 65519;

struct NoiseOptions {
  // Replaces the random ephemeral key (tests reproduce fixed transcripts).
  std::optional<noise::Key32> fixed_ephemeral;
};

class NoiseTransport final : public SyncTransport {
 public:
  // Initiator. On failure the caller still owns the socket; on success the
  // transport owns it.
  static Result<std::unique_ptr<NoiseTransport>, SyncError> connect(UniqueFd& socket, const SyncKey& key,
                                                                    const NoiseOptions& options = {});
  // Responder, with the same ownership rule.
  static Result<std::unique_ptr<NoiseTransport>, SyncError> accept(UniqueFd& socket, const SyncKey& key,
                                                                   const NoiseOptions& options = {});

  Result<void, SyncError> send_message(const SyncMessage& message) override;
  Result<SyncMessage, SyncError> recv_message() override;
  Result<void, SyncError> close() override;

  // The socket and the sending cipher state, for tests that write what a
  // broken peer would.
  int socket() const { return socket_.get(); }
  noise::CipherState& sending_state() { return states_.send; }

 private:
  Result<void, SyncError> send_encoded(const std::vector<uint8_t>& frame);
  NoiseTransport(UniqueFd socket, noise::TransportStates states)
      : socket_(std::move(socket)), states_(std::move(states)) {}

  std::mutex mu_;
  UniqueFd socket_;
  noise::TransportStates states_;
  std::atomic<bool> closed_{false};
};

}  // namespace dz::sync
