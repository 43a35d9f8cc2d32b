// Plain mem_remember calls queued behind one another share one write. Each
// call must answer byte for byte as the same call run alone, the atoms
// stored must be the same, and a full queue of them costs the flushes of
// one commit, not one commit per call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/memory_fixture.hpp"
#include "mcp/pipe_lines.hpp"
#include "mcp/server/stdio.hpp"
#include "mcp/server/tool.hpp"
#include "mcp/test_tools.hpp"
#include "storage/io/syscalls.hpp"

namespace dz::mcp::testing {
namespace {

const bool kToolsAdded = (add_tools_for_testing(make_test_tools), true);

constexpr const char* kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
// The queue holds this many admitted requests; one more is refused.
constexpr int kQueued = 16;

std::atomic<uint64_t> g_flushes{0};

int count_flush(const char* call) {
  if (std::strcmp(call, "fdatasync") == 0 || std::strcmp(call, "fsync") == 0 || std::strcmp(call, "msync") == 0)
    g_flushes.fetch_add(1);
  return 0;
}

std::string call(int id, const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args + "," + kMeta + "}}";
}

std::string temp_path(const std::string& name) {
  static std::atomic<int> counter{0};
  return (std::filesystem::temp_directory_path() /
          (name + "." + std::to_string(getpid()) + "." + std::to_string(counter.fetch_add(1))))
      .string();
}

// The stdio server over a memory region, on two pipes.
class PipeServer {
 public:
  explicit PipeServer(const ServerContext& context) {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    in_write_ = in[1];
    out_read_ = out[0];
    StdioServerOptions options;
    options.tool_rate_limit = 4294967295u;
    server_ = std::thread([&context, options, in0 = in[0], out1 = out[1]] {
      (void)serve_stdio(context, options, in0, out1);
      close(in0);
      close(out1);
    });
  }
  ~PipeServer() {
    close(in_write_);
    while (!next().empty()) {
    }
    server_.join();
    close(out_read_);
  }

  void line(const std::string& frame) {
    std::string bytes = frame + "\n";
    for (size_t done = 0; done < bytes.size();) {
      const ssize_t n = write(in_write_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  std::string next() { return next_line(out_read_, pending_); }

  // Runs `frames` (ids 1..n) queued behind a blocked worker, so that the
  // worker finds them all waiting; their answers by id.
  std::map<int, std::string> queued(const std::vector<std::string>& frames) {
    EXPECT_LE(frames.size(), static_cast<size_t>(kQueued));
    const std::string started = temp_path("group-started"), release = temp_path("group-release");
    line(call(900, "test_block", R"({"started_file":")" + started + R"(","until_file":")" + release + R"("})"));
    struct stat st;
    while (::stat(started.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (const std::string& frame : frames) line(frame);
    for (size_t i = frames.size(); i < static_cast<size_t>(kQueued); ++i)
      line(call(800 + static_cast<int>(i), "test_echo", "{}"));
    // Refused only once every frame before it waits in the queue.
    line(call(901, "test_echo", "{}"));
    EXPECT_NE(next().find("request queue is full"), std::string::npos);
    std::filesystem::remove(started);
    if (std::FILE* f = std::fopen(release.c_str(), "w")) std::fclose(f);
    std::map<int, std::string> answers;
    for (int i = 0; i <= kQueued; ++i) {
      const std::string answer = next();
      const std::smatch id = by_id(answer);
      answers[std::stoi(id[1])] = answer;
    }
    std::filesystem::remove(release);
    answers.erase(900);
    for (size_t i = frames.size(); i < static_cast<size_t>(kQueued); ++i) answers.erase(800 + static_cast<int>(i));
    return answers;
  }

  static std::smatch by_id(const std::string& answer) {
    static const std::regex id(R"re("id":(\d+),"jsonrpc")re");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(answer, m, id)) << answer;
    return m;
  }

 private:
  std::thread server_;
  int in_write_ = -1;
  int out_read_ = -1;
  std::string pending_;
};

const char* const kWords[] = {"river", "stone", "cloud", "garden", "orbit", "silver", "harbor", "meadow"};

// One round of requests: plain remembers mostly, among keyed ones (new,
// replayed, conflicting), linked ones, ones refused by their arguments and
// other tools, so that groups form, break and resume.
std::vector<std::string> round_frames(std::mt19937& rng, int round, int& next_key) {
  std::vector<std::string> frames;
  const int n = 1 + static_cast<int>(rng() % (kQueued - 1));
  for (int i = 1; i <= n; ++i) {
    std::string text = kWords[rng() % 8];
    for (int w = 0; w < 4; ++w) text += std::string(" ") + kWords[rng() % 8];
    const std::string fields = R"("text":")" + text + R"(","created_at":)" + std::to_string(1000000 + round * 100 + i);
    std::string args;
    switch (rng() % 10) {
      case 0: args = "{" + fields + R"(,"idempotency_key":"k)" + std::to_string(next_key++) + R"("})"; break;
      case 1: args = "{" + fields + R"(,"idempotency_key":"k)" + std::to_string(rng() % (next_key + 1)) + R"("})"; break;
      case 2: args = "{" + fields + R"(,"sources":[1]})"; break;
      case 3: args = R"({"text":""})"; break;
      case 4: args = "{" + fields + R"(,"importance":2})"; break;
      case 5: args = "{" + fields + R"(,"idempotency_key":null,"sources":[],"kind":"note","payload":{"n":)" +
                     std::to_string(i) + "}}";
              break;
      default: args = "{" + fields + "}"; break;
    }
    frames.push_back(rng() % 12 == 0 ? call(i, "mem_get", R"({"ids":[1]})") : call(i, "mem_remember", args));
  }
  return frames;
}

class RememberGroup : public ::testing::TestWithParam<bool> {};

TEST_P(RememberGroup, QueuedCallsAnswerAndStoreAsCallsRunAlone) {
  MemoryServer alone_db(GetParam()), queued_db(GetParam());
  ASSERT_EQ(alone_db.remember(R"({"text":"the source atom","created_at":5})"), 1);
  ASSERT_EQ(queued_db.remember(R"({"text":"the source atom","created_at":5})"), 1);
  PipeServer alone(alone_db.context()), queued(queued_db.context());
  std::mt19937 rng(20261216);
  int next_key = 0;
  int64_t atoms = 1;
  for (int round = 0; round < 12; ++round) {
    const std::vector<std::string> frames = round_frames(rng, round, next_key);
    std::map<int, std::string> expected;
    for (const std::string& frame : frames) {
      alone.line(frame);
      const std::string answer = alone.next();
      expected[std::stoi(PipeServer::by_id(answer)[1])] = answer;
      if (answer.find(R"("inserted":true)") != std::string::npos) ++atoms;
    }
    EXPECT_EQ(queued.queued(frames), expected) << "round " << round;
  }
  std::string ids;
  for (int64_t id = 1; id <= atoms + 1; ++id) ids += (id > 1 ? "," : "") + std::to_string(id);
  const std::string get = R"({"ids":[)" + ids + "]}";
  EXPECT_EQ(queued_db.ok("mem_get", get), alone_db.ok("mem_get", get));
}

TEST_P(RememberGroup, AFullQueueOfRemembersCostsOneCommit) {
  MemoryServer db(GetParam(), false, txn::SyncMode::Full);
  PipeServer server(db.context());
  // The first write of a region's first atoms sets up more than later ones.
  server.line(call(1, "mem_remember", R"({"text":"warm up"})"));
  ASSERT_NE(server.next().find(R"("inserted":true)"), std::string::npos);
  uint64_t one = 0;
  storage::sys::set_fault_hook(&count_flush);
  for (int i = 0; i < 3; ++i) {
    const uint64_t before = g_flushes.load();
    server.line(call(2, "mem_remember", R"({"text":"alone"})"));
    const std::string answer = server.next();
    EXPECT_NE(answer.find(R"("inserted":true)"), std::string::npos) << answer;
    one = std::max(one, g_flushes.load() - before);
  }
  std::vector<std::string> frames;
  for (int i = 1; i <= kQueued; ++i) frames.push_back(call(i, "mem_remember", R"({"text":"queued )" + std::to_string(i) + R"("})"));
  const uint64_t before = g_flushes.load();
  const std::map<int, std::string> answers = server.queued(frames);
  const uint64_t grouped = g_flushes.load() - before;
  storage::sys::set_fault_hook(nullptr);
  ASSERT_EQ(answers.size(), static_cast<size_t>(kQueued));
  for (const auto& [id, answer] : answers)
    EXPECT_NE(answer.find(R"("id":)" + std::to_string(4 + id) + R"(,"inserted":true)"), std::string::npos) << answer;
  EXPECT_GT(one, 0u);
  EXPECT_LE(grouped, one) << "one alone costs " << one;
}

std::atomic<int> g_failures_left{0};
std::atomic<const char*> g_failing_call{nullptr};

int fail_once(const char* call) {
  if (std::strcmp(call, g_failing_call.load()) == 0 && g_failures_left.fetch_sub(1) > 0) return EIO;
  return 0;
}

// A group whose write fails leaves nothing and its calls run alone: every
// call that answers with an id has its atom stored under that id, and a
// call that answers with an error has none.
TEST_P(RememberGroup, AFailedGroupWriteLeavesEachCallToRunAlone) {
  for (const char* failing : {"pwrite", "fdatasync"}) {
    MemoryServer db(GetParam(), false, txn::SyncMode::Full);
    PipeServer server(db.context());
    server.line(call(1, "mem_remember", R"({"text":"warm up"})"));
    ASSERT_NE(server.next().find(R"("inserted":true)"), std::string::npos);
    std::vector<std::string> frames;
    for (int i = 1; i <= kQueued; ++i)
      frames.push_back(call(i, "mem_remember", R"({"text":"queued )" + std::to_string(i) + R"("})"));
    g_failing_call = failing;
    g_failures_left = 1;
    storage::sys::set_fault_hook(&fail_once);
    const std::map<int, std::string> answers = server.queued(frames);
    storage::sys::set_fault_hook(nullptr);
    EXPECT_LE(g_failures_left.load(), 0) << failing << " never failed";
    ASSERT_EQ(answers.size(), static_cast<size_t>(kQueued));
    static const std::regex stored(R"re(\{"id":(\d+),"inserted":true,"status":"stored"\})re");
    std::vector<std::string> ids;
    for (const auto& [i, answer] : answers) {
      std::smatch m;
      if (!std::regex_search(answer, m, stored)) {
        EXPECT_NE(answer.find(R"("isError":true)"), std::string::npos) << answer;
        continue;
      }
      const std::string got = db.ok("mem_get", R"({"ids":[)" + m[1].str() + "]}");
      EXPECT_NE(got.find(R"("text":"queued )" + std::to_string(i) + R"(")"), std::string::npos)
          << failing << ": call " << i << " answered id " << m[1] << " which holds " << got;
      ids.push_back(m[1]);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << failing;
    EXPECT_FALSE(ids.empty()) << failing;
  }
}

INSTANTIATE_TEST_SUITE_P(Regions, RememberGroup, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace dz::mcp::testing
