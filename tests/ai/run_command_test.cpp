// The command tool through the tool table: argument forms, the allowlist,
// time limits, output caps, and what the child inherits (environment,
// descriptors, signal state) and leaves behind (processes, threads).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ai/tools/child_process.hpp"
#include "ai/tools/run_command_tool.hpp"
#include "json/json_writer.hpp"
#include "tool_harness.hpp"

namespace dz::ai {
namespace {

using testing::call_tool;
using testing::outcome_text;
using testing::parse;
using testing::ScratchDir;

const std::vector<std::string> kPrograms = {"printf", "sh", "sleep", "head", "env", "ls", "true", "no-such-program-x"};

class RunCommand : public ::testing::Test {
 protected:
  ToolTable table_with_timeout(uint64_t timeout_ms) {
    ToolTable t;
    auto tool = RunCommandTool::build(kPrograms, dir.path(), timeout_ms);
    EXPECT_TRUE(tool);
    t.register_tool(std::move(*tool));
    return t;
  }
  // The call's output object; fails the test on a tool error.
  json::JsonValue run(const ToolTable& t, std::string_view args) {
    auto out = call_tool(t, "run_command", args);
    EXPECT_TRUE(out) << args << ": " << outcome_text(out);
    return out ? parse(*out) : json::JsonValue();
  }
  static std::string stdout_of(const json::JsonValue& v) { return v.as_object().find("stdout")->as_string(); }

  ScratchDir dir;
  ToolTable table = table_with_timeout(10000);
};

TEST_F(RunCommand, ArgumentForms) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"program":"printf","args":["%s|","x y","z"]})", "x y|z|"},
      {R"({"program":"printf","args":"%s|  -l\t-a "})", "-l|-a|"},
      {R"({"program":"printf","args":" [\"%s|\", \"-l\"] "})", "-l|"},
      // Literal tokens, no shell: printf's format is "%s;".
      {R"({"program":"printf","args":"%s; rm -rf /"})", "rm;-rf;/;"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(stdout_of(run(table, args)), expected) << args;
  EXPECT_EQ(stdout_of(run(table, R"({"program":"ls","args":null})")), "");
  const std::pair<const char*, const char*> bad[] = {
      {R"({"program":"printf","args":"[oops"})",
       "bad arguments for run_command: 'args' looks like a malformed JSON array; send a real array of strings, "
       "e.g. [\"test\", \"--release\"]"},
      {R"({"program":"printf","args":3})",
       "bad arguments for run_command: 'args' must be an array of strings (e.g. [\"test\", \"--release\"]) or a "
       "single string split on whitespace into literal tokens (e.g. \"test --release\")"},
      {R"({"program":"printf","args":[1]})",
       "bad arguments for run_command: every element of the 'args' array must be a string, e.g. [\"test\", "
       "\"--release\"]"},
      {R"({"args":[]})", "bad arguments for run_command: missing string 'program'"},
      {R"({"program":"cat"})",
       "tool run_command failed: program \"cat\" not in allowlist; allowed programs: [\"printf\", \"sh\", "
       "\"sleep\", \"head\", \"env\", \"ls\", \"true\", \"no-such-program-x\"]"},
      {R"({"program":"no-such-program-x"})",
       "tool run_command failed: spawn no-such-program-x: No such file or directory (os error 2)"},
      {R"({"program":"printf","args":["a\u0000b"]})",
       "tool run_command failed: spawn printf: nul byte found in provided data"},
  };
  for (const auto& [args, expected] : bad) EXPECT_EQ(outcome_text(call_tool(table, "run_command", args)), expected);
}

TEST_F(RunCommand, ProgramNamesMustBeBareBasenames) {
  for (const char* name : {"/bin/ls", "../ls", "l s", "ls\u00a0", "run.bat", "RUN.BAT.", "tool.js", ".js", "", "...",
                           "a\\b", "x\x01", "w.WSF", "x.com"}) {
    EXPECT_TRUE(is_path_like_program(name)) << name;
    std::string args = "{\"program\":" + json::render_json(json::JsonValue::string(name)).value() + "}";
    EXPECT_EQ(outcome_text(call_tool(table, "run_command", args)),
              "tool run_command failed: program must be a bare basename (no path separator, no '..', no "
              "whitespace, and not a .bat/.cmd/.com/script wrapper)")
        << name;
  }
  for (const char* name : {"ls", "python3.11", "js", "a.jsx", "x-y_z"}) EXPECT_FALSE(is_path_like_program(name)) << name;
}

TEST_F(RunCommand, BuilderChecksNamesDropsRepeatsAndResolvesTheDirectory) {
  dir.mkdir("work");
  dir.symlink(dir / "work", "work_link");
  auto tool = RunCommandTool::build({"ls", "ls", "cat"}, dir / "work_link", 1500);
  ASSERT_TRUE(tool);
  EXPECT_EQ((*tool)->permissions().exec, (ExecPermission{{"ls", "cat"}, dir / "work", 1500}));
  EXPECT_FALSE((*tool)->permissions().filesystem.has_value());
  EXPECT_EQ((*tool)->spec().name, "run_command");
  EXPECT_NE((*tool)->spec().description.find("in the working directory " + dir / "work" + " and capture"),
            std::string::npos);
  auto bad_name = RunCommandTool::build({"ls", "/bin/ls"}, dir.path(), 1);
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().display(), "tool run_command failed: allowed program \"/bin/ls\" must be a bare basename");
  auto bad_dir = RunCommandTool::build({"ls"}, "/nonexistent", 1);
  ASSERT_FALSE(bad_dir);
  EXPECT_EQ(bad_dir.error().display(),
            "tool run_command failed: working dir /nonexistent is not resolvable: No such file or directory (os "
            "error 2)");
}

TEST_F(RunCommand, ExitStatusesAndTheWorkingDirectory) {
  dir.write("marker", "");
  EXPECT_EQ(render_json(run(table, R"({"program":"sh","args":["-c","echo out; echo err >&2; exit 3"]})")).value(),
            R"({"exit_code":3,"stderr":"err\n","stdout":"out\n","timed_out":false,"truncated":false})");
  EXPECT_TRUE(run(table, R"({"program":"sh","args":["-c","kill -9 $$"]})").as_object().find("exit_code")->is_null());
  EXPECT_EQ(stdout_of(run(table, R"({"program":"ls"})")), "marker\n");
  EXPECT_EQ(stdout_of(run(table, R"({"program":"printf","args":["\u00e9\\377"]})")), "\u00e9\ufffd");
}

TEST_F(RunCommand, TimeLimitKillsTheChild) {
  ToolTable quick = table_with_timeout(200);
  EXPECT_EQ(render_json(run(quick, R"({"program":"sleep","args":["5"]})")).value(),
            R"({"exit_code":null,"stderr":"","stdout":"","timed_out":true,"truncated":false})");
  auto partial = run(quick, R"({"program":"sh","args":["-c","echo before; sleep 5"]})");
  EXPECT_EQ(stdout_of(partial), "before\n");
  EXPECT_TRUE(partial.as_object().find("timed_out")->as_bool());
  ToolTable zero = table_with_timeout(0);
  EXPECT_TRUE(run(zero, R"({"program":"sleep","args":["5"]})").as_object().find("timed_out")->as_bool());
}

TEST_F(RunCommand, OutputBeyondTheCapIsDrainedAndDropped) {
  auto out = run(table, R"({"program":"head","args":["-c","2097152","/dev/zero"]})");
  EXPECT_EQ(stdout_of(out).size(), kCommandOutputCap);
  EXPECT_TRUE(out.as_object().find("truncated")->as_bool());
  EXPECT_EQ(out.as_object().find("exit_code")->number_text(), "0");
  auto exact = run(table, R"({"program":"head","args":["-c","1048576","/dev/zero"]})");
  EXPECT_FALSE(exact.as_object().find("truncated")->as_bool());
}

size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The thread count once it has come back to `expected`, or the last count
// seen after a second: a joined thread can stay listed in /proc for a moment
// after the join returns, while the kernel finishes releasing it.
size_t thread_count_settled_to(size_t expected) {
  size_t n = thread_count();
  for (int i = 0; i < 200 && n != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    n = thread_count();
  }
  return n;
}

// Whether the process has ended: gone, or a zombie waiting for whoever
// inherited it (killed orphans stay so until they are reaped).
bool process_ended(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // pid (comm) state ...: comm may hold spaces, so read after the last ')'.
  size_t close = line.rfind(')');
  return close != std::string::npos && line.substr(close + 2, 1) == "Z";
}

bool ends_soon(long pid) {
  for (int i = 0; i < 1000; ++i) {
    if (process_ended(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// The pids printed one per line.
std::vector<long> pids_in(const std::string& text) {
  std::vector<long> out;
  std::istringstream in(text);
  for (long pid = 0; in >> pid;) out.push_back(pid);
  return out;
}

// The shell prints its own pid (its group id, as it leads the group) and
// that of a sleep it leaves behind.
TEST_F(RunCommand, TimeOutKillsEverythingTheChildStarted) {
  ToolTable quick = table_with_timeout(300);
  size_t threads_before = thread_count();
  auto out = run(quick, R"({"program":"sh","args":["-c","echo $$; sleep 30 & echo $!; sleep 30"]})");
  EXPECT_TRUE(out.as_object().find("timed_out")->as_bool());
  std::vector<long> pids = pids_in(stdout_of(out));
  ASSERT_EQ(pids.size(), 2u) << stdout_of(out);
  EXPECT_TRUE(ends_soon(pids[1]));
  EXPECT_EQ(thread_count_settled_to(threads_before), threads_before);

  // A child that ends but leaves a process holding its pipes: collection
  // stops after the grace period and the leftover is killed.
  auto left = run(table, R"({"program":"sh","args":["-c","sleep 30 & echo $!"]})");
  EXPECT_FALSE(left.as_object().find("timed_out")->as_bool());
  EXPECT_EQ(left.as_object().find("exit_code")->number_text(), "0");
  pids = pids_in(stdout_of(left));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(ends_soon(pids[0]));
  EXPECT_EQ(thread_count_settled_to(threads_before), threads_before);
}

TEST_F(RunCommand, SecretsStayOutOfTheChildEnvironment) {
  const char* hidden[] = {"MY_API_KEY", "my_api_key", "VANTREL_KEY", "APP_PASSPHRASE", "X_KEY", "DB_PASSWORD",
                          "GH_TOKEN", "SOME_SECRET_THING", "CARGO_TARGET_DIR"};
  for (const char* name : hidden) setenv(name, "leak", 1);
  setenv("DZ_VISIBLE_KEYBOARD", "kept", 1);
  std::string env = stdout_of(run(table, R"({"program":"env"})"));
  for (const char* name : hidden) {
    EXPECT_EQ(env.find(std::string(name) + "="), std::string::npos) << name;
    unsetenv(name);
  }
  EXPECT_NE(env.find("DZ_VISIBLE_KEYBOARD=kept"), std::string::npos);
  unsetenv("DZ_VISIBLE_KEYBOARD");
  if (getenv("PATH") != nullptr) EXPECT_NE(env.find("PATH="), std::string::npos);
  if (getenv("HOME") != nullptr) EXPECT_NE(env.find("HOME="), std::string::npos);
  for (const char* name : {"MONKEY", "KEYS", "TOKENIZER", "PATH"}) EXPECT_FALSE(is_withheld_env_name(name)) << name;
}

TEST_F(RunCommand, ChildGetsOnlyStandardDescriptorsAndDefaultSignals) {
  // A descriptor the host left inheritable must still not reach the child.
  int leaky = open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  EXPECT_EQ(stdout_of(run(table, R"({"program":"sh","args":["-c","ls /proc/$$/fd"]})")), "0\n1\n2\n");
  close(leaky);

  // Python ignores SIGPIPE and hosts may block signals: the child starts
  // with neither. `yes` dies silently of SIGPIPE only with the default.
  struct sigaction old_pipe{};
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  sigset_t term, old_mask;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old_mask);
  auto piped = run(table, R"({"program":"sh","args":["-c","yes | head -c 1 >/dev/null"]})");
  auto termed = run(table, R"({"program":"sh","args":["-c","kill -TERM $$; echo alive"]})");
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGPIPE, &old_pipe, nullptr);
  EXPECT_EQ(piped.as_object().find("stderr")->as_string(), "");
  EXPECT_TRUE(termed.as_object().find("exit_code")->is_null());
  EXPECT_EQ(stdout_of(termed), "");
}

}  // namespace
}  // namespace dz::ai
