#include "sync/transport/noise_transport.hpp"

#include <sys/socket.h>

#include <fmt/format.h>

#include "base/le.hpp"

namespace dz::sync {

namespace {

constexpr char kConnectionLost[] = "connection lost (wrong sync key?)";
constexpr char kDecryptionFailed[] = "decryption failed (wrong sync key?)";

SyncError framing_error(std::string text) { return SyncError::io_message(IoErrorKind::InvalidData, std::move(text)); }

Result<void, IoError> write_handshake_frame(int fd, const noise::Bytes& message) {
  uint8_t len[2];
  store_u16(len, static_cast<uint16_t>(message.size()));
  DZ_CHECK(write_all(fd, len, 2));
  return write_all(fd, message.data(), message.size());
}

Result<noise::Bytes, IoError> read_handshake_frame(int fd) {
  uint8_t len[2];
  DZ_CHECK(read_exact(fd, len, 2));
  noise::Bytes message(load_u16(len));
  if (!message.empty()) DZ_CHECK(read_exact(fd, message.data(), message.size()));
  return message;
}

}  // namespace

Result<std::unique_ptr<NoiseTransport>, SyncError> NoiseTransport::connect(UniqueFd& socket, const SyncKey& key,
                                                                           const NoiseOptions& options) {
  auto hs = noise::HandshakeState::initiator(key, {}, options.fixed_ephemeral);
  if (!hs) return fail(SyncError::handshake(hs.error()));
  auto first = hs->write_message();
  if (!first) return fail(SyncError::handshake(first.error()));
  if (auto w = write_handshake_frame(socket.get(), *first); !w) return fail(SyncError::io(w.error()));
  auto reply = read_handshake_frame(socket.get());
  if (!reply) return fail(SyncError::handshake(kConnectionLost));
  if (auto r = hs->read_message(reply->data(), reply->size()); !r) return fail(SyncError::handshake(kDecryptionFailed));
  auto states = hs->into_transport();
  if (!states) return fail(SyncError::handshake(states.error()));
  return std::unique_ptr<NoiseTransport>(new NoiseTransport(std::move(socket), std::move(*states)));
}

Result<std::unique_ptr<NoiseTransport>, SyncError> NoiseTransport::accept(UniqueFd& socket, const SyncKey& key,
                                                                          const NoiseOptions& options) {
  auto hs = noise::HandshakeState::responder(key, {}, options.fixed_ephemeral);
  if (!hs) return fail(SyncError::handshake(hs.error()));
  auto first = read_handshake_frame(socket.get());
  if (!first) return fail(SyncError::handshake(kConnectionLost));
  if (auto r = hs->read_message(first->data(), first->size()); !r) return fail(SyncError::handshake(kDecryptionFailed));
  auto reply = hs->write_message();
  if (!reply) return fail(SyncError::handshake(reply.error()));
  if (auto w = write_handshake_frame(socket.get(), *reply); !w) return fail(SyncError::io(w.error()));
  auto states = hs->into_transport();
  if (!states) return fail(SyncError::handshake(states.error()));
  return std::unique_ptr<NoiseTransport>(new NoiseTransport(std::move(socket), std::move(*states)));
}

Result<void, SyncError> NoiseTransport::send_message(const SyncMessage& message) {
  if (closed_.load()) return fail(SyncError::transport_closed());
  auto frame = message.encode();
  if (!frame) return fail(SyncError::protocol(frame.error()));
  return send_encoded(*frame);
}

Result<void, SyncError> NoiseTransport::send_encoded(const std::vector<uint8_t>& frame) {
  if (closed_.load()) return fail(SyncError::transport_closed());
  std::lock_guard lock(mu_);
  uint8_t total[4];
  store_u32(total, static_cast<uint32_t>(frame.size()));
  if (auto w = write_all(socket_.get(), total, 4); !w) return fail(SyncError::io(w.error()));
  for (size_t at = 0; at < frame.size();) {
    const size_t chunk = std::min(frame.size() - at, kMaxFramePlaintext);
    auto ct = states_.send.encrypt_with_ad(nullptr, 0, frame.data() + at, chunk);
    if (!ct) return fail(SyncError::handshake(ct.error()));
    // Length and ciphertext go out in one write.
    std::vector<uint8_t> out(2 + ct->size());
    store_u16(out.data(), static_cast<uint16_t>(ct->size()));
    std::copy(ct->begin(), ct->end(), out.begin() + 2);
    if (auto w = write_all(socket_.get(), out.data(), out.size()); !w) return fail(SyncError::io(w.error()));
    at += chunk;
  }
  return {};
}

Result<SyncMessage, SyncError> NoiseTransport::recv_message() {
  if (closed_.load()) return fail(SyncError::transport_closed());
  std::lock_guard lock(mu_);
  uint8_t total_bytes[4];
  if (auto r = read_exact(socket_.get(), total_bytes, 4); !r) return fail(SyncError::io(r.error()));
  const uint64_t total = load_u32(total_bytes);
  if (total > kMaxMessageSize) return fail(framing_error(fmt::format("message too large: {} bytes", total)));
  std::vector<uint8_t> message;
  message.reserve(total);
  std::vector<uint8_t> frame(noise::kMaxNoiseMessage);
  while (message.size() < total) {
    uint8_t len_bytes[2];
    if (auto r = read_exact(socket_.get(), len_bytes, 2); !r) return fail(SyncError::io(r.error()));
    const size_t c = load_u16(len_bytes);
    if (auto r = read_exact(socket_.get(), frame.data(), c); !r) return fail(SyncError::io(r.error()));
    auto pt = states_.recv.decrypt_with_ad(nullptr, 0, frame.data(), c);
    if (!pt) return fail(SyncError::handshake(pt.error()));
    if (pt->empty()) return fail(framing_error("Noise frame made no progress"));
    if (message.size() + pt->size() > total) return fail(framing_error("Noise chunk exceeds the declared message length"));
    message.insert(message.end(), pt->begin(), pt->end());
  }
  if (message.size() != total) return fail(framing_error("Noise message length mismatch"));
  auto decoded = SyncMessage::decode(message);
  if (!decoded) return fail(SyncError::protocol(decoded.error()));
  return std::move(*decoded);
}

Result<void, SyncError> NoiseTransport::close() {
  closed_.store(true);
  std::lock_guard lock(mu_);
  ::shutdown(socket_.get(), SHUT_RDWR);
  return {};
}

}  // namespace dz::sync
