#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mcp/pipe_lines.hpp"
#include "mcp/server/stdio.hpp"
#include "mcp/server/tool.hpp"
#include "mcp/test_tools.hpp"

namespace dz::mcp {
namespace {

const bool kToolsAdded = (add_tools_for_testing(testing::make_test_tools), true);

constexpr uint64_t kL = 10485760;
constexpr const char* kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// A server on two pipes: the test writes frames and reads answer lines.
class StdioServer {
 public:
  explicit StdioServer(StdioServerOptions options = {}, bool close_output = false, int stop_fd = -1) {
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    in_write_ = in[1];
    out_read_ = out[0];
    if (close_output) {
      close(out_read_);
      out_read_ = -1;
    }
    server_ = std::thread([this, options, in0 = in[0], out1 = out[1], stop_fd] {
      result_ = serve_stdio(context_, options, in0, out1, stop_fd);
      close(in0);
      close(out1);
    });
  }
  ~StdioServer() {
    end_input();
    if (server_.joinable()) server_.join();
    if (out_read_ >= 0) close(out_read_);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = write(in_write_, bytes.data(), bytes.size());
      if (n <= 0) return;  // the server stopped reading
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void line(std::string_view frame) {
    send(frame);
    send("\n");
  }
  void end_input() {
    if (in_write_ >= 0) close(in_write_);
    in_write_ = -1;
  }

  // The next answer line (without its newline); empty at end of output.
  std::string next() { return dz::mcp::testing::next_line(out_read_, pending_); }
  // Everything until the server ends, and its outcome.
  std::vector<std::string> rest() {
    end_input();
    std::vector<std::string> lines;
    for (std::string l = next(); !l.empty(); l = next()) lines.push_back(l);
    server_.join();
    return lines;
  }
  std::string outcome() {
    if (server_.joinable()) server_.join();
    return result_ ? "ok" : result_.error().text;
  }

 private:
  ServerContext context_{nullptr, "default", false, nullptr};
  std::thread server_;
  Result<void, StdioError> result_;
  int in_write_ = -1;
  int out_read_ = -1;
  std::string pending_;
};

std::string err(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":")" + message + R"("},"id":)" + id +
         R"(,"jsonrpc":"2.0"})";
}

std::string modern(const std::string& id, const std::string& method, const std::string& params = "") {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":")" + method + R"(","params":{)" + params +
         (params.empty() ? "" : ",") + kMeta + "}}";
}

std::string call(const std::string& id, const std::string& tool, const std::string& args = "{}") {
  return modern(id, "tools/call", R"("name":")" + tool + R"(","arguments":)" + args);
}

const char* kInitialize =
    R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"1999-01-01","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

void wait_for_file(const std::string& path) {
  struct stat st;
  while (::stat(path.c_str(), &st) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string temp_path(const char* name) {
  return (std::filesystem::temp_directory_path() / (std::string(name) + "." + std::to_string(getpid()))).string();
}

TEST(StdioServer, LegacyConnectionSequence) {
  StdioServer s;
  struct Step {
    std::string frame;
    std::string answer;  // empty: no answer expected before the next step
  } steps[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})",
       err("1", -32600, "legacy stdio connections must initialize before other requests")},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})", err("1", -32602, "initialize requires a protocol version")},
      {kInitialize,
       R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":{"resources":{},"tools":{}},"protocolVersion":"2025-11-25","serverInfo":{"name":"vantrel-mem","version":"2.7.0"}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})",
       err("3", -32600, "legacy initialization is incomplete: send notifications/initialized first")},
      {R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", R"({"id":1.0,"jsonrpc":"2.0","result":{}})"},
      {kInitialized, ""},
      {R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", R"({"id":1e3,"jsonrpc":"2.0","result":{}})"},
      {kInitialize, err("2", -32600, "legacy initialization has already completed")},
      {modern("4", "tools/list"), err("4", -32600, "modern request metadata is not valid on a legacy stdio connection")},
      {R"({"jsonrpc":"2.0","id":50,"method":"Ping"})", err("50", -32601, "method not found: Ping")},
      {R"({"jsonrpc":"2.0","id":51,"method":"ping","params":null})", err("51", -32600, "invalid request: params must be an object")},
      {R"({"jsonrpc":"2.0","id":9007199254740993.0,"method":"ping"})", err("null", -32600, "invalid request: id must be a string or integer")},
      {R"({"jsonrpc":"2.0","id":")" + std::string(255, 'a') + R"(","method":"ping"})",
       err("null", -32600, "invalid request: serialized id exceeds 256 bytes")},
      {R"({"jsonrpc":"2.0","id":")" + std::string(254, 'a') + R"(","method":"ping"})",
       R"({"id":")" + std::string(254, 'a') + R"(","jsonrpc":"2.0","result":{}})"},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/list","params":{"cursor":null}})", err("6", -32602, "this list does not accept a cursor")},
      {R"({"jsonrpc":"2.0","id":61,"method":"tools/call","params":{"name":"MEM_GET"}})", err("61", -32602, "unknown tool: MEM_GET")},
      {R"({"jsonrpc":"2.0","id":62,"method":"resources/read","params":{"uri":"file:///x"}})", err("62", -32602, "no resource handles uri: file:///x")},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})", ""},
      {R"({"jsonrpc":"2.0","method":"notifications/whatever"})", ""},
      {R"({"a":1} x)", err("null", -32700, "parse error: invalid JSON")},
      {"\xFF\xFE", err("null", -32700, "parse error: invalid JSON")},
      {std::string(128, '[') + std::string(128, ']'),
       err("null", -32600, "invalid request: JSON nests deeper than 127 levels")},
      {std::string(128, '[') + std::string(127, ']'), err("null", -32700, "parse error: invalid JSON")},
      {std::string(127, '[') + std::string(127, ']'), err("null", -32600, "invalid request: expected an object")},
      {"   \t \xE3\x80\x80 ", ""},
      {"", ""},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})" "\r", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
  };
  for (const Step& step : steps) {
    s.line(step.frame);
    if (!step.answer.empty()) {
      EXPECT_EQ(s.next(), step.answer) << step.frame;
    }
  }
  EXPECT_TRUE(s.rest().empty()) << "notifications and blank lines are never answered";
  EXPECT_EQ(s.outcome(), "ok");
}

TEST(StdioServer, ModernConnectionSequence) {
  StdioServer s;
  s.line(modern("3", "tools/list").replace(modern("3", "tools/list").find("2026-07-28"), 10, "2025-11-25"));
  EXPECT_EQ(s.next(), R"({"error":{"code":-32022,"data":{"requested":"2025-11-25","supported":["2026-07-28"]},"message":"unsupported protocol version"},"id":3,"jsonrpc":"2.0"})");
  s.line(modern("1", "server/discover"));
  EXPECT_NE(s.next().find(R"("supportedVersions":["2026-07-28","2025-11-25","2025-06-18"],"ttlMs":3600000)"), std::string::npos);
  s.line(kInitialize);  // a discovered connection may still go legacy
  EXPECT_NE(s.next().find(R"("protocolVersion":"2025-11-25")"), std::string::npos);
  StdioServer m;
  m.line(modern("1", "tools/list"));
  EXPECT_NE(m.next().find(R"("resultType":"complete")"), std::string::npos);
  m.line(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
  EXPECT_EQ(m.next(), err("2", -32600, "modern stdio requests require per-request protocol metadata"));
  m.line(modern("3", "ping"));
  EXPECT_EQ(m.next(), err("3", -32601, "method not found: ping"));
}

TEST(StdioServer, DuplicateIdsWhileInFlight) {
  StdioServer s;
  const std::string started = temp_path("dup-started");
  s.line(call("7", "test_block", R"({"started_file":")" + started + R"("})"));
  wait_for_file(started);
  s.line(call("7.0", "test_echo"));
  EXPECT_EQ(s.next(), err("null", -32600, "invalid request: duplicate in-flight id"));
  s.line(call("\"7\"", "test_echo"));  // a string id is another key
  s.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"x"}})");
  EXPECT_NE(s.next().find(R"("id":"7")"), std::string::npos);
  s.line(call("7", "test_echo"));  // retired at once: the id is free again
  EXPECT_NE(s.next().find(R"("id":7,)"), std::string::npos);
  std::filesystem::remove(started);
}

// A client may send an id again as soon as it has read that id's answer:
// the id is free by the time its answer can be read.
TEST(StdioServer, AnIdIsFreeOnceItsAnswerIsRead) {
  StdioServer s;
  for (int round = 0; round < 2000; ++round) {
    s.line(call("5", "test_echo"));
    const std::string answer = s.next();
    ASSERT_NE(answer.find(R"("id":5,)"), std::string::npos) << "round " << round << ": " << answer;
  }
}

TEST(StdioServer, AdmissionLimitsAndCancellation) {
  StdioServer s;
  const std::string started = temp_path("busy-started");
  testing::g_counted_calls = 0;
  s.line(call("1", "test_block", R"({"started_file":")" + started + R"("})"));
  wait_for_file(started);
  for (int id = 2; id <= 17; ++id) s.line(call(std::to_string(id), "test_count"));
  s.line(call("18", "test_count"));
  EXPECT_EQ(s.next(), R"({"error":{"code":-31998,"data":{"maxPendingBytes":33554432,"maxPendingRequests":16,"reason":"request queue is full"},"message":"server is busy"},"id":18,"jsonrpc":"2.0"})");
  // Cancelled while queued: never runs; cancelled while running: its
  // answer is dropped.
  s.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})");
  s.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  std::vector<std::string> answers = s.rest();
  ASSERT_EQ(answers.size(), 15u);
  for (size_t i = 0; i < answers.size(); ++i)
    EXPECT_NE(answers[i].find(R"("id":)" + std::to_string(i + 3) + ","), std::string::npos) << answers[i];
  EXPECT_EQ(testing::g_counted_calls.load(), 15u);
  EXPECT_EQ(s.outcome(), "ok") << "cancelled requests are not owed an answer";
  std::filesystem::remove(started);
}

TEST(StdioServer, PendingByteBudget) {
  StdioServer s;
  const std::string started = temp_path("budget-started");
  s.line(call("1", "test_block", R"({"started_file":")" + started + R"("})"));
  wait_for_file(started);
  auto padded = [](int id) {
    std::string frame = modern(std::to_string(id), "tools/list", R"("pad":"")");
    frame.insert(frame.find(R"("pad":")") + 7, kL - frame.size(), 'x');
    return frame;
  };
  for (int id = 2; id <= 5; ++id) s.line(padded(id));
  EXPECT_EQ(s.next(), R"({"error":{"code":-31998,"data":{"maxPendingBytes":33554432,"maxPendingRequests":16,"reason":"pending byte budget exceeded"},"message":"server is busy"},"id":5,"jsonrpc":"2.0"})");
  s.line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})");
  EXPECT_EQ(s.rest().size(), 3u);
}

TEST(StdioServer, FrameLimits) {
  std::string exact = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"p":""}})";
  exact.insert(exact.size() - 3, kL - exact.size(), 'x');
  const std::string too_long = err("null", -32600, "invalid request: frame exceeds 10485760 bytes");
  {
    StdioServer s;
    s.line(exact);
    EXPECT_EQ(s.next(), err("1", -32600, "legacy stdio connections must initialize before other requests"));
    // Over the limit (the carriage return counts toward it): skipped to its
    // newline and refused, and the next frame is served. One longer than the
    // read chunk and the pipe is skipped as well.
    s.line(exact + "\r");
    EXPECT_EQ(s.next(), too_long);
    s.line(exact + std::string(3 * kL, 'y'));
    EXPECT_EQ(s.next(), too_long);
    s.line(modern("2", "tools/list"));
    EXPECT_NE(s.next().find(R"("id":2,"jsonrpc":"2.0","result":{)"), std::string::npos);
    EXPECT_TRUE(s.rest().empty());
    EXPECT_EQ(s.outcome(), "ok");
  }
  {
    StdioServer s;
    s.send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_TRUE(s.rest().empty()) << "a frame without its newline is not processed";
    EXPECT_EQ(s.outcome(), "stdio frame ended before newline delimiter");
  }
  {
    StdioServer s;
    s.send(exact + "x");
    EXPECT_TRUE(s.rest().empty()) << "an oversized frame is answered only at its newline";
    EXPECT_EQ(s.outcome(), "stdio frame ended before newline delimiter");
  }
}

// The command's Ctrl-C: once the stop descriptor is readable the reader
// ends as at end of input, though its input is still open, and what was
// admitted is still answered.
TEST(StdioServer, StopDescriptorEndsInputWhileItIsOpen) {
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const std::string started = temp_path("dz-mcp-stop-started");
  const std::string until = temp_path("dz-mcp-stop-until");
  ::unlink(started.c_str());
  ::unlink(until.c_str());
  {
    StdioServer s({}, false, stop[0]);
    s.line(call("1", "test_block", R"({"started_file":")" + started + R"(","until_file":")" + until + R"("})"));
    wait_for_file(started);
    s.line("not json");  // answered by the reader: it has taken everything sent so far
    EXPECT_EQ(s.next(), err("null", -32700, "parse error: invalid JSON"));
    ASSERT_EQ(write(stop[1], "", 1), 1);
    s.line("not json");  // never read
    ::close(::open(until.c_str(), O_CREAT | O_WRONLY, 0600));
    EXPECT_EQ(s.rest(), std::vector<std::string>{R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"vantrel-mem","version":"2.7.0"}},"content":[{"text":"{\"released\":true}","type":"text"}],"isError":false,"resultType":"complete","structuredContent":{"released":true}}})"});
    EXPECT_EQ(s.outcome(), "ok");
  }
  ::unlink(started.c_str());
  ::unlink(until.c_str());
  close(stop[0]);
  close(stop[1]);
}

TEST(StdioServer, ResultsUpToTheFrameLimit) {
  StdioServer s;
  // The pad appears twice in the answer: in the text and the structured
  // content.
  // Each call has its own id: an answered id retires only after its write.
  s.line(call("1", "test_sized", R"({"bytes":0})"));
  const std::string empty = s.next();
  ASSERT_EQ((kL - empty.size()) % 2, 0u) << "the pad appears twice";
  const uint64_t fits = (kL - empty.size()) / 2;
  s.line(call("2", "test_sized", R"({"bytes":)" + std::to_string(fits) + "}"));
  EXPECT_EQ(s.next().size(), kL);
  s.line(call("3", "test_sized", R"({"bytes":)" + std::to_string(fits + 1) + "}"));
  EXPECT_EQ(s.next(), R"({"error":{"code":-32603,"data":{"hint":"narrow the query or lower its limit","maxFrameBytes":10485760},"message":"response exceeds stdio frame limit"},"id":3,"jsonrpc":"2.0"})");
}

TEST(StdioServer, EndOfInputAnswersEveryAdmittedRequest) {
  StdioServer s;
  testing::g_counted_calls = 0;
  s.line(kInitialize);
  EXPECT_NE(s.next().find("protocolVersion"), std::string::npos);
  s.line(kInitialized);
  for (int id = 10; id < 20; ++id)
    s.line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":"test_count"}})");
  const std::vector<std::string> answers = s.rest();
  ASSERT_EQ(answers.size(), 10u);
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(answers[i], R"({"id":)" + std::to_string(10 + i) + R"(,"jsonrpc":"2.0","result":{"content":[{"text":"{\"call\":)" +
                              std::to_string(i + 1) + R"(}","type":"text"}],"isError":false,"structuredContent":{"call":)" +
                              std::to_string(i + 1) + "}}}");
  EXPECT_EQ(s.outcome(), "ok");
}

TEST(StdioServer, OutputFailureReportsDroppedRequests) {
  StdioServer s({}, /*close_output=*/true);
  // Five admitted requests, the first running until cancelled; the parse
  // error after them is the first write, which fails.
  s.line(call("1", "test_block"));
  for (int id = 2; id <= 5; ++id) s.line(call(std::to_string(id), "test_count"));
  s.line("not json");
  s.end_input();
  EXPECT_EQ(s.outcome(), "5 admitted requests were dropped without an answer");
}

TEST(StdioServer, RateLimitRefusesTheSecondCall) {
  StdioServer s(StdioServerOptions{kL, 1, false});
  s.line(call("1", "test_echo"));
  EXPECT_NE(s.next().find(R"("result")"), std::string::npos);
  s.line(modern("2", "tools/list"));  // other methods are never limited
  EXPECT_NE(s.next().find(R"("result")"), std::string::npos);
  s.line(call("3", "test_echo"));
  const std::string refused = s.next();
  EXPECT_EQ(refused.substr(0, 61), R"({"error":{"code":-31999,"data":{"burst":1,"limitPerMinute":1,)");
  EXPECT_NE(refused.find(R"("message":"tool invocation rate limit exceeded"},"id":3,"jsonrpc":"2.0"})"), std::string::npos);
}

TEST(StdioServer, RefusesBadOptions) {
  ServerContext context{nullptr, "default", false, nullptr};
  for (StdioServerOptions options : {StdioServerOptions{511, 1, false}, StdioServerOptions{512, 0, false}}) {
    auto r = serve_stdio(context, options, -1, -1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "stdio frame limit must be at least 512 bytes and tool rate limit must be non-zero");
  }
}

}  // namespace
}  // namespace dz::mcp
