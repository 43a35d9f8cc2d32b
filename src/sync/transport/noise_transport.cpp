#include "sync/transport/noise_transport.hpp"

#include <sys/socket.h>

#include <fmt/format.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/large_pages.hpp"
#include "base/le.hpp"
#include "base/thread_pool.hpp"

namespace dz::sync {

namespace {

constexpr char kConnectionLost[] = "connection lost (wrong sync key?)";
constexpr char kDecryptionFailed[] = "decryption failed (wrong sync key?)";
constexpr char kForeignPeer[] = "peer does not speak the sync protocol";
constexpr char kSilentPeer[] = "no handshake from the peer before the timeout (does it speak the sync protocol?)";
// Either handshake message is one ephemeral public key and the tag of an
// empty payload, never anything else.
constexpr size_t kHandshakeMessageSize = noise::kDhSize + noise::kTagSize;
constexpr size_t kInputCapacity = 1 << 20;
// Frames sealed or opened together: enough to share among the pool's
// threads, few enough that the peer starts on a large message early.
constexpr size_t kBatchFrames = 16;
// Below this many bytes a batch is sealed or opened on the calling thread.
constexpr size_t kParallelBytes = 128 * 1024;

SyncError framing_error(std::string text) { return SyncError::io_message(IoErrorKind::InvalidData, std::move(text)); }

Result<void, IoError> write_handshake_frame(int fd, const noise::Bytes& message) {
  uint8_t len[2];
  store_u16(len, static_cast<uint16_t>(message.size()));
  DZ_CHECK(write_all(fd, len, 2));
  return write_all(fd, message.data(), message.size());
}

// A peer with another key sends a message of the right length that fails
// to authenticate, or hangs up; a length no peer of this protocol sends is
// some other service answering (an HTTP server, say), told apart before its
// bytes are waited for. A service that waits for a request of its own
// sends nothing at all until the socket's timeout ends the read.
Result<noise::Bytes, SyncError> read_handshake_frame(int fd) {
  auto unread = [](const IoError& e) {
    return SyncError::handshake(e.kind == IoErrorKind::WouldBlock ? kSilentPeer : kConnectionLost);
  };
  uint8_t len[2];
  if (auto r = read_exact(fd, len, 2); !r) return fail(unread(r.error()));
  if (load_u16(len) != kHandshakeMessageSize) return fail(SyncError::handshake(kForeignPeer));
  noise::Bytes message(kHandshakeMessageSize);
  if (auto r = read_exact(fd, message.data(), message.size()); !r) return fail(unread(r.error()));
  return message;
}

// Runs body(i) for i in [0, n), on the pool when the work is worth it; the
// lowest failing index's error is the answer.
Result<void, noise::NoiseError> for_frames(size_t n, size_t bytes,
                                           const std::function<Result<void, noise::NoiseError>(size_t)>& body) {
  if (n < 2 || bytes < kParallelBytes) {
    for (size_t i = 0; i < n; ++i) DZ_CHECK(body(i));
    return {};
  }
  std::vector<std::optional<noise::NoiseError>> errors(n);
  ThreadPool::global().run_if_free(n, [&](size_t i) {
    if (auto r = body(i); !r) errors[i] = std::move(r).error();
  });
  for (auto& e : errors)
    if (e) return fail(std::move(*e));
  return {};
}

// A received frame whose ciphertext waits, unread, in the input buffer.
struct StagedFrame {
  const uint8_t* ct;
  size_t length;    // ciphertext bytes
  uint64_t target;  // offset of its plaintext in the message
};

// The message being received: its first bytes (up to the frame header) and
// the payload, filled by offsets of the whole frame. The payload's room is
// taken at once, so it never moves while a reader holds its prefix, but
// made up only as frames arrive: filling a large message's room before its
// first frame would hold up the start for as long as it takes to touch
// every byte, where each piece made up just before its frames are opened
// is still in cache when they land.
struct Inbound {
  Inbound(uint64_t total, const std::function<void()>& released) : total(total), released(released) {
    payload.reserve(total > kMessageHeaderSize ? total - kMessageHeaderSize : 0);
    advise_large_pages(payload.data(), payload.capacity());
  }
  Inbound(const Inbound&) = delete;
  Inbound& operator=(const Inbound&) = delete;
  ~Inbound() {
    if (released) released();
  }
  uint64_t total;
  std::array<uint8_t, kMessageHeaderSize> header{};
  std::vector<uint8_t> payload;
  // Called before the payload is dropped or, taken over by the message,
  // handed on: a reader of its prefix is done with it by then.
  const std::function<void()>& released;

  // Makes the payload cover the message's first `received` bytes.
  void cover(uint64_t received) {
    const uint64_t n = received > kMessageHeaderSize ? received - kMessageHeaderSize : 0;
    if (payload.size() < n) payload.resize(n);
  }

  // Opens one frame whose plaintext lands at `target`, within what `cover`
  // made up.
  Result<void, noise::NoiseError> open(const noise::CipherState& state, uint64_t nonce, const uint8_t* ct,
                                       size_t length, uint64_t target) {
    const size_t k = length - noise::kTagSize;
    if (target >= kMessageHeaderSize) return state.open(nonce, ct, length, payload.data() + (target - kMessageHeaderSize));
    std::vector<uint8_t> plain(k);
    DZ_CHECK(state.open(nonce, ct, length, plain.data()));
    for (size_t i = 0; i < k; ++i) {
      const uint64_t at = target + i;
      if (at < kMessageHeaderSize) header[at] = plain[i];
      else payload[at - kMessageHeaderSize] = plain[i];
    }
    return {};
  }
};

}  // namespace

NoiseTransport::NoiseTransport(UniqueFd socket, noise::TransportStates states)
    : socket_(std::move(socket)), states_(std::move(states)) {}

NoiseTransport::~NoiseTransport() {
  std::lock_guard lock(mu_);
  (void)flush();
}

Result<std::unique_ptr<NoiseTransport>, SyncError> NoiseTransport::connect(UniqueFd& socket, const SyncKey& key,
                                                                           const NoiseOptions& options) {
  auto hs = noise::HandshakeState::initiator(key, {}, options.fixed_ephemeral);
  if (!hs) return fail(SyncError::handshake(hs.error()));
  auto first = hs->write_message();
  if (!first) return fail(SyncError::handshake(first.error()));
  if (auto w = write_handshake_frame(socket.get(), *first); !w) return fail(SyncError::io(w.error()));
  auto reply = read_handshake_frame(socket.get());
  if (!reply) return fail(std::move(reply).error());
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
  if (!first) return fail(std::move(first).error());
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
  auto frame = message.encode_frame();
  if (!frame) return fail(SyncError::protocol(frame.error()));
  std::lock_guard lock(mu_);
  DZ_CHECK(seal_message(*frame));
  ++counts_.messages_sent;
  // Unread input means this side reads again before it waits: what it
  // sends meanwhile goes out in one write then.
  if (in_begin_ == in_end_) {
    if (auto w = flush(); !w) return fail(SyncError::io(w.error()));
  }
  return {};
}

Result<void, SyncError> NoiseTransport::seal_message(const EncodedFrame& frame) {
  const uint64_t total = frame.size();
  const uint64_t chunks = (total + kMaxFramePlaintext - 1) / kMaxFramePlaintext;
  auto first_nonce = states_.send.take_nonces(chunks);
  if (!first_nonce) return fail(SyncError::handshake(first_nonce.error()));
  uint8_t length[4];
  store_u32(length, static_cast<uint32_t>(total));
  out_.insert(out_.end(), length, length + 4);
  const std::span<const uint8_t> header(frame.header);
  const std::span<const uint8_t> payload = frame.payload();
  // The bytes [from, from + n) of the frame, in its two pieces.
  auto pieces = [&](uint64_t from, uint64_t n) {
    std::span<const uint8_t> head, tail;
    if (from < header.size()) head = header.subspan(from, std::min<uint64_t>(n, header.size() - from));
    const uint64_t tail_from = from + head.size() - header.size();
    tail = payload.subspan(tail_from, n - head.size());
    return std::make_pair(head, tail);
  };
  for (uint64_t batch = 0; batch < chunks; batch += kBatchFrames) {
    const size_t count = static_cast<size_t>(std::min<uint64_t>(kBatchFrames, chunks - batch));
    const uint64_t from = batch * kMaxFramePlaintext;
    const uint64_t plain = std::min<uint64_t>(total - from, count * kMaxFramePlaintext);
    const size_t base = out_.size();
    out_.resize(base + plain + count * (2 + noise::kTagSize));
    auto seal = [&](size_t i) -> Result<void, noise::NoiseError> {
      const uint64_t at = from + i * kMaxFramePlaintext;
      const size_t n = static_cast<size_t>(std::min<uint64_t>(total - at, kMaxFramePlaintext));
      uint8_t* out = out_.data() + base + i * (2 + kMaxFramePlaintext + noise::kTagSize);
      store_u16(out, static_cast<uint16_t>(n + noise::kTagSize));
      auto [head, tail] = pieces(at, n);
      return states_.send.seal(*first_nonce + batch + i, head, tail, out + 2);
    };
    if (auto s = for_frames(count, plain, seal); !s) return fail(SyncError::handshake(s.error()));
    if (out_.size() >= kOutputFlushBytes) {
      if (auto w = flush(); !w) return fail(SyncError::io(w.error()));
    }
  }
  return {};
}

Result<void, IoError> NoiseTransport::flush() {
  if (out_.empty()) return {};
  auto w = write_all(socket_.get(), out_.data(), out_.size());
  out_.clear();
  return w;
}

Result<void, IoError> NoiseTransport::fill(size_t n) {
  if (in_end_ - in_begin_ >= n) return {};
  if (!in_) in_ = std::make_unique_for_overwrite<uint8_t[]>(kInputCapacity);
  std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
  in_end_ -= in_begin_;
  in_begin_ = 0;
  DZ_CHECK(flush());
  while (in_end_ < n) {
    const ssize_t got = ::recv(socket_.get(), in_.get() + in_end_, kInputCapacity - in_end_, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(IoError::last_os_error());
    }
    if (got == 0) return fail(IoError::custom(IoErrorKind::UnexpectedEof, kPeerClosed));
    in_end_ += static_cast<size_t>(got);
  }
  return {};
}

Result<SyncMessage, SyncError> NoiseTransport::recv_message() {
  if (closed_.load()) return fail(SyncError::transport_closed());
  std::lock_guard lock(mu_);
  SyncMessage m = DZ_TRY(receive());
  ++counts_.messages_received;
  return m;
}

namespace {

// The opened prefix of a payload, handed from the thread receiving it to
// the thread reading it.
class Arrival final : public PayloadArrival {
 public:
  void publish(std::span<const uint8_t> header, std::span<const uint8_t> payload) {
    std::lock_guard lock(mu_);
    if (!header_ && header.size() == kMessageHeaderSize) {
      header_.emplace();
      std::copy(header.begin(), header.end(), header_->begin());
    }
    payload_ = payload;
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }
  // The reader is done with the payload (or never began).
  void read() {
    std::lock_guard lock(mu_);
    read_ = true;
    cv_.notify_all();
  }
  void wait_until_read() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return read_; });
  }
  // The frame header once all of it is in; none when the message ended
  // before.
  std::optional<std::array<uint8_t, kMessageHeaderSize>> header() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return header_ || ended_; });
    return header_;
  }
  std::span<const uint8_t> grown(size_t seen) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return payload_.size() > seen || ended_; });
    return payload_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::array<uint8_t, kMessageHeaderSize>> header_;
  std::span<const uint8_t> payload_;
  bool ended_ = false;
  bool read_ = false;
};

}  // namespace

Result<SyncMessage, SyncError> NoiseTransport::recv_message_reading(PayloadReader& reader) {
  if (closed_.load()) return fail(SyncError::transport_closed());
  std::lock_guard lock(mu_);
  if (auto r = fill(4); !r) return fail(SyncError::io(r.error()));
  if (load_u32(in_.get() + in_begin_) < kReadWhileArrivingBytes) {
    SyncMessage m = DZ_TRY(receive());
    ++counts_.messages_received;
    return m;
  }
  // Requires: this thread, holding mu_, touches none of the transport's
  // state until the receiving thread is joined.
  Arrival arrival;
  std::optional<Result<SyncMessage, SyncError>> received;
  // The payload stays until the reader is done with it, also when the
  // message fails.
  const std::function<void()> released = [&] {
    arrival.end();
    arrival.wait_until_read();
  };
  std::thread receiver([&] {
    received.emplace(receive(
        [&](std::span<const uint8_t> header, std::span<const uint8_t> payload) { arrival.publish(header, payload); },
        released));
    arrival.end();
  });
  if (auto header = arrival.header(); header && reader.takes((*header)[0], load_u32(header->data() + 1)))
    reader.read(arrival);
  arrival.read();
  receiver.join();
  if (!*received) return fail(std::move(*received).error());
  ++counts_.messages_received;
  return std::move(**received);
}

Result<SyncMessage, SyncError> NoiseTransport::receive(const Opened& opened, const std::function<void()>& released) {
  if (auto r = fill(4); !r) return fail(SyncError::io(r.error()));
  const uint64_t total = load_u32(in_.get() + in_begin_);
  in_begin_ += 4;
  if (total > kMaxMessageSize) return fail(framing_error(fmt::format("message too large: {} bytes", total)));
  Inbound message(total, released);

  // Frames are staged and opened together, but always before this side
  // waits for more input: a bad frame is reported as soon as it arrived.
  // So a staged frame is opened where it lies in the input buffer, which
  // moves or refills only once this side waits.
  const Opened& tell = opened;
  uint64_t received = 0;
  std::vector<StagedFrame> staged;
  size_t staged_bytes = 0;
  auto open_staged = [&]() -> Result<void, SyncError> {
    if (staged.empty()) return {};
    auto first = states_.recv.take_nonces(staged.size());
    if (!first) return fail(SyncError::handshake(first.error()));
    message.cover(received);
    auto opened = for_frames(staged.size(), staged_bytes, [&](size_t i) {
      const StagedFrame& f = staged[i];
      return message.open(states_.recv, *first + i, f.ct, f.length, f.target);
    });
    if (!opened) return fail(SyncError::handshake(opened.error()));
    staged.clear();
    staged_bytes = 0;
    if (tell) {
      const size_t head = static_cast<size_t>(std::min<uint64_t>(received, kMessageHeaderSize));
      tell(std::span<const uint8_t>(message.header.data(), head),
           std::span<const uint8_t>(message.payload.data(), static_cast<size_t>(received - head)));
    }
    return {};
  };
  // Reads `n` bytes, opening the staged frames first when it has to wait.
  auto need = [&](size_t n) -> Result<void, SyncError> {
    if (in_end_ - in_begin_ >= n) return {};
    DZ_CHECK(open_staged());
    if (auto r = fill(n); !r) return fail(SyncError::io(r.error()));
    return {};
  };

  while (received < total) {
    DZ_CHECK(need(2));
    const size_t c = load_u16(in_.get() + in_begin_);
    DZ_CHECK(need(2 + c));
    const uint8_t* ct = in_.get() + in_begin_ + 2;
    in_begin_ += 2 + c;
    const bool regular = c > noise::kTagSize && received + (c - noise::kTagSize) <= total;
    if (regular) {
      staged.push_back({ct, c, received});
      staged_bytes += c;
      received += c - noise::kTagSize;
      if (staged.size() >= kBatchFrames) DZ_CHECK(open_staged());
      continue;
    }
    // A frame that ends the message with an error, after those before it.
    DZ_CHECK(open_staged());
    auto nonce = states_.recv.take_nonces(1);
    if (!nonce) return fail(SyncError::handshake(nonce.error()));
    std::vector<uint8_t> plain(c >= noise::kTagSize ? c - noise::kTagSize : 0);
    if (auto o = states_.recv.open(*nonce, ct, c, plain.data()); !o) return fail(SyncError::handshake(o.error()));
    if (plain.empty()) return fail(framing_error("Noise frame made no progress"));
    return fail(framing_error("Noise chunk exceeds the declared message length"));
  }
  DZ_CHECK(open_staged());
  const size_t head = static_cast<size_t>(std::min<uint64_t>(total, kMessageHeaderSize));
  auto decoded = SyncMessage::decode(std::span<const uint8_t>(message.header.data(), head), std::move(message.payload));
  if (!decoded) return fail(SyncError::protocol(decoded.error()));
  return std::move(*decoded);
}

Result<void, SyncError> NoiseTransport::close() {
  closed_.store(true);
  std::lock_guard lock(mu_);
  auto written = flush();
  ::shutdown(socket_.get(), SHUT_RDWR);
  if (!written) return fail(SyncError::io(written.error()));
  return {};
}

TransportCounts NoiseTransport::counts() const {
  std::lock_guard lock(mu_);
  return counts_;
}

}  // namespace dz::sync
