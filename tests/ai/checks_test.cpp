#include <gtest/gtest.h>

#include "ai/agent/constraint_rules.hpp"
#include "ai/agent/critic.hpp"
#include "ai/agent/request_replan_tool.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace dz::ai {
namespace {

json::JsonValue json_of(std::string_view text) { return json::json_from_str(text).value(); }

class FakeTool final : public AgentTool {
 public:
  FakeTool(std::string name, ToolPermissions permissions) : name_(std::move(name)), permissions_(std::move(permissions)) {}
  llm::ToolSpec spec() const override { return {name_, "", json_of("{}")}; }
  ToolPermissions permissions() const override { return permissions_; }
  ToolOutput call(const json::JsonValue&) const override { return std::string("ok"); }

 private:
  std::string name_;
  ToolPermissions permissions_;
};

ToolTable agent_tools() {
  ToolTable table;
  table.register_tool(std::make_unique<FakeTool>("list_dir", ToolPermissions{{}, FilesystemPermission{{"/d"}, {}}, {}}));
  table.register_tool(std::make_unique<FakeTool>("file_read", ToolPermissions{{}, FilesystemPermission{{"/d"}, {}}, {}}));
  table.register_tool(std::make_unique<FakeTool>("file_write", ToolPermissions{{}, FilesystemPermission{{}, {"/d"}}, {}}));
  table.register_tool(std::make_unique<FakeTool>("run_command", ToolPermissions{{}, {}, ExecPermission{{"ls"}, "/d", 1}}));
  table.register_tool(std::make_unique<FakeTool>("mem_remember", ToolPermissions{}));
  table.register_tool(std::make_unique<RequestReplanTool>());
  return table;
}

TEST(ConstraintRules, ReadOnlyAndAllowLists) {
  ToolTable tools = agent_tools();
  struct Case {
    std::vector<std::string> constraints;
    std::vector<std::string> keeping;  // of the registered names plus "nope"
  };
  const std::vector<std::string> all = {"list_dir", "file_read", "file_write", "run_command", "mem_remember",
                                        "request_replan", "nope"};
  const Case cases[] = {
      {{}, all},
      {{"be polite"}, all},
      {{"Read-only: do not modify files"}, {"list_dir", "file_read", "request_replan", "nope"}},
      {{"READ ONLY please"}, {"list_dir", "file_read", "request_replan", "nope"}},
      {{"no mem_remember"}, {"list_dir", "file_read", "request_replan", "nope"}},
      {{"Only use the FILE_READ tool"}, {"file_read"}},
      {{"only use approved tools"}, {}},
      {{"only use file_read", "you may only use list_dir"}, {"list_dir", "file_read"}},
      {{"only use file_write", "readonly"}, {}},
  };
  for (const Case& c : cases) {
    ConstraintRules rules = constraint_rules(c.constraints, tools);
    std::vector<std::string> keeping;
    for (const std::string& name : all) {
      if (keeps_rules(rules, name, tools)) keeping.push_back(name);
    }
    EXPECT_EQ(keeping, c.keeping) << debug_list(c.constraints);
  }
}

TEST(Critic, RequestAndVerdictReading) {
  llm::CompletionRequest request = critic_request("sys", "judge");
  EXPECT_EQ(request.messages, (std::vector<llm::CompletionMessage>{llm::CompletionMessage::system("sys"),
                                                                   llm::CompletionMessage::user("judge")}));
  ASSERT_EQ(request.tools.size(), 1u);
  EXPECT_EQ(request.tools[0].name, "verdict");
  EXPECT_EQ(request.tools[0].description, "Return a structured verdict.");
  EXPECT_EQ(json::render_json(request.tools[0].input_schema).value(),
            R"({"properties":{"reason":{"type":"string"},"satisfied":{"type":"boolean"}},"required":["satisfied"],"type":"object"})");
  EXPECT_EQ(request.tool_choice, llm::ToolChoice::tool("verdict"));
  EXPECT_FALSE(request.seed);
  EXPECT_FALSE(request.temperature);

  struct Case {
    std::vector<llm::ToolCall> calls;
    std::optional<CriticVerdict> verdict;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"1", "verdict", json_of(R"({"satisfied":true,"reason":"fine"})")}}, CriticVerdict{true, "fine"}},
      {{{"1", "verdict", json_of(R"({"satisfied":false,"reason":3})")}}, CriticVerdict{false, ""}},
      {{{"1", "verdict", json_of(R"({"satisfied":"true"})")}}, std::nullopt},
      {{{"1", "verdict", json_of(R"([true])")}}, std::nullopt},
      {{{"1", "other", json_of(R"({"satisfied":false})")}, {"2", "verdict", json_of(R"({"satisfied":true})")}},
       CriticVerdict{true, ""}},
      // Only the first verdict call counts, even when it is unusable.
      {{{"1", "verdict", json_of(R"({})")}, {"2", "verdict", json_of(R"({"satisfied":true})")}}, std::nullopt},
  };
  for (const Case& c : cases) {
    llm::CompletionResponse response;
    response.content = R"({"satisfied":true})";  // text never counts
    response.tool_calls = c.calls;
    EXPECT_EQ(read_verdict(response), c.verdict);
  }
}

TEST(Critic, Texts) {
  EXPECT_EQ(constraint_critic_text({"be polite", "say \"hi\"\\\n"}, {}),
            "Constraints: [\"be polite\", \"say \\\"hi\\\"\\\\\\n\"]\nDispatched tools: []\n"
            "Do the tools comply with the constraints?");
  EXPECT_EQ(constraint_critic_text({}, {"file_read", "list_dir"}),
            "Constraints: []\nDispatched tools: [\"file_read\", \"list_dir\"]\nDo the tools comply with the constraints?");
  EXPECT_EQ(acceptance_critic_text("g", {"c1", "c2"}, {}),
            "Goal: g\nAcceptance criteria: c1; c2\nEvidence from the agent's actions:\n(no evidence gathered)");
  EXPECT_EQ(acceptance_critic_text("g", {}, {{"file_read", "text"}, {"answer", "done"}}),
            "Goal: g\nAcceptance criteria: \nEvidence from the agent's actions:\n--- file_read ---\ntext\n--- answer ---\ndone");
}

TEST(RequestReplanTool, AnswersReplanWhateverTheArguments) {
  RequestReplanTool tool;
  EXPECT_EQ(tool.spec().name, "request_replan");
  EXPECT_EQ(tool.spec().description, "Ask the planner to revise the current plan.");
  EXPECT_EQ(json::render_json(tool.spec().input_schema).value(), R"({"type":"object"})");
  EXPECT_EQ(tool.permissions(), ToolPermissions{});
  EXPECT_EQ(tool.call(json_of("[1]")), ToolOutput(std::string(R"({"replan":true})")));
}

}  // namespace
}  // namespace dz::ai
