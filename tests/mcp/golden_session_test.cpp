// A seeded session of memory tool calls over the stdio server, in a
// plaintext and an encrypted region: every answer line (ids, results,
// receipts, errors) is pinned byte for byte in data/golden_session_*.txt.
// Requests go out in groups of 1 to 16 in flight, so that answers to calls
// queued behind each other are pinned too. The clock is fixed, so atoms
// stored without a time get the same one in every run.
//
// To record the files again from the current code:
//   DADIDAZOD_RECORD_GOLDEN=1 build/py/tests/mcp_tests --gtest_filter='*GoldenSession*'
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mcp/golden_transcript.hpp"
#include "mcp/memory_fixture.hpp"
#include "mcp/pipe_lines.hpp"
#include "mcp/server/stdio.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem/engine/memory_engine.hpp"
#include "source_dir.hpp"

namespace dz::mcp {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kFixedNow = 1'700'000'000'000'000;
constexpr const char* kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
const char* const kWords[] = {"memory", "agent",  "region", "atom",   "recall", "vector", "keyword", "signal",
                              "planner", "context", "budget", "river", "stone",  "cloud",  "garden",  "window",
                              "orbit",  "silver", "harbor", "meadow", "lantern", "quartz", "ember",  "falcon"};
const char* const kKinds[] = {"fact", "evidence", "reflection", "note", "goal"};
const char* const kEdgeKinds[] = {"causes",     "contradicts", "refines",    "precedes",
                                  "supersedes", "derived_from", "depends_on", "similar_to"};

// SplitMix64: the same sequence on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
  bool chance(uint64_t percent) { return below(100) < percent; }
  template <class T, size_t N>
  const T& pick(const T (&items)[N]) {
    return items[below(N)];
  }

 private:
  uint64_t state_;
};

// The requests of the session, built from the seed alone: atom ids are
// guessed from how many atoms may exist so far, so some name atoms that
// are gone or never were.
class SessionScript {
 public:
  explicit SessionScript(uint64_t seed) : rng_(seed) {}

  std::vector<std::string> requests(size_t count) {
    std::vector<std::string> out;
    out.push_back(call("mem_remember_batch", batch(30)));
    while (out.size() < count) out.push_back(next_request());
    return out;
  }

 private:
  std::string next_request() {
    const uint64_t roll = rng_.below(100);
    if (roll < 22) return call("mem_remember", remember());
    if (roll < 26) return call("mem_remember_batch", batch(1 + rng_.below(8)));
    if (roll < 44) return call("mem_recall", recall());
    if (roll < 50) return call("mem_fetch", fetch());
    if (roll < 55) return call("mem_get", "{\"ids\":" + id_list(1 + rng_.below(4)) + "}");
    if (roll < 59) return call("mem_edges", edges());
    if (roll < 65) return call("mem_link", link());
    if (roll < 67) return call("mem_unlink", unlink());
    if (roll < 71) return call("mem_update", update());
    if (roll < 74) return call("mem_verify", "{\"ids\":" + id_list(1 + rng_.below(5)) + "}");
    if (roll < 76) return call("mem_summarize", rng_.chance(50) ? "{}" : "{\"limit\":2}");
    if (roll < 79) return call("mem_profile", "{\"query\":\"" + word() + "\",\"depth\":" +
                                                  std::to_string(rng_.below(3)) + "}");
    if (roll < 81) return call("mem_evolve", "{\"atom_id\":" + some_id() + ",\"max_distance\":1.5}");
    if (roll < 85) return call("mem_forget", forget());
    if (roll < 86) return call("mem_evict", evict());
    if (roll < 90) return request("resources/read", "\"uri\":\"memory://atom/" + some_id() + "\"");
    return refused();
  }

  std::string request(const std::string& method, const std::string& params) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(++id_) + R"(,"method":")" + method + R"(","params":{)" +
           params + (params.empty() ? "" : ",") + kMeta + "}}";
  }
  std::string call(const std::string& tool, const std::string& arguments) {
    return request("tools/call", R"("name":")" + tool + R"(","arguments":)" + arguments);
  }

  std::string word() { return rng_.pick(kWords); }
  std::string text() {
    std::string t = word();
    for (uint64_t n = 2 + rng_.below(5); n > 0; --n) t += " " + word();
    return t;
  }
  std::string some_id() { return std::to_string(1 + rng_.below(atoms_ + 3)); }
  std::string id_list(uint64_t n) {
    std::vector<std::string> ids;
    while (ids.size() < n) {
      std::string id = some_id();
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      if (ids.size() >= atoms_ + 3) break;
    }
    std::string out = "[";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? "," : "") + ids[i];
    return out + "]";
  }
  std::string key() { return "key-" + std::to_string(rng_.below(12)); }

  // The atom fields shared by mem_remember and the batch entries.
  std::string atom_fields() {
    std::string a = "\"text\":\"" + text() + "\"";
    if (rng_.chance(70)) a += ",\"kind\":\"" + std::string(rng_.pick(kKinds)) + "\"";
    if (rng_.chance(40)) a += ",\"importance\":0." + std::to_string(rng_.below(10));
    if (rng_.chance(20)) a += ",\"confidence\":0." + std::to_string(1 + rng_.below(9));
    if (rng_.chance(40)) a += ",\"payload\":{\"n\":" + std::to_string(rng_.below(5)) + ",\"tag\":\"" + word() + "\"}";
    if (rng_.chance(50)) a += ",\"created_at\":" + std::to_string(kFixedNow - 1'000'000 * int64_t(rng_.below(1000)));
    if (rng_.chance(8)) a += ",\"expires_at\":" + std::to_string(kFixedNow - 1);
    if (rng_.chance(8)) a += ",\"immutable\":true";
    return a;
  }
  std::string remember() {
    std::string a = "{" + atom_fields();
    if (rng_.chance(25)) a += ",\"idempotency_key\":\"" + key() + "\"";
    if (rng_.chance(15)) {
      a += ",\"sources\":" + id_list(1 + rng_.below(3));
      if (rng_.chance(40)) a += ",\"evidence\":{\"why\":\"" + word() + "\"}";
    }
    if (rng_.chance(3)) a += ",\"text_typo\":1";
    ++atoms_;
    return a + "}";
  }
  std::string batch(uint64_t n) {
    std::string a = "{\"atoms\":[";
    for (uint64_t i = 0; i < n; ++i) {
      a += (i ? ",{" : "{") + atom_fields() + ",\"idempotency_key\":\"b" + std::to_string(rng_.below(60)) + "\"}";
    }
    atoms_ += n;
    return a + "]}";
  }
  std::string recall() {
    std::string a = "{\"query\":\"" + word() + (rng_.chance(30) ? " " + word() : "") + "\"";
    if (rng_.chance(50)) a += ",\"k\":" + std::to_string(1 + rng_.below(8));
    if (rng_.chance(25)) a += ",\"kinds\":[\"" + std::string(rng_.pick(kKinds)) + "\"]";
    if (rng_.chance(20)) {
      a += ",\"graph_depth\":" + std::to_string(1 + rng_.below(2));
      if (rng_.chance(50)) a += ",\"graph_edge_kinds\":[\"" + std::string(rng_.pick(kEdgeKinds)) + "\"]";
    }
    if (rng_.chance(15)) a += ",\"payload_filter\":{\"n\":" + std::to_string(rng_.below(5)) + "}";
    if (rng_.chance(15)) a += ",\"weights\":{\"semantic\":0.3,\"keyword\":0.5,\"recency\":0.1,\"importance\":0.1}";
    if (rng_.chance(15)) a += ",\"provenance\":true";
    if (rng_.chance(15)) a += ",\"attest\":true";
    if (rng_.chance(10)) a += ",\"include_superseded\":true";
    if (rng_.chance(4)) a += ",\"k\":0";
    return a + "}";
  }
  std::string fetch() {
    std::string a = "{\"limit\":" + std::to_string(1 + rng_.below(6));
    if (rng_.chance(30)) a += ",\"kind\":\"" + std::string(rng_.pick(kKinds)) + "\"";
    if (rng_.chance(30)) a += ",\"newest\":true";
    if (rng_.chance(20)) a += ",\"after_id\":" + some_id();
    if (rng_.chance(15)) a += ",\"created_from\":" + std::to_string(kFixedNow - 500'000'000);
    if (rng_.chance(15)) a += ",\"payload_filter\":{\"tag\":\"" + word() + "\"}";
    return a + "}";
  }
  std::string edges() {
    std::string a = "{\"limit\":" + std::to_string(1 + rng_.below(10));
    if (rng_.chance(30)) a += ",\"src\":" + some_id();
    if (rng_.chance(20)) a += ",\"kind\":\"" + std::string(rng_.pick(kEdgeKinds)) + "\"";
    return a + "}";
  }
  std::string link() {
    std::string a = "{\"src\":" + some_id() + ",\"dst\":" + some_id() + ",\"kind\":\"" +
                    std::string(rng_.pick(kEdgeKinds)) + "\"";
    if (rng_.chance(30)) a += ",\"weight\":" + std::to_string(rng_.below(5)) + ".5";
    if (rng_.chance(20)) a += ",\"evidence\":[\"" + word() + "\"]";
    return a + "}";
  }
  std::string unlink() {
    return "{\"src\":" + some_id() + ",\"dst\":" + some_id() + ",\"kind\":\"" + std::string(rng_.pick(kEdgeKinds)) +
           "\"}";
  }
  std::string update() {
    const std::string payload =
        rng_.chance(20) ? "null" : "{\"n\":" + std::to_string(rng_.below(5)) + ",\"tag\":\"" + word() + "\"}";
    return "{\"id\":" + some_id() + ",\"payload\":" + payload + "}";
  }
  std::string forget() {
    std::string a = "{\"ids\":" + id_list(1 + rng_.below(2));
    if (rng_.chance(30)) a += ",\"cascade_dependents\":true";
    if (rng_.chance(15)) a += ",\"force\":true,\"confirm_region\":\"default\"";
    return a + "}";
  }
  std::string evict() {
    switch (rng_.below(3)) {
      case 0: return "{\"policy\":\"expired\"}";
      case 1: return "{\"policy\":\"low_importance\",\"importance_threshold\":0.2,\"confidence_threshold\":0.3}";
      default: return "{\"policy\":\"stale\",\"older_than_micros\":" + std::to_string(kFixedNow - 900'000'000) + "}";
    }
  }
  std::string refused() {
    switch (rng_.below(5)) {
      case 0: return call("mem_remember", "{\"text\":\"  \"}");
      case 1: return call("mem_recall", "{\"query\":\"" + word() + "\",\"limit\":3}");
      case 2: return call("mem_nothing", "{}");
      case 3: return call("mem_remember", "{\"text\":\"x\",\"sources\":[0]}");
      default: return request("resources/read", "\"uri\":\"memory://atom/abc\"");
    }
  }

  Rng rng_;
  uint64_t id_ = 0;
  uint64_t atoms_ = 0;
};

// A fresh database with the served region, and the stdio server on two
// pipes in a thread of this process.
class PipedServer {
 public:
  explicit PipedServer(bool encrypted) : store_(encrypted, false, txn::SyncMode::Full) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    in_write_ = in[1];
    out_read_ = out[0];
    StdioServerOptions options;
    options.tool_rate_limit = 4294967295u;
    server_ = std::thread([this, options, in0 = in[0], out1 = out[1]] {
      ok_ = serve_stdio(store_.context(), options, in0, out1).has_value();
      close(in0);
      close(out1);
    });
  }
  ~PipedServer() {
    end_input();
    if (server_.joinable()) server_.join();
    close(out_read_);
  }

  void send(const std::string& frame) {
    std::string_view bytes = frame;
    while (!bytes.empty()) {
      const ssize_t n = write(in_write_, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("the server stopped reading");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  std::string next() { return dz::mcp::testing::next_line(out_read_, pending_); }
  bool finish() {
    end_input();
    server_.join();
    return ok_;
  }

 private:
  void end_input() {
    if (in_write_ >= 0) close(in_write_);
    in_write_ = -1;
  }

  dz::mcp::testing::MemoryServer store_;
  std::thread server_;
  bool ok_ = false;
  int in_write_ = -1;
  int out_read_ = -1;
  std::string pending_;
};

// The session's transcript: each request line followed by its answer line.
std::vector<std::string> run_session(bool encrypted) {
  mem::set_clock_for_testing([] { return kFixedNow; });
  const std::vector<std::string> requests = SessionScript(encrypted ? 0x5EED0002 : 0x5EED0001).requests(240);
  Rng windows(7);
  PipedServer server(encrypted);
  std::vector<std::string> transcript;
  for (size_t at = 0; at < requests.size();) {
    const size_t group = std::min<size_t>(1 + windows.below(16), requests.size() - at);
    std::string frames;
    for (size_t i = 0; i < group; ++i) frames += requests[at + i] + "\n";
    server.send(frames);
    for (size_t i = 0; i < group; ++i) {
      transcript.push_back("> " + requests[at + i]);
      transcript.push_back("< " + server.next());
    }
    at += group;
  }
  EXPECT_TRUE(server.finish());
  mem::set_clock_for_testing(nullptr);
  return transcript;
}

class GoldenSession : public ::testing::TestWithParam<bool> {};

TEST_P(GoldenSession, AnswersStayByteForByte) {
  const bool encrypted = GetParam();
  const fs::path path = dz::test_files::source_dir(__FILE__) / "data" /
                        (std::string("golden_session_") + (encrypted ? "encrypted" : "plaintext") + ".txt");
  const std::vector<std::string> transcript = run_session(encrypted);
  expect_golden_transcript(path, transcript);
}

INSTANTIATE_TEST_SUITE_P(Regions, GoldenSession, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace dz::mcp
