// The one transport of this system: a TCP connection protected by the
// Noise NNpsk0 handshake under the shared sync key. On the socket a
// handshake message is a u16 length and its bytes; a sync message is a u32
// length T, then transport frames (u16 length, ciphertext of at most 65,519
// plaintext bytes plus a 16-byte tag) whose plaintexts are exactly the T
// bytes of the encoded message.
//
// Input is read in large pieces, so many small messages cost one read.
// While read input is still unread, sent messages wait in an output buffer,
// already sealed, until a receive needs more input, the buffer grows past
// `kOutputFlushBytes`, or the transport closes (or is destroyed): a side
// answering many requests that arrived together writes its answers a few
// hundred at a time, and nothing waits unsent while this side waits for the
// peer. The pieces are small enough that the peer works on the first
// answers while this side computes the next: with a whole window of
// answers held back, the two sides of a tree walk would take turns instead
// of working at once. The frames of a large message are sealed and opened
// on the thread pool, each under its own nonce. A reader that takes a
// large message's payload while it arrives works on it on the receiving
// thread while another thread goes on receiving the message.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/io/unique_fd.hpp"
#include "sync/noise/noise_state.hpp"
#include "sync/sync_key.hpp"
#include "sync/transport/socket_io.hpp"
#include "sync/transport/sync_transport.hpp"
#include "sync/transport/unset_bytes.hpp"

namespace dz::sync {

inline constexpr size_t kMaxFramePlaintext = 65519;
// Sealed output held back while unread input waits (see above).
inline constexpr size_t kOutputFlushBytes = 16 * 1024;
// Messages from this size on are received on a thread of their own when a
// reader may take their payload while they arrive.
inline constexpr size_t kReadWhileArrivingBytes = 1 << 20;

struct NoiseOptions {
  // Replaces the random ephemeral key (tests reproduce fixed transcripts).
  std::optional<noise::Key32> fixed_ephemeral;
};

// The messages one side of a connection moved, for tests and benchmarks
// that bound the work of a session.
struct TransportCounts {
  uint64_t messages_sent = 0;
  uint64_t messages_received = 0;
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
  // Writes what is still buffered (a failure is dropped), then closes.
  ~NoiseTransport() override;

  Result<void, SyncError> send_message(const SyncMessage& message) override;
  Result<SyncMessage, SyncError> recv_message() override;
  Result<SyncMessage, SyncError> recv_message_reading(PayloadReader& reader) override;
  Result<void, SyncError> close() override;

  TransportCounts counts() const;
  // The socket and the sending cipher state, for tests that write what a
  // broken peer would.
  int socket() const { return socket_.get(); }
  noise::CipherState& sending_state() { return states_.send; }

 private:
  NoiseTransport(UniqueFd socket, noise::TransportStates states);

  // Requires: mu_ held (all of the below).
  Result<void, SyncError> seal_message(const EncodedFrame& frame);
  Result<void, IoError> flush();
  // Makes `n` unread input bytes available, reading (and writing the
  // output buffer first) when fewer are held.
  Result<void, IoError> fill(size_t n);
  // The frame header's bytes in so far and the payload's opened prefix,
  // told each time frames were opened; `released` is called before the
  // payload is dropped or handed on.
  using Opened = std::function<void(std::span<const uint8_t> header, std::span<const uint8_t> payload)>;
  Result<SyncMessage, SyncError> receive(const Opened& opened = {}, const std::function<void()>& released = {});

  mutable std::mutex mu_;
  UniqueFd socket_;
  noise::TransportStates states_;
  std::atomic<bool> closed_{false};
  // Sized before the frames are sealed into it: its growth zeroes nothing.
  UnsetBytes out_;
  // Input read ahead: the unread bytes are [in_begin_, in_end_).
  std::unique_ptr<uint8_t[]> in_;
  size_t in_begin_ = 0;
  size_t in_end_ = 0;
  TransportCounts counts_;
};

}  // namespace dz::sync
