#include <gtest/gtest.h>

#include "ai/propose/proposer_requests.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace dz::ai {
namespace {

json::JsonValue json_of(std::string_view text) { return json::json_from_str(text).value(); }
std::string text_of(const json::JsonValue& value) { return json::render_json(value).value(); }

std::string user_text(const llm::CompletionRequest& request) {
  return std::get<llm::UserMessage>(request.messages.at(1).body).content;
}

std::vector<std::string> candidate_texts(const llm::CompletionResponse& response) {
  std::vector<std::string> out;
  for (const ProposalCandidate& candidate : extract_proposed_candidates(response)) {
    EXPECT_EQ(candidate.origin, "proposed");
    out.push_back(text_of(candidate.artifact));
  }
  return out;
}

TEST(LlmProposer, CandidatesFromAnswerText) {
  struct Case {
    const char* content;
    std::vector<std::string> candidates;
  };
  const Case cases[] = {
      {"", {}},
      {" \n\t\u3000", {}},
      {"no brackets at all", {}},
      {"Here: {\"candidates\": [{\"x\":1},{\"x\":2}]} hope that helps", {"{\"x\":1}", "{\"x\":2}"}},
      {"{\"candidates\": [1], \"note\": \"n\"}", {"{\"candidates\":[1],\"note\":\"n\"}"}},
      {"{\"candidates\": {\"x\": 3}}", {"{\"x\":3}"}},
      {"{\"candidates\": \"s\"}", {"\"s\""}},
      {"{\"candidates\": null}", {"null"}},
      {"{\"candidates\": []}", {}},
      {"{\"other\": [1]}", {"{\"other\":[1]}"}},
      {"[1, 2] and then [3]", {"1", "2"}},
      {"[]", {}},
      {"[\"a]b\", {\"c\": \"}\"}]", {"\"a]b\"", "{\"c\":\"}\"}"}},
      {"say \"[ignored] {\" then [\"kept\"]", {"\"kept\""}},
      {"] } stray closers then [7]", {"7"}},
      {"[\"esc \\\" ] still string\"]", {"\"esc \\\" ] still string\""}},
      {"[1, 2", {}},
      {"[1, 2}", {}},
      {"{\"a\": [1}", {}},
      {"{ not json }", {}},
  };
  for (const Case& c : cases) {
    llm::CompletionResponse response;
    response.content = c.content;
    EXPECT_EQ(candidate_texts(response), c.candidates) << c.content;
  }
}

TEST(LlmProposer, ToolCallsWinOverTextWhateverTheirName) {
  llm::CompletionResponse response;
  response.content = "[99]";
  response.tool_calls = {{"1", "propose", json_of("{\"x\":1}")},
                         {"2", "something_else", json_of("[2]")},
                         {"3", "propose", json_of("\"three\"")}};
  EXPECT_EQ(candidate_texts(response), (std::vector<std::string>{"{\"x\":1}", "[2]", "\"three\""}));
}

TEST(LlmProposer, ToolModeRequests) {
  ProposerSettings settings;
  settings.artifact_schema = json_of("{\"type\":\"object\"}");
  settings.max_tokens = 300;
  const Elite elites[] = {{json_of("{\"b\":2,\"a\":1}"), 5, 2.0}, {json::JsonValue(), 6, 1.0}};
  llm::CompletionRequest request = proposal_request(settings, "", "find x", elites);
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0], llm::CompletionMessage::system(""));  // sent even when empty
  EXPECT_EQ(user_text(request),
            "Goal: find x\nBest-known artifacts (mutate or improve on these): [{\"a\":1,\"b\":2},null]\n"
            "Call the propose tool once per candidate artifact.");
  ASSERT_EQ(request.tools.size(), 1u);
  EXPECT_EQ(request.tools[0].name, "propose");
  EXPECT_EQ(request.tools[0].description,
            "Propose one candidate solution artifact for the external checker to score. Call once per candidate.");
  EXPECT_EQ(request.tools[0].input_schema, settings.artifact_schema);
  EXPECT_EQ(request.tool_choice, llm::ToolChoice::any());
  EXPECT_FALSE(request.effort);
  EXPECT_FALSE(request.output_schema);
  EXPECT_EQ(request.max_tokens, 300u);
  EXPECT_EQ(request.temperature, 0.9f);
  EXPECT_FALSE(request.seed);
  EXPECT_TRUE(request.stop.empty());

  EXPECT_EQ(user_text(proposal_request(settings, "sys", "g", {})),
            "Goal: g\nBest-known artifacts (mutate or improve on these): []\n"
            "Call the propose tool once per candidate artifact.");

  llm::CompletionRequest repair =
      repair_request(settings, "sys", "find x", RejectedCandidate{"too small", json_of("{\"x\":1}")});
  EXPECT_EQ(repair.messages[0], llm::CompletionMessage::system("sys"));
  EXPECT_EQ(user_text(repair),
            "Goal: find x\nThis candidate was REJECTED by the checker:\n{\"x\":1}\nRejection reason: too small\n"
            "Fix the specific error and call the propose tool once with a corrected candidate.");
  EXPECT_EQ(repair.tool_choice, llm::ToolChoice::any());
}

TEST(LlmProposer, PlainJsonModeRequests) {
  ProposerSettings settings;
  settings.artifact_schema = json_of("{\"type\":\"integer\"}");
  settings.plain_json = true;
  settings.temperature = 0.25f;
  llm::CompletionRequest request = proposal_request(settings, "sys", "g", {});
  EXPECT_EQ(user_text(request),
            "Goal: g\nBest-known artifacts (mutate or improve on these): []\nImmediately output candidate objects in "
            "the required JSON schema (an object with a \"candidates\" array). Use minimal reasoning: propose quick "
            "heuristic mutations. Do NOT attempt to verify or optimize your candidates - an external checker "
            "validates every one of them.");
  EXPECT_TRUE(request.tools.empty());
  EXPECT_EQ(request.tool_choice, llm::ToolChoice::automatic());
  EXPECT_EQ(request.effort, llm::ReasoningEffort::Low);
  ASSERT_TRUE(request.output_schema);
  EXPECT_EQ(text_of(*request.output_schema),
            "{\"additionalProperties\":false,\"properties\":{\"candidates\":{\"items\":{\"type\":\"integer\"},"
            "\"type\":\"array\"}},\"required\":[\"candidates\"],\"type\":\"object\"}");
  EXPECT_FALSE(request.max_tokens);
  EXPECT_EQ(request.temperature, 0.25f);

  llm::CompletionRequest repair = repair_request(settings, "sys", "g", RejectedCandidate{"r", json_of("\"s\"")});
  EXPECT_EQ(user_text(repair),
            "Goal: g\nThis candidate was REJECTED by the checker:\n\"s\"\nRejection reason: r\nFix the specific "
            "error and immediately output corrected candidate objects in the required JSON schema. Do NOT re-verify "
            "your fix - the external checker re-validates every candidate.");
  EXPECT_TRUE(repair.output_schema);
}

}  // namespace
}  // namespace dz::ai
