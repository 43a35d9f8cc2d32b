// Turning a requested path into a path under an allowed root.
#include <gtest/gtest.h>

#include "ai/tools/path_resolution.hpp"
#include "tool_harness.hpp"

namespace dz::ai {
namespace {

using testing::ScratchDir;

std::string read_outcome(std::string_view requested, const std::vector<std::string>& roots) {
  auto r = resolve_read_path("file_read", requested, roots);
  return r ? r->path : r.error().display();
}
std::string write_outcome(std::string_view requested, const std::vector<std::string>& roots) {
  auto r = resolve_write_path("file_write", requested, roots);
  return r ? r->path : r.error().display();
}

class PathResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("p/sub");
    dir.mkdir("pp");
    dir.mkdir("a");
    dir.mkdir("b");
    dir.write("p/notes.txt", "n");
    dir.write("other.txt", "o");
    dir.write("pp/x", "x");
    dir.write("a/both", "a");
    dir.write("b/both", "b");
    dir.write("b/only_b", "b");
    dir.symlink(dir / "other.txt", "p/out_link");
    dir.symlink(dir / "p/sub", "p/in_link");
    dir.symlink(dir / "p/missing", "p/dangling");
    p = dir / "p";
  }
  ScratchDir dir;
  std::string p;
};

TEST_F(PathResolution, ReadsResolveUnderTheFirstRootHoldingThem) {
  const std::string outside = "tool file_read failed: path outside allowed roots";
  EXPECT_EQ(read_outcome("notes.txt", {p}), p + "/notes.txt");
  EXPECT_EQ(read_outcome(p + "/notes.txt", {p}), p + "/notes.txt");
  EXPECT_EQ(read_outcome("../other.txt", {p}), outside);
  EXPECT_EQ(read_outcome("out_link", {p}), outside);
  EXPECT_EQ(read_outcome("in_link", {p}), p + "/sub");
  EXPECT_EQ(read_outcome(dir / "pp/x", {p}), outside);  // /p does not admit /pp
  EXPECT_EQ(read_outcome("only_b", {dir / "a", dir / "b"}), dir / "b/only_b");
  EXPECT_EQ(read_outcome("both", {dir / "a", dir / "b"}), dir / "a/both");
  EXPECT_EQ(read_outcome("/nonexistent/x", {p}),
            "tool file_read failed: /nonexistent/x did not resolve inside an allowed root; give an absolute path "
            "or one relative to [\"" + p + "\"]");
  EXPECT_EQ(read_outcome("notes.txt", {}),
            "tool file_read failed: notes.txt did not resolve inside an allowed root; give an absolute path or "
            "one relative to []");
}

TEST_F(PathResolution, WritesNeedAnExistingDirectoryUnderARoot) {
  EXPECT_EQ(write_outcome("new.txt", {p}), p + "/new.txt");
  EXPECT_EQ(write_outcome("sub//new.txt", {p}), p + "/sub/new.txt");
  EXPECT_EQ(write_outcome("missing/new.txt", {p}),
            "tool file_write failed: missing/new.txt did not resolve inside an allowed root; give an absolute "
            "path or one relative to [\"" + p + "\"]");
  EXPECT_EQ(write_outcome("dangling", {p}).find("did not resolve inside an allowed root") != std::string::npos, true);
  EXPECT_EQ(write_outcome("out_link", {p}), "tool file_write failed: path outside allowed roots");
  EXPECT_EQ(write_outcome("../new.txt", {p}), "tool file_write failed: path outside allowed roots");
  EXPECT_EQ(write_outcome("a/..", {p}), "bad arguments for file_write: path must end in a normal file name");
  for (const char* empty : {"", ".", "/", "..", "./..", "/.."}) {
    EXPECT_EQ(write_outcome(empty, {p}),
              "bad arguments for file_write: path must name a file (it was empty or only '.'/'..')")
        << empty;
    EXPECT_EQ(read_outcome(empty, {p}),
              "bad arguments for file_read: path must name a file (it was empty or only '.'/'..')")
        << empty;
  }
}

TEST(PathRules, PrefixByComponentsLabelsAndQuotedRoots) {
  EXPECT_TRUE(lies_under("/srv/p", "/srv"));
  EXPECT_TRUE(lies_under("/srv/p", "/srv/p"));
  EXPECT_FALSE(lies_under("/srv/pp", "/srv/p"));
  EXPECT_FALSE(lies_under("/srv/pp", "/srv/p/x"));
  EXPECT_TRUE(lies_under("/srv", "/"));
  EXPECT_EQ(path_below("/srv/p/x/y", "/srv/p"), "x/y");
  EXPECT_EQ(path_below("/srv/p", "/srv/p"), "");
  EXPECT_EQ(root_label({}), "an allowed directory");
  EXPECT_EQ(root_label({"/a", "/b"}), "/a");
  EXPECT_EQ(unresolved_path_error("t", "x", {"/q\"\\\n\x01", std::string("/\xff")}, false).message,
            "x did not resolve inside an allowed root; give an absolute path or one relative to "
            "[\"/q\\\"\\\\\\n\\u{1}\", \"/\\xFF\"]");
  auto roots = canonical_roots("file_read", {"/nonexistent"});
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error().display(),
            "tool file_read failed: allowed root /nonexistent is not resolvable: No such file or directory (os "
            "error 2)");
}

}  // namespace
}  // namespace dz::ai
