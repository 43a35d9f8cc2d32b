#include "ai/prompts/prompt_library.hpp"

#include <gtest/gtest.h>

namespace dz::ai {
namespace {

constexpr std::string_view kEmptyBlake3 = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";

TEST(PromptLibrary, ShippedTextsNamesAndLengths) {
  struct Case {
    PromptId id;
    std::string_view name;
    size_t length;
  };
  const Case cases[] = {
      {PromptId::Planner, "planner", 533},
      {PromptId::Execute, "execute", 89},
      {PromptId::Reflect, "reflect", 93},
      {PromptId::ConstraintCritic, "constraint_critic", 84},
      {PromptId::AcceptanceCritic, "acceptance_critic", 442},
      {PromptId::Proposer, "proposer", 354},
  };
  PromptLibrary empty;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(prompt_id_name(c.id), c.name);
    EXPECT_EQ(prompt_id_from_name(c.name), c.id);
    ResolvedPrompt resolved = empty.resolve(c.id);
    EXPECT_EQ(resolved.text.size(), c.length);
    EXPECT_EQ(resolved.text, shipped_prompt(c.id));
    EXPECT_EQ(resolved.text.find('\n'), std::string::npos);
    EXPECT_EQ(resolved.version, 1u);
    EXPECT_EQ(resolved.source(), "shipped_default");
    EXPECT_EQ(resolved.id, c.id);
    EXPECT_EQ(resolved.hash.size(), 64u);
  }
  EXPECT_TRUE(shipped_prompt(PromptId::AcceptanceCritic).find("\"test result: ok\"") != std::string_view::npos);
  EXPECT_TRUE(shipped_prompt(PromptId::Planner).starts_with("You are a planner. Call submit_plan"));
  EXPECT_TRUE(shipped_prompt(PromptId::Planner).ends_with("acceptance is verified separately."));
}

TEST(PromptLibrary, NamesParseExactly) {
  for (std::string_view bad : {"Planner", "PLANNER", " planner", "planner ", "", "summarizer"}) {
    EXPECT_EQ(prompt_id_from_name(bad), std::nullopt) << bad;
  }
}

TEST(PromptLibrary, HashCoversExactlyTheTextBytes) {
  struct Case {
    std::string text;
    std::string_view hash;
  };
  const Case cases[] = {
      {"", kEmptyBlake3},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {"abc ", "c6477e5bf65e8c3ddda3e7af573f5ae95bf0c4e51c552444ca878ed94aaef379"},
  };
  for (const auto& c : cases) {
    PromptLibrary library;
    library.set(PromptId::Execute, c.text, 7);
    ResolvedPrompt resolved = library.resolve(PromptId::Execute);
    EXPECT_EQ(resolved.hash, c.hash) << "text '" << c.text << "'";
    EXPECT_EQ(resolved.text, c.text);
    EXPECT_EQ(resolved.version, 7u);
    EXPECT_EQ(resolved.source(), "override");
  }
  // Trailing space and line end each change the hash.
  PromptLibrary a, b;
  a.set(PromptId::Reflect, "x\n", 1);
  b.set(PromptId::Reflect, "x", 1);
  EXPECT_NE(a.resolve(PromptId::Reflect).hash, b.resolve(PromptId::Reflect).hash);
}

TEST(PromptLibrary, VersionIsNotHashedAndLastSetWins) {
  PromptLibrary v2, v9;
  v2.set(PromptId::Planner, "plan well", 2);
  v9.set(PromptId::Planner, "plan well", 9);
  ResolvedPrompt r2 = v2.resolve(PromptId::Planner);
  ResolvedPrompt r9 = v9.resolve(PromptId::Planner);
  EXPECT_EQ(r2.hash, r9.hash);
  EXPECT_NE(r2.version, r9.version);

  // A later set replaces the override even with a lower version (0 included).
  v9.set(PromptId::Planner, "second", 0);
  ResolvedPrompt again = v9.resolve(PromptId::Planner);
  EXPECT_EQ(again.text, "second");
  EXPECT_EQ(again.version, 0u);
  EXPECT_TRUE(again.is_override);

  // Other ids keep their shipped texts.
  ResolvedPrompt execute = v9.resolve(PromptId::Execute);
  EXPECT_EQ(execute.text, shipped_prompt(PromptId::Execute));
  EXPECT_FALSE(execute.is_override);
  EXPECT_EQ(execute.hash, PromptLibrary{}.resolve(PromptId::Execute).hash);
}

}  // namespace
}  // namespace dz::ai
