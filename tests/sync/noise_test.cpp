// The Noise handshake against the published test vectors, the sync key
// text, and the transport's framing over a loopback connection: frame
// sizes, every framing refusal, wrong keys on both sides, tampering.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/ioctl.h>

#include <fstream>
#include <numeric>
#include <random>
#include <thread>

#include "base/le.hpp"
#include "sync/noise/noise_state.hpp"
#include "sync/sync_key.hpp"
#include "sync/transport/noise_transport.hpp"
#include "sync_test_util.hpp"

namespace dz::sync {
namespace {

using namespace testing;
using noise::HandshakeState;
using noise::Key32;

constexpr char kVectors[] = "/usr/share/gocode/src/github.com/flynn/noise/vectors.txt";

void write_raw(int fd, const Bytes& b) { ASSERT_TRUE(write_all(fd, b.data(), b.size())); }

Key32 key_of(const Bytes& b) { return Key32(std::span<const uint8_t, 32>(b.data(), 32)); }

std::vector<std::map<std::string, std::string>> load_vectors(const std::string& protocol) {
  std::ifstream in(kVectors);
  std::vector<std::map<std::string, std::string>> out;
  std::string line;
  while (std::getline(in, line)) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "handshake") out.emplace_back();
    if (!out.empty()) out.back()[k] = v;
  }
  std::erase_if(out, [&](auto& v) { return v["handshake"] != protocol; });
  return out;
}

TEST(NoiseHandshake, ReproducesPublishedVectors) {
  auto vectors = load_vectors("Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s");
  if (vectors.empty()) GTEST_SKIP() << "no test vectors at " << kVectors;
  for (auto& v : vectors) {
    SCOPED_TRACE("prologue '" + v["prologue"] + "', payload '" + v["msg_0_payload"] + "'");
    const Bytes prologue = hex(v["prologue"]);
    const Key32 psk = key_of(hex(v["preshared_key"]));
    auto init = HandshakeState::initiator(psk, prologue, key_of(hex(v["gen_init_ephemeral"])));
    auto resp = HandshakeState::responder(psk, prologue, key_of(hex(v["gen_resp_ephemeral"])));
    ASSERT_TRUE(init && resp);

    auto m0 = init->write_message(hex(v["msg_0_payload"]));
    ASSERT_TRUE(m0);
    EXPECT_EQ(*m0, hex(v["msg_0_ciphertext"]));
    EXPECT_EQ(*resp->read_message(m0->data(), m0->size()), hex(v["msg_0_payload"]));
    auto m1 = resp->write_message(hex(v["msg_1_payload"]));
    ASSERT_TRUE(m1);
    EXPECT_EQ(*m1, hex(v["msg_1_ciphertext"]));
    EXPECT_EQ(*init->read_message(m1->data(), m1->size()), hex(v["msg_1_payload"]));
    if (v["msg_0_payload"].empty()) {
      EXPECT_EQ(m0->size(), 48u);
    }

    auto i = init->into_transport();
    auto r = resp->into_transport();
    ASSERT_TRUE(i && r);
    for (int n = 2; v.contains("msg_" + std::to_string(n) + "_payload"); ++n) {
      const Bytes pt = hex(v["msg_" + std::to_string(n) + "_payload"]);
      // Transport messages alternate, the initiator first.
      auto& sender = n % 2 == 0 ? i->send : r->send;
      auto& receiver = n % 2 == 0 ? r->recv : i->recv;
      auto ct = sender.encrypt_with_ad(nullptr, 0, pt.data(), pt.size());
      ASSERT_TRUE(ct);
      EXPECT_EQ(*ct, hex(v["msg_" + std::to_string(n) + "_ciphertext"])) << "message " << n;
      EXPECT_EQ(*receiver.decrypt_with_ad(nullptr, 0, ct->data(), ct->size()), pt);
    }
  }
}

TEST(NoiseHandshake, WrongPskFailsAndLastNonceIsReserved) {
  const Key32 a = key_of(Bytes(32, 1)), b = key_of(Bytes(32, 2));
  auto init = HandshakeState::initiator(a);
  auto resp = HandshakeState::responder(b);
  auto m0 = init->write_message();
  EXPECT_EQ(resp->read_message(m0->data(), m0->size()).error(), "Noise message authentication failed");

  noise::CipherState c(a);
  c.set_nonce(~uint64_t{0});
  EXPECT_EQ(c.encrypt_with_ad(nullptr, 0, nullptr, 0).error(), "Noise nonce exhausted");
  c.set_nonce(~uint64_t{0} - 1);
  EXPECT_TRUE(c.encrypt_with_ad(nullptr, 0, nullptr, 0));
}

TEST(SyncKeyText, DecoderReasons) {
  const std::string valid16 = base64_encode(Bytes(16, 7).data(), 16);
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"abc", "invalid sync key: Invalid padding"},
      {"AB==", "invalid sync key: Invalid last symbol 66, offset 1."},
      {"AAB=", "invalid sync key: Invalid last symbol 66, offset 2."},
      {"A", "invalid sync key: Invalid input length: 1"},
      {"AAAAA===", "invalid sync key: Invalid input length: 5"},
      {"A*==", "invalid sync key: Invalid symbol 42, offset 1."},
      {"A=AA", "invalid sync key: Invalid symbol 61, offset 1."},
      {"AA=A", "invalid sync key: Invalid symbol 61, offset 2."},
      {" AAA", "invalid sync key: Invalid symbol 32, offset 0."},
      {"AAA", "invalid sync key: Invalid padding"},
      {"AA=", "invalid sync key: Invalid padding"},
      {"AAAA=", "invalid sync key: Invalid padding"},
      {"A===", "invalid sync key: Invalid input length: 1"},
      {"====", "invalid sync key: Invalid padding"},
      {valid16, "invalid sync key: expected 32 bytes, got 16"},
      {"", "invalid sync key: expected 32 bytes, got 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_sync_key(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  auto k1 = generate_sync_key_text(), k2 = generate_sync_key_text();
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(k1->size(), 44u);
  EXPECT_NE(*k1, *k2);
  EXPECT_TRUE(decode_sync_key(*k1));
}

// Whatever the decoder accepts is the canonical text of what it decoded.
TEST(SyncKeyText, SeededAcceptedTextsAreCanonical) {
  std::mt19937_64 rng(0xBA5E64);
  const std::string alphabet = "AB+/=az09*";
  for (int round = 0; round < 20000; ++round) {
    Bytes data(rng() % 40);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const std::string text = base64_encode(data.data(), data.size());
    ASSERT_EQ(*base64_decode(text), data) << text;
    std::string noisy(rng() % 9, 'A');
    for (auto& c : noisy) c = alphabet[rng() % alphabet.size()];
    if (auto d = base64_decode(noisy)) {
      EXPECT_EQ(base64_encode(d->data(), d->size()), noisy);
    }
  }
}

// Two transports joined by a loopback connection.
struct Joined {
  std::unique_ptr<NoiseTransport> initiator;
  std::unique_ptr<NoiseTransport> responder;
};

Joined join(const SyncKey& a, const SyncKey& b, std::string* init_error = nullptr, std::string* resp_error = nullptr) {
  SocketPair pair = loopback_pair();
  configure_socket(pair.a.get(), std::chrono::milliseconds(5000)).value();
  configure_socket(pair.b.get(), std::chrono::milliseconds(5000)).value();
  Joined j;
  std::thread t([&] {
    auto r = NoiseTransport::accept(pair.b, b);
    if (r) {
      j.responder = std::move(*r);
    } else if (resp_error) {
      *resp_error = r.error().display();
    }
    pair.b.reset();  // the responder closes the connection on failure
  });
  auto i = NoiseTransport::connect(pair.a, a);
  if (i) {
    j.initiator = std::move(*i);
  } else if (init_error) {
    *init_error = i.error().display();
  }
  t.join();
  return j;
}

SyncKey key(uint8_t fill) { return SyncKey(std::span<const uint8_t, 32>(Bytes(32, fill).data(), 32)); }

TEST(NoiseTransportFraming, WrongKeysReportedOnBothSides) {
  std::string init_error, resp_error;
  Joined j = join(key(1), key(2), &init_error, &resp_error);
  EXPECT_EQ(resp_error, "handshake failed: decryption failed (wrong sync key?)");
  EXPECT_EQ(init_error, "handshake failed: connection lost (wrong sync key?)");
}

// A service of another protocol on either end is told apart from a peer
// with another key: its first bytes read as no handshake message's length,
// and the side fails without waiting for that many bytes. A message of the
// right length that fails to authenticate is still the wrong key.
TEST(NoiseTransportFraming, ForeignPeerToldFromWrongKey) {
  auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  Bytes right_length(2 + noise::kDhSize + noise::kTagSize, 0);
  store_u16(right_length.data(), static_cast<uint16_t>(noise::kDhSize + noise::kTagSize));
  const struct {
    bool initiator;
    Bytes peer_sends;
    std::string error;
  } cases[] = {
      {true, text("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"),
       "handshake failed: peer does not speak the sync protocol"},
      {false, text("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"),
       "handshake failed: peer does not speak the sync protocol"},
      {true, Bytes{0x00, 0x00}, "handshake failed: peer does not speak the sync protocol"},
      {true, right_length, "handshake failed: decryption failed (wrong sync key?)"},
      {false, right_length, "handshake failed: decryption failed (wrong sync key?)"},
      {true, Bytes{0x30}, "handshake failed: connection lost (wrong sync key?)"},
  };
  for (const auto& c : cases) {
    SocketPair pair = loopback_pair();
    configure_socket(pair.a.get(), std::chrono::milliseconds(5000)).value();
    write_raw(pair.b.get(), c.peer_sends);
    ::shutdown(pair.b.get(), SHUT_WR);  // the peer says no more
    auto opened = c.initiator ? NoiseTransport::connect(pair.a, key(1)) : NoiseTransport::accept(pair.a, key(1));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(), c.error) << (c.initiator ? "initiator" : "responder") << " case";
  }
  // A service that waits for its own request (an HTTP server reading a
  // line) sends nothing and keeps the connection open until the timeout.
  for (const bool initiator : {true, false}) {
    SocketPair pair = loopback_pair();
    configure_socket(pair.a.get(), std::chrono::milliseconds(100)).value();
    auto opened = initiator ? NoiseTransport::connect(pair.a, key(1)) : NoiseTransport::accept(pair.a, key(1));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().display(),
              "handshake failed: no handshake from the peer before the timeout (does it speak the sync protocol?)")
        << (initiator ? "initiator" : "responder");
  }
}


Bytes le32(uint32_t v) {
  Bytes b(4);
  store_u32(b.data(), v);
  return b;
}

Bytes transport_frame(noise::CipherState& state, const Bytes& plaintext) {
  Bytes ct = *state.encrypt_with_ad(nullptr, 0, plaintext.data(), plaintext.size());
  Bytes out(2);
  store_u16(out.data(), static_cast<uint16_t>(ct.size()));
  out.insert(out.end(), ct.begin(), ct.end());
  return out;
}

// The frame lengths of one message as they cross the socket.
std::vector<size_t> frame_lengths(int fd) {
  uint8_t t[4];
  read_exact(fd, t, 4).value();
  const uint32_t total = load_u32(t);
  std::vector<size_t> lengths;
  size_t plaintext = 0;
  while (plaintext < total) {
    uint8_t l[2];
    read_exact(fd, l, 2).value();
    Bytes skip(load_u16(l));
    read_exact(fd, skip.data(), skip.size()).value();
    lengths.push_back(skip.size());
    plaintext += skip.size() - 16;
  }
  return lengths;
}

// With the vectors' ephemeral keys and key, both sides put exactly the
// published handshake messages on the wire, each behind its u16 length.
TEST(NoiseTransportFraming, HandshakeOnTheWireMatchesTheVectors) {
  auto vectors = load_vectors("Noise_NNpsk0_25519_ChaChaPoly_BLAKE2s");
  std::erase_if(vectors, [](auto& v) { return !v["prologue"].empty() || !v["msg_0_payload"].empty(); });
  if (vectors.empty()) GTEST_SKIP() << "no test vectors at " << kVectors;
  auto& v = vectors[0];
  const Bytes psk = hex(v["preshared_key"]);
  const SyncKey sync_key(std::span<const uint8_t, 32>(psk.data(), 32));
  auto framed = [](const Bytes& m) {
    Bytes out(2);
    store_u16(out.data(), static_cast<uint16_t>(m.size()));
    out.insert(out.end(), m.begin(), m.end());
    return out;
  };
  const Bytes msg0 = framed(hex(v["msg_0_ciphertext"])), msg1 = framed(hex(v["msg_1_ciphertext"]));

  SocketPair to_initiator = loopback_pair();
  std::thread initiator([&] {
    NoiseOptions o{key_of(hex(v["gen_init_ephemeral"]))};
    EXPECT_TRUE(NoiseTransport::connect(to_initiator.a, sync_key, o));
  });
  Bytes first(msg0.size());
  ASSERT_TRUE(read_exact(to_initiator.b.get(), first.data(), first.size()));
  EXPECT_EQ(first, msg0);
  write_raw(to_initiator.b.get(), msg1);  // the published reply completes the handshake
  initiator.join();

  SocketPair to_responder = loopback_pair();
  std::thread responder([&] {
    NoiseOptions o{key_of(hex(v["gen_resp_ephemeral"]))};
    EXPECT_TRUE(NoiseTransport::accept(to_responder.b, sync_key, o));
  });
  write_raw(to_responder.a.get(), msg0);
  Bytes reply(msg1.size());
  ASSERT_TRUE(read_exact(to_responder.a.get(), reply.data(), reply.size()));
  EXPECT_EQ(reply, msg1);
  responder.join();
}

TEST(NoiseTransportFraming, ChunksAtTheFrameLimit) {
  Joined j = join(key(3), key(3));
  ASSERT_TRUE(j.initiator && j.responder);
  // A PatchData frame is its payload plus 5 header bytes.
  ASSERT_TRUE(j.initiator->send_message(msg::PatchData{Bytes(65519 - 5, 1)}));
  EXPECT_EQ(frame_lengths(j.responder->socket()), (std::vector<size_t>{65535}));
  ASSERT_TRUE(j.initiator->send_message(msg::PatchData{Bytes(65520 - 5, 1)}));
  EXPECT_EQ(frame_lengths(j.responder->socket()), (std::vector<size_t>{65535, 17}));
}

TEST(NoiseTransportFraming, RoundTripsLargeMessages) {
  Joined j = join(key(4), key(4));
  ASSERT_TRUE(j.initiator && j.responder);
  const SyncMessage big = msg::PatchData{Bytes(300000, 9)};
  std::thread t([&] { ASSERT_TRUE(j.initiator->send_message(big)); });
  auto got = j.responder->recv_message();
  t.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, big);
  ASSERT_TRUE(j.responder->send_message(msg::Done{}));
  EXPECT_TRUE(j.initiator->recv_message()->is<msg::Done>());
}

// Seeded payloads around the frame and batch boundaries and past the size
// that is read while it arrives: each arrives whole and in order, through
// a plain receive and through a reader, which sees only prefixes of it
// that stay put while the rest comes in.
TEST(NoiseTransportFraming, SeededMessagesArriveWhole) {
  class Reader final : public PayloadReader {
   public:
    explicit Reader(const Bytes& sent) : sent_(sent) {}
    bool takes(uint8_t, uint64_t length) override { return length == sent_.size(); }
    void read(PayloadArrival& arrival) override {
      size_t seen = 0;
      for (std::span<const uint8_t> in; (in = arrival.grown(seen)).size() > seen; seen = in.size()) {
        EXPECT_TRUE(std::equal(in.begin(), in.end(), sent_.begin())) << "a prefix of " << in.size();
        if (first_ == nullptr) first_ = in.data();
        EXPECT_EQ(in.data(), first_) << "the payload moved";
      }
      read_ = seen;
    }
    size_t read_ = 0;

   private:
    const Bytes& sent_;
    const uint8_t* first_ = nullptr;
  };
  Joined j = join(key(6), key(6));
  ASSERT_TRUE(j.initiator && j.responder);
  std::mt19937_64 rng(0xF4A3E5);
  // A PatchData frame is its payload plus 5 header bytes.
  const size_t frame = kMaxFramePlaintext;
  for (size_t size : {size_t{1}, frame - 5, frame - 4, 16 * frame - 5, 16 * frame + 3, kReadWhileArrivingBytes,
                      kReadWhileArrivingBytes + 7 * frame + 11, size_t{3000001}}) {
    for (bool reading : {false, true}) {
      SCOPED_TRACE(std::to_string(size) + (reading ? " read while arriving" : ""));
      Bytes sent(size);
      for (auto& b : sent) b = static_cast<uint8_t>(rng());
      const SyncMessage message = msg::PatchData{sent};
      std::thread t([&] { ASSERT_TRUE(j.initiator->send_message(message)); });
      Reader reader(sent);
      auto got = reading ? j.responder->recv_message_reading(reader) : j.responder->recv_message();
      t.join();
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, message);
      if (reading && size >= kReadWhileArrivingBytes) EXPECT_EQ(reader.read_, size);
    }
  }
}

// A side answering a window of requests that arrived together puts its
// answers on the wire in pieces, so the peer starts on the first ones while
// the rest are computed: after each answer, what was sealed but not yet
// written stays under the flush size plus that answer.
TEST(NoiseTransportFraming, AnswersToQueuedRequestsLeaveInPieces) {
  // A local stream pair: a write lands in the peer's queue at once, so the
  // bytes queued there are exactly the bytes written.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd a(fds[0]), b(fds[1]);
  std::unique_ptr<NoiseTransport> initiator, responder;
  std::thread t([&] { responder = std::move(NoiseTransport::accept(b, key(5)).value()); });
  initiator = std::move(NoiseTransport::connect(a, key(5)).value());
  t.join();
  // All requests wait unread in the pair's buffers; each answer is a
  // branch's digest of about 440 bytes.
  constexpr uint32_t kRequests = 128;
  for (uint32_t p = 0; p < kRequests; ++p) ASSERT_TRUE(initiator->send_message(msg::DigestRequest{{p}}));
  std::vector<uint32_t> children(100);
  std::iota(children.begin(), children.end(), 1000);
  auto written = [&] {
    int queued = 0;
    EXPECT_EQ(::ioctl(initiator->socket(), FIONREAD, &queued), 0);
    return static_cast<size_t>(queued);
  };
  size_t sealed = 0, most_held = 0;
  for (uint32_t p = 0; p < kRequests; ++p) {
    auto got = responder->recv_message();
    ASSERT_TRUE(got) << got.error().display();
    ASSERT_TRUE(got->is<msg::DigestRequest>());
    const SyncMessage answer = msg::DigestResponse{{PageDigest{p, 1, Digest28{static_cast<uint8_t>(p)}, children}}};
    ASSERT_TRUE(responder->send_message(answer));
    sealed += 4 + 2 + answer.encode_frame()->size() + noise::kTagSize;
    most_held = std::max(most_held, sealed - written());
  }
  EXPECT_LT(most_held, kOutputFlushBytes + 512);
  EXPECT_EQ(written(), sealed);
  // Nothing is lost or reordered on the way.
  for (uint32_t p = 0; p < kRequests; ++p) {
    auto got = initiator->recv_message();
    ASSERT_TRUE(got && got->is<msg::DigestResponse>());
    EXPECT_EQ(got->as<msg::DigestResponse>().digests.at(0).page, p);
  }
}

TEST(NoiseTransportFraming, MalformedStreams) {
  const struct {
    const char* name;
    std::function<void(NoiseTransport&)> send;
    std::string error;
  } cases[] = {
      {"declared 67108865", [](NoiseTransport& t) { write_raw(t.socket(), le32(67108865)); },
       "transport I/O error: message too large: 67108865 bytes"},
      {"empty chunk",
       [](NoiseTransport& t) {
         write_raw(t.socket(), le32(5));
         write_raw(t.socket(), transport_frame(t.sending_state(), {}));
       },
       "transport I/O error: Noise frame made no progress"},
      {"surplus plaintext",
       [](NoiseTransport& t) {
         write_raw(t.socket(), le32(5));
         write_raw(t.socket(), transport_frame(t.sending_state(), Bytes(6, 8)));
       },
       "transport I/O error: Noise chunk exceeds the declared message length"},
      {"peer gone mid-message",
       [](NoiseTransport& t) {
         write_raw(t.socket(), le32(100));
         ::shutdown(t.socket(), SHUT_WR);
       },
       "transport I/O error: the peer closed the connection before the message was complete"},
      {"declared 0", [](NoiseTransport& t) { write_raw(t.socket(), le32(0)); },
       "protocol error: message header: expected at least 5 bytes, got 0"},
      {"flipped ciphertext",
       [](NoiseTransport& t) {
         Bytes f = transport_frame(t.sending_state(), *SyncMessage(msg::Done{}).encode());
         f[5] ^= 1;
         write_raw(t.socket(), le32(5));
         write_raw(t.socket(), f);
       },
       "handshake failed: Noise message authentication failed"},
      {"frame shorter than a tag",
       [](NoiseTransport& t) {
         write_raw(t.socket(), le32(5));
         write_raw(t.socket(), {3, 0, 1, 2, 3});
       },
       "handshake failed: Noise message authentication failed"},
  };
  for (const auto& c : cases) {
    Joined j = join(key(5), key(5));
    ASSERT_TRUE(j.initiator && j.responder) << c.name;
    c.send(*j.initiator);
    auto got = j.responder->recv_message();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().display(), c.error) << c.name;
  }
}

TEST(NoiseTransportFraming, ClosedTransportAndExhaustedNonce) {
  Joined j = join(key(6), key(6));
  ASSERT_TRUE(j.initiator && j.responder);
  ASSERT_TRUE(j.initiator->close());
  EXPECT_EQ(j.initiator->send_message(msg::Done{}).error().display(), "transport closed");
  EXPECT_EQ(j.initiator->recv_message().error().display(), "transport closed");
  EXPECT_TRUE(j.initiator->close());
  EXPECT_EQ(j.responder->recv_message().error().display(),
            "transport I/O error: the peer closed the connection before the message was complete");

  j.responder->sending_state().set_nonce(~uint64_t{0});
  EXPECT_EQ(j.responder->send_message(msg::Done{}).error().display(), "handshake failed: Noise nonce exhausted");
  EXPECT_EQ(SyncError::protocol(SyncMessage(msg::TableSyncEnd{""}).encode().error()).display(),
            "protocol error: TableSyncEnd name length 0 is invalid; maximum is 2048");
}

}  // namespace
}  // namespace dz::sync
