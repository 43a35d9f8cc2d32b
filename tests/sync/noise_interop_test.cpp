// Interoperation with an independent Noise implementation (the Python
// noiseprotocol package) in both roles, and a wrong key failing both.
// Skipped where python3 or the package is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "sync/session/session.hpp"
#include "sync/transport/noise_transport.hpp"
#include "sync_test_util.hpp"
#include "source_dir.hpp"

namespace dz::sync {
namespace {

using namespace testing;

const std::string kPeer = (dz::test_files::source_dir(__FILE__) / "data" / "noise_peer.py").string();

bool python_noise_available() {
  return std::system("python3 -c 'import noise.connection' >/dev/null 2>&1") == 0;
}

std::string hex_of(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    s += digits[x >> 4];
    s += digits[x & 15];
  }
  return s;
}

SyncKey key(uint8_t fill) { return SyncKey(std::span<const uint8_t, 32>(Bytes(32, fill).data(), 32)); }

std::string read_line(FILE* f) {
  char buf[4096];
  if (std::fgets(buf, sizeof buf, f) == nullptr) return "";
  std::string s(buf);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

class NoiseInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!python_noise_available()) GTEST_SKIP() << "python3 with noiseprotocol is not available";
  }
};

// The Python side initiates against this system's responder session.
TEST_F(NoiseInterop, PythonInitiatorAgainstOurResponder) {
  for (bool same_key : {true, false}) {
    auto db = memory_db();
    write_rows(*db, "t", {{bytes("1"), bytes("x")}});
    auto l = listen_on_port(0);
    const std::string local = *local_address_text(l->get());
    const std::string port = local.substr(local.rfind(':') + 1);
    const std::string psk = hex_of(Bytes(32, same_key ? 3 : 4));
    FILE* py = ::popen(("python3 " + kPeer + " initiator " + port + " " + psk).c_str(), "r");
    ASSERT_NE(py, nullptr);
    auto peer = accept_one(l->get());
    ASSERT_TRUE(peer);
    SessionOptions o;
    o.timeout = std::chrono::milliseconds(5000);
    auto served = serve_sync_session(*db, std::move(peer->fd), key(3), o);
    const std::string first = read_line(py), second = read_line(py);
    ::pclose(py);
    if (same_key) {
      ASSERT_TRUE(served) << served.error().display();
      EXPECT_TRUE(served->empty());
      auto listed = SyncMessage::decode(testing::hex(first));
      ASSERT_TRUE(listed) << first;
      ASSERT_TRUE(listed->is<msg::TableListResponse>());
      EXPECT_EQ(listed->as<msg::TableListResponse>().tables.at(0).name, "t");
      EXPECT_EQ(second, "0800000000");  // Done answered with Done
    } else {
      EXPECT_EQ(served.error().display(), "sync error: handshake failed: decryption failed (wrong sync key?)");
      EXPECT_EQ(first, "handshake failed: EOFError") << "the Python side read a hang-up";
    }
  }
}

// This system initiates against a Python responder.
TEST_F(NoiseInterop, OurInitiatorAgainstPython) {
  for (bool same_key : {true, false}) {
    const std::string psk = hex_of(Bytes(32, same_key ? 5 : 6));
    FILE* py = ::popen(("python3 " + kPeer + " responder " + psk).c_str(), "r");
    ASSERT_NE(py, nullptr);
    const std::string port = read_line(py);
    auto socket = connect_with_timeout(*parse_socket_address("127.0.0.1:" + port));
    ASSERT_TRUE(socket);
    configure_socket(socket->get(), std::chrono::milliseconds(5000)).value();
    auto transport = NoiseTransport::connect(*socket, key(5));
    if (same_key) {
      ASSERT_TRUE(transport) << transport.error().display();
      ASSERT_TRUE((*transport)->send_message(msg::TableListRequest{false}));
      auto reply = (*transport)->recv_message();
      ASSERT_TRUE(reply) << reply.error().display();
      EXPECT_EQ(*reply, SyncMessage(msg::Error{"python says hello"}));
      EXPECT_EQ(read_line(py), "120100000000");
    } else {
      EXPECT_EQ(transport.error().display(), "handshake failed: connection lost (wrong sync key?)");
      EXPECT_EQ(read_line(py), "handshake failed: InvalidTag");
    }
    ::pclose(py);
  }
}

}  // namespace
}  // namespace dz::sync
