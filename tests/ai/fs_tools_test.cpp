// The filesystem tools through the tool table, including what they do when
// another process changes the tree under them and when a write fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ai/tools/fs_beneath.hpp"
#include "ai/tools/fs_tools.hpp"
#include "ai/tools/path_resolution.hpp"
#include "json/json_writer.hpp"
#include "tool_harness.hpp"

namespace dz::ai {
namespace {

using testing::call_tool;
using testing::outcome_text;
using testing::ScratchDir;

class FsTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("root/c");
    dir.mkdir("outside");
    dir.write("root/b", "bee");
    dir.write("root/a", "ay");
    dir.write("outside/secret", "OUTSIDE");
    dir.symlink(dir / "root/c", "root/link_to_dir");
    root = dir / "root";
    table = make_table({root});
  }
  static ToolTable make_table(std::vector<std::string> roots) {
    ToolTable t;
    t.register_tool(std::make_unique<ListDirTool>(roots));
    t.register_tool(std::make_unique<FileReadTool>(roots));
    t.register_tool(std::make_unique<FileWriteTool>(roots));
    return t;
  }
  std::string call(std::string name, std::string_view args) { return outcome_text(call_tool(table, name, args)); }
  // Entries of the scratch tree other than the ones named.
  std::vector<std::string> entries_of(std::string_view rel) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir / rel)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir dir;
  std::string root;
  ToolTable table;
};

TEST_F(FsTools, SpecsAndPermissionsNameTheRoots) {
  auto specs = table.specs();
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[1].description,
            "Read a UTF-8 text file inside " + root + ". The path may be absolute or relative to that directory.");
  EXPECT_EQ(json::render_json(specs[2].input_schema).value(),
            R"({"properties":{"contents":{"description":"the text to write","type":"string"},"path":{"description":"absolute path, or a path relative to )" +
                root + R"(","type":"string"}},"required":["path","contents"],"type":"object"})");
  EXPECT_EQ(table.permissions_of("file_read")->filesystem, (FilesystemPermission{{root}, {}}));
  EXPECT_EQ(table.permissions_of("file_write")->filesystem, (FilesystemPermission{{}, {root}}));
  EXPECT_FALSE(table.permissions_of("list_dir")->exec.has_value());
  EXPECT_EQ(ListDirTool({}).spec().description.substr(0, 40), "List one directory level inside an allow");
}

TEST_F(FsTools, ListDirListsOneSortedLevel) {
  const std::string listing = "ok: {\"entries\":[{\"is_dir\":false,\"name\":\"a\"},{\"is_dir\":false,\"name\":\"b\"},"
                              "{\"is_dir\":true,\"name\":\"c\"},{\"is_dir\":false,\"name\":\"link_to_dir\"}],"
                              "\"path\":\"" + root + "\"}";
  for (const char* args : {"{}", R"({"path":"."})", R"({"path":"  "})", R"({"path":7})"}) {
    EXPECT_EQ(call("list_dir", args), listing) << args;
  }
  EXPECT_EQ(call("list_dir", R"({"path":"c"})"), "ok: {\"entries\":[],\"path\":\"" + root + "/c\"}");
  EXPECT_EQ(call("list_dir", R"({"path":"a"})"), "bad arguments for list_dir: path is not a directory");
  EXPECT_EQ(call("list_dir", R"({"path":"../outside"})"), "tool list_dir failed: path outside allowed roots");
  ToolTable rootless = make_table({});
  EXPECT_EQ(outcome_text(call_tool(rootless, "list_dir", "{}")), "tool list_dir failed: no allowed roots");
}

TEST_F(FsTools, FileReadReturnsTextUpToTheCap) {
  dir.write("root/exact", std::string(kFileReadCap, 'x'));
  dir.write("root/over", std::string(kFileReadCap + 1, 'x'));
  dir.write("root/latin1", "caf\xe9");
  auto exact = call_tool(table, "file_read", R"({"path":"exact"})");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), kFileReadCap);
  const std::pair<const char*, std::string> cases[] = {
      {R"({"path":"a"})", "ok: ay"},
      {R"({"path":"over"})", "tool file_read failed: file is 1048577 bytes, over the 1048576-byte cap"},
      {R"({"path":"latin1"})", "tool file_read failed: read: stream did not contain valid UTF-8"},
      {R"({"path":"c"})", "bad arguments for file_read: path is a directory, not a file"},
      {R"({"path":"../x"})", "tool file_read failed: ../x did not resolve inside an allowed root; give an absolute "
                             "path or one relative to [\"" + root + "\"]"},
      {R"({"path":"../outside/secret"})", "tool file_read failed: path outside allowed roots"},
      {R"({})", "bad arguments for file_read: missing string 'path'"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(call("file_read", args), expected) << args;
}

TEST_F(FsTools, FileReadOfAFifoDoesNotHang) {
  ASSERT_EQ(mkfifo((dir / "root/fifo").c_str(), 0600), 0);
  EXPECT_EQ(call("file_read", R"({"path":"fifo"})"), "ok: ");
}

TEST_F(FsTools, FileWriteReplacesWholeFiles) {
  EXPECT_EQ(call("file_write", R"({"path":"new.txt","contents":"hello"})"),
            "ok: {\"bytes\":5,\"path\":\"" + root + "/new.txt\",\"status\":\"written\"}");
  EXPECT_EQ(call("file_write", R"({"path":"new.txt","contents":"hi"})").substr(0, 15), "ok: {\"bytes\":2,");
  EXPECT_EQ(dir.read("root/new.txt"), "hi");

  ASSERT_EQ(chmod((dir / "root/a").c_str(), 0640), 0);
  dir.symlink(dir / "root/a", "root/to_a");
  EXPECT_EQ(call("file_write", R"({"path":"to_a","contents":"via link"})"),
            "ok: {\"bytes\":8,\"path\":\"" + root + "/a\",\"status\":\"written\"}");
  EXPECT_EQ(dir.read("root/a"), "via link");
  EXPECT_EQ(std::filesystem::status(dir / "root/a").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "root/to_a"));

  EXPECT_EQ(call("file_write", R"({"path":"fresh"})"), "bad arguments for file_write: missing string 'contents'");
  EXPECT_FALSE(std::filesystem::exists(dir / "root/fresh"));
  EXPECT_EQ(call("file_write", R"({"path":"c","contents":"x"})"),
            "bad arguments for file_write: path is a directory, not a file");
  EXPECT_EQ(call("file_write", R"({"path":"../outside/secret","contents":"x"})"),
            "tool file_write failed: path outside allowed roots");
  EXPECT_EQ(dir.read("outside/secret"), "OUTSIDE");
  EXPECT_EQ(entries_of("root"), (std::vector<std::string>{"a", "b", "c", "link_to_dir", "new.txt", "to_a"}));
}

// A NUL in a path would end the path where the system reads it, so each tool
// must refuse the call before it touches any file, however the NUL sits.
TEST_F(FsTools, PathsHoldingNulAreRefusedBeforeAnyFileIsTouched) {
  struct Case {
    const char* tool;
    std::string args;
  };
  const std::string abs_a = dir / "root/a";
  const Case cases[] = {
      {"file_write", R"({"path":"a\u0000.bak","contents":"OVERWRITTEN"})"},
      {"file_write", R"({"path":"\u0000","contents":"OVERWRITTEN"})"},
      {"file_write", R"({"path":")" + abs_a + R"(\u0000x","contents":"OVERWRITTEN"})"},
      {"file_write", R"({"path":"c/\u0000/../../a","contents":"OVERWRITTEN"})"},
      {"file_read", R"({"path":"b\u0000.bak"})"},
      {"file_read", R"({"path":")" + abs_a + R"(\u0000"})"},
      {"list_dir", R"({"path":"c\u0000"})"},
      {"list_dir", R"({"path":".\u0000"})"},
      {"list_dir", R"({"path":"\u0000"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(call(c.tool, c.args), std::string("bad arguments for ") + c.tool +
                                        ": path holds a NUL character, which no file name can hold");
  }
  EXPECT_EQ(dir.read("root/a"), "ay");
  EXPECT_EQ(entries_of("root"), (std::vector<std::string>{"a", "b", "c", "link_to_dir"}));
  EXPECT_EQ(entries_of("root/c"), std::vector<std::string>{});
  // A root holding NUL is not cut to another directory either.
  EXPECT_EQ(canonicalize(root + std::string("\0/c", 3)).error(), EINVAL);
}

// A directory resolved inside the root is swapped for a link leading out
// before the tool opens it: the open must refuse, not follow.
TEST_F(FsTools, OpenAfterResolutionRefusesASwappedInLink) {
  dir.write("root/c/f", "inside");
  dir.write("outside/f", "OUTSIDE");
  auto resolved = resolve_read_path("file_read", "c/f", {root});
  ASSERT_TRUE(resolved);
  std::filesystem::rename(dir / "root/c", dir / "root/c_old");
  dir.symlink(dir / "outside", "root/c");
  for (auto opener : {&open_beneath, &open_beneath_by_components}) {
    auto opened = opener(root, path_below(resolved->path, root), O_RDONLY, 0);
    ASSERT_FALSE(opened);
    EXPECT_EQ(beneath_error("file_read", "stat", opened.error()).display(),
              "tool file_read failed: path outside allowed roots");
  }
  // Through the old directory, both still open the file inside.
  for (auto opener : {&open_beneath, &open_beneath_by_components}) {
    auto opened = opener(root, "c_old/f", O_RDONLY, 0);
    ASSERT_TRUE(opened);
    char buf[16] = {};
    EXPECT_EQ(read(opened->get(), buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "inside");
  }
  auto final_link = open_beneath_by_components(root, "c", O_RDONLY);
  ASSERT_FALSE(final_link);
  EXPECT_TRUE(final_link.error().escaped);
}

// d/flip is flipped between a directory inside and a link to the outside
// while the tools read and write through it: no byte outside is read or
// changed.
TEST_F(FsTools, FlippingLinkNeverLeaksOutside) {
  dir.mkdir("root/in");
  dir.write("root/in/f", "inside");
  dir.write("outside/f", "OUTSIDE");
  dir.symlink(dir / "outside", "root/out_link");
  ASSERT_EQ(std::rename((dir / "root/in").c_str(), (dir / "root/flip").c_str()), 0);
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    const std::string a = dir / "root/flip", b = dir / "root/out_link";
    // Swap the directory and the link atomically, over and over.
    for (int i = 0; i < 10000 && !stop.load(); ++i) renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int inside_reads = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  while (!stop.load()) {
    std::string read = call("file_read", R"({"path":"flip/f"})");
    EXPECT_EQ(read.find("OUTSIDE"), std::string::npos);
    if (read == "ok: inside") ++inside_reads;
    call("file_write", R"({"path":"flip/f","contents":"inside"})");
    if (std::chrono::steady_clock::now() > until) stop = true;
  }
  flipper.join();
  EXPECT_EQ(dir.read("outside/f"), "OUTSIDE");
  for (const auto& e : std::filesystem::directory_iterator(dir / "outside")) {
    std::string name = e.path().filename();
    EXPECT_TRUE(name == "f" || name == "secret") << name;
  }
}

// A write that the file-size limit stops leaves the old file whole and no
// temporary file behind. Runs in a child so the limit stays there.
TEST_F(FsTools, FailedWriteKeepsTheOldContents) {
  dir.write("root/target", "old");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    std::string args = R"({"path":"target","contents":")" + std::string(8192, 'n') + "\"}";
    std::string got = outcome_text(call_tool(table, "file_write", args));
    _exit(got == "tool file_write failed: write: File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw another error";
  EXPECT_EQ(dir.read("root/target"), "old");
  EXPECT_EQ(entries_of("root"), (std::vector<std::string>{"a", "b", "c", "link_to_dir", "target"}));
}

}  // namespace
}  // namespace dz::ai
