// The memory tools called the way an agent calls them: through a tool table,
// with JSON arguments, over a real engine.
#include <gtest/gtest.h>

#include "ai/tools/memory_tools.hpp"
#include "graph_fixture.hpp"
#include "llm/lib/canonical.hpp"
#include "tool_harness.hpp"

namespace dz::ai::testing {
namespace {

std::string compact(const json::JsonValue& v) {
  std::string out;
  llm::append_compact_json(out, v);
  return out;
}

class MemoryToolsTest : public GraphTest {
 public:
  void SetUp() override {
    GraphTest::SetUp();
    table_.register_tool(std::make_unique<MemRememberAgentTool>("R", engine_));
  }
  size_t atom_count() {
    mem::FetchOptions options;
    options.limit = 1000;
    auto all = mem::fetch(*engine_, "r", options);
    EXPECT_TRUE(all);
    return all ? all->size() : 0;
  }
  ToolTable table_;
};

TEST_F(MemoryToolsTest, RememberSpecAndPermissions) {
  const AgentTool* tool = table_.find("mem_remember");
  ASSERT_NE(tool, nullptr);
  EXPECT_EQ(tool->permissions(), ToolPermissions{});
  const llm::ToolSpec spec = tool->spec();
  EXPECT_EQ(spec.description,
            "Store a memory atom for later recall, with optional payload, ranking metadata, TTL, and immutability.");
  EXPECT_EQ(compact(spec.input_schema),
            R"j({"additionalProperties":false,"properties":{)j"
            R"j("confidence":{"description":"confidence 0..1 used by eviction/summary","type":"number"},)j"
            R"j("created_at":{"description":"event time in epoch micros","type":"integer"},)j"
            R"j("expires_at":{"description":"expiry time in epoch micros","type":"integer"},)j"
            R"j("immutable":{"description":"protect from eviction except region purge","type":"boolean"},)j"
            R"j("importance":{"description":"stored importance used by recall and eviction","type":"number"},)j"
            R"j("kind":{"description":"atom kind (default 'fact')","type":"string"},)j"
            R"j("payload":{"description":"arbitrary JSON stored with the atom"},)j"
            R"j("text":{"description":"the content to remember","type":"string"}},)j"
            R"j("required":["text"],"type":"object"})j");
}

TEST_F(MemoryToolsTest, RememberStoresOneAtom) {
  struct Case {
    std::string args;
    std::string kind;
    float importance, confidence;
    bool immutable;
    std::string payload;
  };
  const Case cases[] = {
      {R"({"text":"plain"})", "fact", 0.0f, 1.0f, false, "null"},
      {R"({"text":"k7","kind":7})", "fact", 0.0f, 1.0f, false, "null"},
      {R"({"text":"kn","kind":null})", "fact", 0.0f, 1.0f, false, "null"},
      {R"({"text":"note","kind":"note","importance":0.5,"confidence":0.25,"immutable":true,"payload":{"a":[1]}})",
       "note", 0.5f, 0.25f, true, R"({"a":[1]})"},
      {R"({"text":"p","payload":"s","immutable":false})", "fact", 0.0f, 1.0f, false, R"("s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto out = call_tool(table_, "mem_remember", c.args);
    ASSERT_TRUE(out) << out.error().display();
    auto parsed = parse(*out);
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(compact(*parsed.as_object().find("status")), R"("stored")");
    const int64_t id = payload_opt_i64(parsed, "id").value_or(-1);
    EXPECT_EQ(*out, R"({"id":)" + std::to_string(id) + R"(,"status":"stored"})");
    auto hit = atom(id);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->kind, c.kind);
    EXPECT_EQ(hit->importance, c.importance);
    EXPECT_EQ(hit->confidence, c.confidence);
    EXPECT_EQ(hit->immutable, c.immutable);
    EXPECT_EQ(compact(hit->payload), c.payload);
  }
  auto timed = call_tool(table_, "mem_remember", R"({"text":"t","created_at":1000,"expires_at":9000000000000000})");
  ASSERT_TRUE(timed) << timed.error().display();
  auto hit = atom(payload_opt_i64(parse(*timed), "id").value_or(-1));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->created_at, 1000);
  EXPECT_EQ(hit->expires_at, 9000000000000000);
}

TEST_F(MemoryToolsTest, RememberRefusesBadArgumentsAndReservedKinds) {
  struct Case {
    std::string args;
    std::string error;
  };
  const Case cases[] = {
      {R"({})", "bad arguments for mem_remember: missing string 'text'"},
      {R"({"text":3})", "bad arguments for mem_remember: missing string 'text'"},
      {R"([1])", "bad arguments for mem_remember: missing string 'text'"},
      {R"({"text":"x","kind":"task"})", "bad arguments for mem_remember: kind 'task' is reserved for the agent's own records"},
      {R"({"text":"x","kind":"Prompt"})",
       "bad arguments for mem_remember: kind 'Prompt' is reserved for the agent's own records"},
      {R"({"text":"x","kind":"LLM_TRACE","importance":"bad"})",
       "bad arguments for mem_remember: kind 'LLM_TRACE' is reserved for the agent's own records"},
      {R"({"text":"x","kind":"audit"})", "bad arguments for mem_remember: kind 'audit' is reserved for the agent's own records"},
      {R"({"text":"x","kind":"verified_Lemma"})",
       "bad arguments for mem_remember: kind 'verified_Lemma' is reserved for the agent's own records"},
      {R"({"text":"x","importance":"0.5"})", "bad arguments for mem_remember: 'importance' must be a number"},
      {R"({"text":"x","confidence":null})", "bad arguments for mem_remember: 'confidence' must be a number"},
      {R"({"text":"x","created_at":1.5})", "bad arguments for mem_remember: 'created_at' must be an integer"},
      {R"({"text":"x","expires_at":"1"})", "bad arguments for mem_remember: 'expires_at' must be an integer"},
      {R"({"text":"x","immutable":1})", "bad arguments for mem_remember: 'immutable' must be a boolean"},
      {R"({"text":"x","importance":"a","created_at":1.5})", "bad arguments for mem_remember: 'importance' must be a number"},
      {R"({"text":"x","confidence":2})", "tool mem_remember failed: atom confidence must be between 0 and 1"},
      {R"({"text":"x","importance":1e300})", "tool mem_remember failed: atom importance must be finite"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(call_tool(table_, "mem_remember", c.args)), c.error) << c.args;
  EXPECT_EQ(atom_count(), 0u);

  // Kinds that merely resemble reserved ones are the model's to use.
  for (std::string kind : {"tasks", "goal ", "prompt_note", "Fact"}) {
    EXPECT_TRUE(call_tool(table_, "mem_remember", R"({"text":"x","kind":")" + kind + R"("})")) << kind;
  }
  EXPECT_TRUE(is_reserved_atom_kind("Self_Model"));
  EXPECT_FALSE(is_reserved_atom_kind("self-model"));
}

TEST(MemoryToolsMissingRegion, RememberReportsTheEngineError) {
  core::DatabaseBuilder b("");
  b.argon2_profile(storage::Argon2Profile::Iot);
  const std::string pass = "k";
  b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
  auto db = core::create_in_memory(b);
  ASSERT_TRUE(db);
  auto engine = mem::MemoryEngine::open(*db);
  ASSERT_TRUE(engine);
  ToolTable table;
  table.register_tool(std::make_unique<MemRememberAgentTool>("nope", *engine));
  EXPECT_EQ(outcome_text(call_tool(table, "mem_remember", R"({"text":"x"})")),
            "tool mem_remember failed: region 'nope' not found (call create_region first)");
}

}  // namespace
}  // namespace dz::ai::testing
