// The tool table's dispatch and listing, and the argument readers every
// built-in tool shares.
#include <gtest/gtest.h>

#include "ai/tools/tool_args.hpp"
#include "tool_harness.hpp"

namespace dz::ai {
namespace {

using testing::call_tool;
using testing::outcome_text;
using testing::parse;

// Answers every call with its own label, so a test can tell tools apart.
class LabelTool final : public AgentTool {
 public:
  LabelTool(std::string name, std::string label) : name_(std::move(name)), label_(std::move(label)) {}
  llm::ToolSpec spec() const override { return {name_, "labels", json::JsonValue::object()}; }
  ToolPermissions permissions() const override { return {}; }
  ToolOutput call(const json::JsonValue&) const override { return label_; }

 private:
  std::string name_, label_;
};

TEST(ToolTable, DispatchesByNameAndReportsUnknownTools) {
  ToolTable table;
  table.register_tool(std::make_unique<LabelTool>("b", "first b"));
  table.register_tool(std::make_unique<LabelTool>("a", "a"));
  table.register_tool(std::make_unique<LabelTool>("b", "second b"));

  EXPECT_EQ(table.names(), (std::vector<std::string>{"b", "a"}));
  auto specs = table.specs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].name, "b");
  EXPECT_EQ(specs[1].name, "a");

  EXPECT_EQ(outcome_text(call_tool(table, "b", "{}")), "ok: second b");
  auto missing = call_tool(table, "nope", "{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ToolError::unknown_tool("nope"));
  EXPECT_EQ(missing.error().display(), "unknown tool: nope");
  EXPECT_FALSE(table.contains("B"));  // byte for byte
  EXPECT_FALSE(table.permissions_of("nope").has_value());
  EXPECT_EQ(table.permissions_of("a"), ToolPermissions{});
}

TEST(ToolError, DisplayTexts) {
  EXPECT_EQ(ToolError::bad_arguments("t", "m").display(), "bad arguments for t: m");
  EXPECT_EQ(ToolError::failed("t", "m").display(), "tool t failed: m");
  EXPECT_EQ(os_error_text(2), "No such file or directory (os error 2)");
}

// Each row: arguments, the reader's outcome as text.
struct ArgCase {
  const char* args;
  const char* expected;
};

template <class T>
std::string shown(const Result<T, ToolError>& r, auto show) {
  return r ? show(*r) : r.error().display();
}

TEST(ToolArgs, U64AcceptsOnlyPlainDigitsInRange) {
  const ArgCase cases[] = {
      {R"({"n":0})", "0"},
      {R"({"n":18446744073709551615})", "18446744073709551615"},
      {R"({})", "7"},
      {R"([1])", "7"},  // not an object: no members
      {R"({"n":"5"})", "bad arguments for mem_recall: 'n' must be an integer"},
      {R"({"n":5.5})", "bad arguments for mem_recall: 'n' must be an integer"},
      {R"({"n":5.0})", "bad arguments for mem_recall: 'n' must be an integer"},
      {R"({"n":5e0})", "bad arguments for mem_recall: 'n' must be an integer"},
      {R"({"n":-1})", "bad arguments for mem_recall: 'n' must be an integer"},
      {R"({"n":-0})", "bad arguments for mem_recall: 'n' must be an integer"},
      {R"({"n":18446744073709551616})", "bad arguments for mem_recall: 'n' must be an integer"},
      {R"({"n":null})", "bad arguments for mem_recall: 'n' must be an integer"},
  };
  for (const ArgCase& c : cases) {
    auto r = optional_u64_arg(parse(c.args), "n", 7);
    EXPECT_EQ(shown(r, [](uint64_t v) { return std::to_string(v); }), c.expected) << c.args;
  }
}

TEST(ToolArgs, I64F32BoolStringAndListReaders) {
  auto i64 = [](const char* a) {
    return shown(optional_i64_arg(parse(a), "n"),
                 [](std::optional<int64_t> v) { return v ? std::to_string(*v) : std::string("absent"); });
  };
  EXPECT_EQ(i64(R"({"n":-9223372036854775808})"), "-9223372036854775808");
  EXPECT_EQ(i64(R"({})"), "absent");
  EXPECT_EQ(i64(R"({"n":9223372036854775808})"), "bad arguments for mem_remember: 'n' must be an integer");
  EXPECT_EQ(i64(R"({"n":1.5})"), "bad arguments for mem_remember: 'n' must be an integer");

  auto f32 = [](const char* a) {
    return shown(optional_f32_arg(parse(a), "w"),
                 [](std::optional<float> v) { return v ? std::to_string(*v) : std::string("absent"); });
  };
  EXPECT_EQ(f32(R"({"w":0.5})"), std::to_string(0.5f));
  EXPECT_EQ(f32(R"({"w":1e400})"), "bad arguments for mem_remember: 'w' must be a number");
  EXPECT_EQ(f32(R"({"w":"1"})"), "bad arguments for mem_remember: 'w' must be a number");

  auto boolean = [](const char* a) {
    return shown(optional_bool_arg(parse(a), "flag", "t"), [](bool v) { return v ? "true" : "false"; });
  };
  EXPECT_EQ(boolean(R"({})"), "false");
  EXPECT_EQ(boolean(R"({"flag":true})"), "true");
  EXPECT_EQ(boolean(R"({"flag":1})"), "bad arguments for t: 'flag' must be a boolean");

  auto str = [](const char* a) { return shown(required_str_arg(parse(a), "path", "t"), [](std::string s) { return s; }); };
  EXPECT_EQ(str(R"({"path":"  x "})"), "  x ");
  EXPECT_EQ(str(R"(["path"])"), "bad arguments for t: missing string 'path'");
  EXPECT_EQ(str(R"({"path":null})"), "bad arguments for t: missing string 'path'");

  auto list = [](const char* a) {
    return shown(optional_str_list_arg(parse(a), "k"), [](const std::vector<std::string>& v) {
      std::string s;
      for (const auto& e : v) s += e + ";";
      return s;
    });
  };
  EXPECT_EQ(list(R"({"k":["a","b"]})"), "a;b;");
  EXPECT_EQ(list(R"({"k":[]})"), "");
  EXPECT_EQ(list(R"({})"), "");
  EXPECT_EQ(list(R"({"k":["a",2]})"), "bad arguments for mem_recall: 'k' must be an array of strings");
}

}  // namespace
}  // namespace dz::ai
