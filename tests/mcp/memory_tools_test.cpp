// The memory tools against a real engine, in a plaintext and an encrypted
// region: writes and their replays, links and their cycles, payload updates,
// reads in their wire form with resource links, the atom resource, and the
// read budgets of one request.
#include <gtest/gtest.h>

#include <optional>
#include <regex>

#include "mcp/memory_fixture.hpp"
#include "mcp/server/memory/atom_read_limits.hpp"
#include "mcp/server/memory/atom_results.hpp"
#include "mcp/server/memory/number_text.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mcp {
namespace {

using json::JsonValue;
using testing::MemoryServer;

class MemoryTools : public ::testing::TestWithParam<bool> {
 protected:
  bool encrypted() const { return GetParam(); }
  MemoryServer server_{GetParam(), true};
};

std::string field(const std::string& wire, const char* key) {
  const JsonValue v = json::json_from_str(wire).value();
  return json::render_json(*v.as_object().find(key)).value();
}

TEST_P(MemoryTools, KeyedRememberReplaysAndRefusesChangedRequests) {
  MemoryServer& s = server_;
  const int64_t a = s.remember(R"({"text":"source a"})");
  const int64_t b = s.remember(R"({"text":"source b"})");
  const std::string first = s.ok("mem_remember", R"({"text":"hello","idempotency_key":"k1"})");
  const std::string id = field(first, "id");
  EXPECT_EQ(first, R"({"id":)" + id + R"(,"inserted":true,"status":"stored"})");
  EXPECT_EQ(s.ok("mem_remember", R"({"text":"hello","idempotency_key":"k1"})"),
            R"({"id":)" + id + R"(,"inserted":false,"status":"stored"})");
  EXPECT_EQ(s.refused("mem_remember", R"({"text":"changed","idempotency_key":"k1"})"),
            "idempotency key is already bound to atom " + id + " with a different request");
  // A key with spaces is another key; another kind scopes the key anew.
  EXPECT_EQ(field(s.ok("mem_remember", R"({"text":"hello","idempotency_key":" k1 "})"), "inserted"), "true");
  EXPECT_EQ(field(s.ok("mem_remember", R"({"text":"hello","kind":"note","idempotency_key":"k1"})"), "inserted"), "true");
  // Sources in another order replay.
  const std::string ab = std::to_string(a) + "," + std::to_string(b);
  const std::string ba = std::to_string(b) + "," + std::to_string(a);
  const std::string with_sources = s.ok("mem_remember", R"({"text":"derived","idempotency_key":"k2","sources":[)" + ab + "]}");
  EXPECT_EQ(s.ok("mem_remember", R"({"text":"derived","idempotency_key":"k2","sources":[)" + ba + "]}"),
            R"({"id":)" + field(with_sources, "id") + R"(,"inserted":false,"status":"stored"})");
  // Null key: a new atom every time.
  EXPECT_NE(s.remember(R"({"text":"n","idempotency_key":null})"), s.remember(R"({"text":"n","idempotency_key":null})"));
  // A source that is not live stores nothing.
  const std::string before = s.ok("mem_fetch", R"({"limit":500})");
  EXPECT_EQ(s.refused("mem_remember", R"({"text":"orphan","sources":[999]})"),
            "atom 999 is not live in region 'default'");
  EXPECT_EQ(s.ok("mem_fetch", R"({"limit":500})"), before);
}

TEST_P(MemoryTools, EvidenceIsStoredInPlaintextAndRefusedWhenEncrypted) {
  MemoryServer& s = server_;
  const int64_t a = s.remember(R"({"text":"a"})");
  const int64_t b = s.remember(R"({"text":"b"})");
  const std::string src = std::to_string(a);
  const std::string dst = std::to_string(b);
  const std::string refusal = "edge evidence is not accepted in encrypted region 'default' (edges are stored unsealed)";
  const std::string fetched = s.ok("mem_fetch", "{}");
  // The definitions offering evidence say so.
  for (const ToolDefinition& d : list_tool_definitions()) {
    if (d.name != "mem_link" && d.name != "mem_remember") continue;
    EXPECT_NE(d.description.find("ncrypted regions refuse"), std::string_view::npos) << d.description;
    const std::string& property =
        d.input_schema.as_object().find("properties")->as_object().find("evidence")->as_object().find("description")->as_string();
    EXPECT_NE(property.find("encrypted regions refuse it"), std::string::npos) << property;
  }
  if (encrypted()) {
    EXPECT_EQ(s.refused("mem_link", R"({"src":)" + src + R"(,"dst":)" + dst + R"(,"kind":"causes","evidence":{"w":1}})"),
              refusal);
    EXPECT_EQ(s.refused("mem_remember", R"({"text":"c","sources":[)" + src + R"(],"evidence":"why"})"), refusal);
    EXPECT_EQ(s.ok("mem_fetch", "{}"), fetched) << "nothing stored";
    EXPECT_EQ(s.ok("mem_edges", "{}"), R"({"edges":[],"next_after":null})");
  } else {
    s.ok("mem_link", R"({"src":)" + src + R"(,"dst":)" + dst + R"(,"kind":"causes","evidence":{"w":-0}})");
    const int64_t c = s.remember(R"({"text":"c","sources":[)" + src + R"(],"evidence":"why"})");
    EXPECT_EQ(s.ok("mem_edges", "{}"),
              R"({"edges":[{"dst":)" + dst + R"(,"evidence":{"w":0},"kind":"causes","src":)" + src +
                  R"(,"weight":1.0},{"dst":)" + src + R"(,"evidence":"why","kind":"derived_from","src":)" +
                  std::to_string(c) + R"(,"weight":1.0}],"next_after":null})");
  }
}

TEST_P(MemoryTools, LinksCyclesAndUnlinks) {
  MemoryServer& s = server_;
  const std::string a = std::to_string(s.remember(R"({"text":"a"})"));
  const std::string b = std::to_string(s.remember(R"({"text":"b"})"));
  auto link = [&](const std::string& src, const std::string& dst, const std::string& rest) {
    return s.call("mem_link", R"({"src":)" + src + R"(,"dst":)" + dst + rest + "}");
  };
  EXPECT_EQ(link(a, b, R"(,"kind":"depends_on")").text, R"({"status":"linked"})");
  EXPECT_EQ(link(b, a, R"(,"kind":"depends_on")").text, "link " + b + "->" + a + " would create a cycle");
  EXPECT_EQ(link(a, a, R"(,"kind":"causes")").text, "link " + a + "->" + a + " would create a cycle");
  EXPECT_FALSE(link(b, a, R"(,"kind":"causes","weight":-2.5)").is_error);
  EXPECT_EQ(link(a, b, R"(,"kind":"Causes")").text, "unknown edge kind 'Causes'");
  EXPECT_EQ(link(a, "999", R"(,"kind":"causes")").text, "atom 999 is not live in region 'default'");
  // Relinking replaces the weight; no weight means 1.0 again.
  link(b, a, R"(,"kind":"causes","weight":3e38)");
  EXPECT_EQ(s.ok("mem_edges", R"({"src":)" + b + "}"),
            R"({"edges":[{"dst":)" + a + R"(,"evidence":null,"kind":"causes","src":)" + b +
                R"(,"weight":3e+38}],"next_after":null})");
  const std::string unlink = R"({"src":)" + b + R"(,"dst":)" + a + R"(,"kind":"causes"})";
  EXPECT_EQ(s.ok("mem_unlink", unlink), R"({"removed":true})");
  EXPECT_EQ(s.ok("mem_unlink", unlink), R"({"removed":false})");
  EXPECT_EQ(s.refused("mem_unlink", R"({"src":)" + b + R"(,"dst":998,"kind":"causes"})"),
            "atom 998 is not live in region 'default'");
}

TEST_P(MemoryTools, UpdatesPayloadsOfLiveMutableAtoms) {
  MemoryServer& s = server_;
  const std::string id = std::to_string(s.remember(R"({"text":"keep me","payload":{"v":1}})"));
  const std::string frozen = std::to_string(s.remember(R"({"text":"frozen","immutable":true})"));
  EXPECT_EQ(s.ok("mem_update", R"({"id":)" + id + R"(,"payload":[1,"two"]})"), R"({"changed":true,"id":)" + id + "}");
  EXPECT_EQ(s.ok("mem_update", R"({"id":)" + id + R"(,"payload":[1,"two"]})"), R"({"changed":false,"id":)" + id + "}");
  EXPECT_EQ(s.ok("mem_update", R"({"id":)" + id + R"(.0,"payload":null})"), R"({"changed":true,"id":)" + id + "}");
  EXPECT_EQ(s.ok("mem_update", R"({"id":)" + id + R"(,"payload":null})"), R"({"changed":false,"id":)" + id + "}");
  EXPECT_EQ(s.refused("mem_update", R"({"id":)" + frozen + R"(,"payload":1})"),
            "atom " + frozen + " is not live and mutable in region 'default'");
  EXPECT_EQ(s.refused("mem_update", R"({"id":12345,"payload":1})"),
            "atom 12345 is not live and mutable in region 'default'");
  const std::string got = s.ok("mem_get", R"({"ids":[)" + id + "]}");
  EXPECT_NE(got.find(R"("payload":null,"relevance":null,"text":"keep me")"), std::string::npos) << got;
}

// A plaintext region's JSONB columns hold no number beyond the double
// range: that is the client's bad input, refused like any other argument.
// A sealed payload keeps the number's text.
TEST_P(MemoryTools, NumbersAPlaintextRegionCannotHoldAreArgumentRefusals) {
  MemoryServer& s = server_;
  const std::string a = std::to_string(s.remember(R"({"text":"a"})"));
  const std::string b = std::to_string(s.remember(R"({"text":"b"})"));
  const std::string fetched = s.ok("mem_fetch", "{}");
  const std::string evidence_refusal =
      "edge evidence is not accepted in encrypted region 'default' (edges are stored unsealed)";
  struct Case {
    std::string tool;
    std::string arguments;
    bool sealed_accepts;  // in an encrypted region
  } cases[] = {
      {"mem_remember", R"({"text":"n","payload":{"ok":1,"x":[1e400]}})", true},
      {"mem_remember_batch", R"({"atoms":[{"text":"n","idempotency_key":"k","payload":-1e400}]})", true},
      {"mem_update", R"({"id":)" + a + R"(,"payload":1e400})", true},
      {"mem_link", R"({"src":)" + a + R"(,"dst":)" + b + R"(,"kind":"causes","evidence":1e400})", false},
      {"mem_remember", R"({"text":"n","sources":[)" + a + R"(],"evidence":{"w":1e400}})", false},
  };
  for (const Case& c : cases) {
    const testing::CallAnswer answer = s.call(c.tool, c.arguments);
    EXPECT_FALSE(answer.rpc_error) << c.tool << ": " << answer.text;
    if (encrypted()) {
      EXPECT_EQ(answer.is_error, !c.sealed_accepts) << c.tool << ": " << answer.text;
      if (answer.is_error) {
        EXPECT_EQ(answer.text, evidence_refusal);
      }
    } else {
      EXPECT_TRUE(answer.is_error) << c.tool;
      EXPECT_TRUE(answer.text == "unsupported number: 1e400" || answer.text == "unsupported number: -1e400")
          << c.tool << ": " << answer.text;
    }
  }
  if (!encrypted()) {
    EXPECT_EQ(s.ok("mem_fetch", "{}"), fetched) << "nothing stored";
    EXPECT_EQ(s.ok("mem_edges", "{}"), R"({"edges":[],"next_after":null})");
  }
}

TEST_P(MemoryTools, BatchesAreAllOrNothing) {
  MemoryServer& s = server_;
  std::string thousand = R"({"atoms":[)";
  for (int i = 0; i < 1000; ++i)
    thousand += std::string(i ? "," : "") + R"({"text":"t)" + std::to_string(i) + R"(","idempotency_key":"k)" +
                std::to_string(i) + R"("})";
  thousand += "]}";
  const std::string stored = s.ok("mem_remember_batch", thousand);
  EXPECT_EQ(stored.find(R"("inserted":false)"), std::string::npos);
  const std::string replayed = s.ok("mem_remember_batch", thousand);
  EXPECT_EQ(replayed.find(R"("inserted":true)"), std::string::npos);
  const JsonValue first = json::json_from_str(stored).value();
  const JsonValue second = json::json_from_str(replayed).value();
  const auto& r1 = first.as_object().find("results")->as_array();
  const auto& r2 = second.as_object().find("results")->as_array();
  ASSERT_EQ(r1.size(), 1000u);
  for (size_t i = 0; i < r1.size(); ++i) EXPECT_EQ(r1[i].as_object().find("id")->number_text(), r2[i].as_object().find("id")->number_text());

  // One conflicting key refuses the new entries too.
  const std::string conflict =
      R"({"atoms":[{"text":"fresh","idempotency_key":"new"},{"text":"changed","idempotency_key":"k3"}]})";
  EXPECT_EQ(s.refused("mem_remember_batch", conflict),
            "idempotency key is already bound to atom " + r1[3].as_object().find("id")->number_text() +
                " with a different request");
  EXPECT_EQ(s.ok("mem_fetch", R"({"kind":"fact","newest":true,"limit":1})").find("fresh"), std::string::npos);
  // New entries beside replays: only the new ones are inserted.
  const std::string mixed = s.ok("mem_remember_batch",
                                 R"({"atoms":[{"text":"t0","idempotency_key":"k0"},{"text":"x","idempotency_key":"n1"}]})");
  EXPECT_NE(mixed.find(R"("inserted":false},{"id":)"), std::string::npos) << mixed;
  EXPECT_NE(mixed.find(R"("inserted":true}]})"), std::string::npos) << mixed;
}

TEST_P(MemoryTools, GetAnswersInRequestOrderWithLinksForFoundAtoms) {
  MemoryServer& s = server_;
  const int64_t n = s.remember(R"({"text":"  spaced  ","kind":"note","payload":{"b":[1.5,"x"]},"importance":0.1,"confidence":0,"created_at":-1000,"expires_at":2e15,"immutable":true})");
  const std::string id = std::to_string(n);
  testing::CallAnswer a = s.call("mem_get", R"({"ids":[9,)" + id + "]}");
  ASSERT_FALSE(a.is_error) << a.text;
  EXPECT_EQ(a.text, R"({"results":[{"atom":null,"found":false,"requested_id":9},{"atom":{"confidence":0.0,"created_at":-1000,"distance":null,"expires_at":2000000000000000,"graph_depth":null,"id":)" +
                        id + R"(,"immutable":true,"importance":0.1,"kind":"note","payload":{"b":[1.5,"x"]},"relevance":null,"text":"  spaced  "},"found":true,"requested_id":)" +
                        id + "}]}");
  ASSERT_EQ(a.content.as_array().size(), 2u);
  EXPECT_EQ(json::render_json(a.content.as_array()[1]).value(),
            R"({"mimeType":"application/json","name":"atom )" + id + R"(","type":"resource_link","uri":"memory://atom/)" + id + R"("})");
  EXPECT_EQ(s.call("mem_get", R"({"ids":[9]})").content.as_array().size(), 1u) << "no link without a found atom";
  // Numbers of a payload on the wire: the two spellings the copy
  // normalises. (How far other numbers survive is the stored form's.)
  const std::string numbers = std::to_string(s.remember(R"({"text":"n","payload":[-0,0.000001,2.5]})"));
  const std::string got = s.ok("mem_get", R"({"ids":[)" + numbers + "]}");
  EXPECT_NE(got.find(R"("payload":[0,1e-6,2.5])"), std::string::npos) << got;
  // Expired atoms read as missing.
  const std::string gone = std::to_string(s.remember(R"({"text":"old","expires_at":1})"));
  EXPECT_EQ(s.ok("mem_get", R"({"ids":[)" + gone + "]}"),
            R"({"results":[{"atom":null,"found":false,"requested_id":)" + gone + "}]}");
}

TEST_P(MemoryTools, AtomResourceReadsWhatFetchReturns) {
  MemoryServer& s = server_;
  const int64_t five = [&] {
    int64_t id = 0;
    for (int i = 0; i < 5; ++i) id = s.remember(R"({"text":"atom )" + std::to_string(i) + R"(","payload":[0.000001]})");
    return id;
  }();
  ASSERT_EQ(five, 5);
  auto read = [&](const std::string& uri, const char* meta = "") {
    return json::render_json(s.request("resources/read", R"({"uri":")" + uri + R"(")" + meta + "}")).value();
  };
  const std::string fetched = s.ok("mem_fetch", R"({"after_id":4,"limit":1})");
  const std::string atom = field(fetched, "atoms").substr(1, field(fetched, "atoms").size() - 2);
  std::string escaped;
  for (char c : atom) escaped += c == '"' ? std::string("\\\"") : std::string(1, c);
  EXPECT_EQ(read("memory://atom/+5"), R"({"id":1,"jsonrpc":"2.0","result":{"contents":[{"mimeType":"application/json","text":")" +
                                          escaped + R"(","uri":"memory://atom/+5"}]}})");
  EXPECT_NE(atom.find(R"("payload":[1e-6])"), std::string::npos) << atom;
  // Ids start at 1: zero and negative ids are malformed, not missing.
  for (const char* bad : {"memory://atom/", "memory://atom/+", "memory://atom/5x", "memory://atom/99999999999999999999",
                          "memory://atom/0", "memory://atom/-0", "memory://atom/-1", "memory://atom/-3"})
    EXPECT_EQ(read(bad), R"({"error":{"code":-32602,"message":"invalid atom id in uri: )" + std::string(bad) +
                             R"("},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(read("memory://atom/007"), R"({"error":{"code":-32002,"message":"no atom with id 7"},"id":1,"jsonrpc":"2.0"})");
  EXPECT_EQ(read("memory://atoms/5"),
            R"({"error":{"code":-32602,"message":"no resource handles uri: memory://atoms/5"},"id":1,"jsonrpc":"2.0"})");
}

// An atom stored without read limits (the Python API opens none), bigger
// than a request may read.
int64_t remember_unlimited(MemoryServer& s, std::string text, json::JsonValue payload = JsonValue::null(),
                           std::optional<int64_t> expires_at = std::nullopt) {
  mem::AtomInput atom;
  atom.kind = "fact";
  atom.text = std::move(text);
  atom.payload = std::move(payload);
  atom.expires_at = expires_at;
  return mem::remember(s.engine(), "default", atom, {}, nullptr).value();
}

const std::string kOverLimit = "memory read limit exceeded: item is ";

TEST_P(MemoryTools, OneRequestReturnsAtMostHalfAFrame) {
  MemoryServer& s = server_;
  const std::string id = std::to_string(remember_unlimited(s, "big", JsonValue::string(std::string(6000000, 'x'))));
  const JsonValue read = s.request("resources/read", R"({"uri":"memory://atom/)" + id + R"("})");
  const JsonValue* error = read.as_object().find("error");
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->as_object().find("code")->number_text(), "-32603");
  const std::string message = error->as_object().find("message")->as_string();
  EXPECT_TRUE(message.starts_with(kOverLimit)) << message;
  EXPECT_NE(message.find(" bytes, per-item limit is 5242880 bytes, "), std::string::npos) << message;
  EXPECT_TRUE(s.refused("mem_get", R"({"ids":[)" + id + "]}").starts_with(kOverLimit));
  EXPECT_TRUE(s.refused("mem_fetch", "{}").starts_with(kOverLimit));

  MemoryServer three(encrypted());
  const std::string two_mb(2000000, 'y');
  for (int i = 0; i < 3; ++i) three.remember(R"({"text":"t","payload":")" + two_mb + "\"}");
  EXPECT_TRUE(three.refused("mem_fetch", "{}").starts_with(kOverLimit));
  const std::string two = three.ok("mem_fetch", R"({"limit":2})");
  EXPECT_NE(two.find(R"("next_after_id":2)"), std::string::npos);
}

// The writing tools refuse an atom that no request could read back, by its
// kind, text and payload and by the row that stores them; the largest atom
// they take is read back by every read.
TEST_P(MemoryTools, WritesRefuseAtomsNoRequestCouldRead) {
  MemoryServer& s = server_;
  const std::regex refusal(
      R"(atom would take (\d+) bytes to read back \((\d+) of them kind, text and payload\), more than the per-item )"
      R"(read limit of 5242880 bytes)");
  const std::string before = s.ok("mem_fetch", "{}");
  struct Case {
    std::string tool;
    std::string arguments;
    uint64_t charge;  // kind, text and payload as a read charges them
  } cases[] = {
      {"mem_remember", R"({"text":")" + std::string(6000000, 't') + R"("})", 4 + 6000000 + 20},
      {"mem_remember", R"({"text":"p","kind":"k","payload":{"big":")" + std::string(6000000, 'x') + R"("}})",
       1 + 1 + (16 + 1 + 3) + (16 + 6000000)},
      {"mem_remember_batch", R"({"atoms":[{"text":"small","idempotency_key":"a"},{"text":")" +
                                 std::string(5242880, 'b') + R"(","idempotency_key":"b"}]})",
       4 + 5242880 + 20},
  };
  for (const Case& c : cases) {
    const std::string message = s.refused(c.tool, c.arguments);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(message, m, refusal)) << message;
    EXPECT_EQ(std::stoull(m[2]), c.charge) << message;
  }
  EXPECT_EQ(s.ok("mem_fetch", "{}"), before) << "nothing stored";

  // Sealed payloads are stored as JSON text, where a control character
  // takes six bytes.
  std::string escaped;
  for (int i = 0; i < 1000000; ++i) escaped += "\\u0001";
  const testing::CallAnswer control = s.call("mem_remember", R"({"text":"c","payload":")" + escaped + "\"}");
  EXPECT_EQ(control.is_error, encrypted()) << control.text;
  if (!control.is_error)
    s.ok("mem_forget", R"({"ids":[)" + control.structured.as_object().find("id")->number_text() + "]}");

  // The text that makes the row exactly as large as the limit.
  std::smatch m;
  const std::string at_limit = s.refused("mem_remember", R"({"text":")" + std::string(5242880, 'y') + R"("})");
  ASSERT_TRUE(std::regex_match(at_limit, m, refusal)) << at_limit;
  EXPECT_GE(std::stoull(m[1]) - std::stoull(m[2]), 4u * 256) << "the row holds the vector too";
  const uint64_t largest = 5242880 - (std::stoull(m[1]) - 5242880);
  EXPECT_TRUE(s.refused("mem_remember", R"({"text":")" + std::string(largest + 1, 'y') + R"("})").starts_with("atom would take 5242881 bytes"));
  const std::string id = std::to_string(s.remember(R"({"text":")" + std::string(largest, 'y') + R"("})"));
  for (const auto& [tool, arguments] : {std::pair<std::string, std::string>{"mem_get", R"({"ids":[)" + id + "]}"},
                                        {"mem_fetch", R"({"newest":true,"limit":1})"},
                                        {"mem_recall", R"({"query":"y"})"}}) {
    const testing::CallAnswer read = s.call(tool, arguments);
    EXPECT_FALSE(read.rpc_error || read.is_error) << tool << ": " << read.text;
  }
}

// An atom over the limit stored by other means: reads of the region fail,
// but the tools that return no atom content work on it, so the region can
// be repaired.
TEST_P(MemoryTools, RegionsHoldingOversizedAtomsCanBeRepaired) {
  MemoryServer& s = server_;
  const std::string small = std::to_string(s.remember(R"({"text":"small note"})"));
  const std::string big = std::to_string(remember_unlimited(s, "big " + std::string(6000000, 'x')));
  remember_unlimited(s, "stale", JsonValue::string(std::string(6000000, 's')), 1);
  EXPECT_TRUE(s.refused("mem_recall", R"({"query":"note"})").starts_with(kOverLimit));
  EXPECT_TRUE(s.refused("mem_summarize", "{}").starts_with(kOverLimit));

  const JsonValue verdicts = json::json_from_str(s.ok("mem_verify", R"({"ids":[)" + big + "]}")).value();
  EXPECT_EQ(verdicts.as_object().find("attestations")->as_array()[0].as_object().find("verdict")->as_string(),
            encrypted() ? "authentic" : "plaintext_unattested");
  EXPECT_EQ(s.ok("mem_evict", R"({"policy":"expired"})"), R"({"removed":1})");
  EXPECT_NE(s.ok("mem_forget", R"({"ids":[)" + big + "]}"), "");
  EXPECT_FALSE(s.call("mem_recall", R"({"query":"note"})").is_error);
  EXPECT_NE(s.ok("mem_fetch", "{}").find(R"("id":)" + small), std::string::npos);

  // A purge of the region, and a cascading forget, take one too.
  remember_unlimited(s, std::string(6000000, 'p'));
  EXPECT_EQ(s.ok("mem_evict", R"({"policy":"purge_region","confirm_region":"default"})"), R"({"removed":2})");
  const std::string last = std::to_string(remember_unlimited(s, std::string(6000000, 'c')));
  EXPECT_NE(s.ok("mem_forget", R"({"ids":[)" + last + R"(],"cascade_dependents":true})"), "");
  EXPECT_EQ(s.ok("mem_fetch", "{}"), R"({"atoms":[],"next_after_id":null})");
}

// Reads without the per-item limit still draw on the request's budget: an
// item may take all that is left, no more, and what was used is gone from
// the request's budget afterwards.
TEST(WholeAtomReads, LiftsThePerItemLimitOnly) {
  auto request = std::make_shared<mem::ReadLimitBudget>();
  request->remaining.store(1000);
  request->per_value_limit = 10;
  {
    const mem::ReadLimitScope scope(mem::ReadLimitKind::RowsRead, request);
    const sql::ReadBudgetScope sql_scope(request);
    EXPECT_FALSE(mem::read_limit_charge_bytes(mem::ReadLimitKind::RowsRead, 11));
    {
      const memory::WholeAtomReads whole;
      EXPECT_TRUE(mem::read_limit_charge_bytes(mem::ReadLimitKind::RowsRead, 600));
      EXPECT_TRUE(txn::charge_budget(sql::innermost_read_budget().get(), 300));
      EXPECT_FALSE(mem::read_limit_charge_bytes(mem::ReadLimitKind::RowsRead, 101));
    }
    EXPECT_EQ(request->remaining.load(), 100u);
    EXPECT_EQ(sql::innermost_read_budget(), request);
    EXPECT_FALSE(mem::read_limit_charge_bytes(mem::ReadLimitKind::RowsRead, 11));
  }
  const memory::WholeAtomReads outside;  // no budget in force: nothing to lift
  EXPECT_EQ(mem::read_limit_current(mem::ReadLimitKind::RowsRead), nullptr);
}

TEST_P(MemoryTools, ForgetGuardsProtectedErasureAndReturnsTheReceipt) {
  MemoryServer& s = server_;
  const std::string a = std::to_string(s.remember(R"({"text":"a"})"));
  const std::string frozen = std::to_string(s.remember(R"({"text":"frozen","immutable":true})"));
  MemoryServer no_opt_in(encrypted(), false);
  struct Case {
    MemoryServer* server;
    std::string arguments;
    std::string message;
  } cases[] = {
      {&no_opt_in, R"({"ids":[1],"force":true,"confirm_region":"default"})",
       "force is disabled; restart with --allow-protected-memory-erasure"},
      {&no_opt_in, R"({"ids":[],"force":true})", "ids must not be empty"},
      {&s, R"({"ids":[1],"force":true,"confirm_region":"DEFAULT"})", "confirm_region must exactly equal 'default'"},
      {&s, R"({"ids":[1],"force":true,"confirm_region":null})", "confirm_region must exactly equal 'default'"},
      {&s, R"({"ids":[1],"force":true})", "confirm_region must exactly equal 'default'"},
      {&s, R"({"ids":[1],"force":true,"confirm_region":"default "})", "confirm_region must exactly equal 'default'"},
      {&s, R"({"ids":[1],"force":null})", "invalid type: null, expected a boolean"},
      {&s, R"({"ids":[1],"force":"true"})", "invalid type: string \"true\", expected a boolean"},
      {&s, R"({"ids":[1],"all":true})",
       "unknown field `all`, expected one of `ids`, `force`, `cascade_dependents`, `confirm_region`"},
      {&s, R"({"ids":[3,0,3]})", "atom ids must be positive integers"},
      {&s, R"({"ids":[3,4,3]})", "atom ids must not contain duplicates"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.server->refused("mem_forget", c.arguments), c.message) << c.arguments;

  // Without force the immutable atom is skipped; a wrong confirmation is not
  // looked at.
  const JsonValue receipt =
      json::json_from_str(s.ok("mem_forget", R"({"ids":[)" + a + "," + frozen + R"(],"confirm_region":"nope"})")).value();
  const json::JsonObject& r = receipt.as_object();
  EXPECT_EQ(r.size(), 10u);
  EXPECT_EQ(r.find("cryptographicErasure")->as_bool(), encrypted());
  EXPECT_EQ(json::render_json(*r.find("immutableSkipped")).value(), "[" + frozen + "]");
  EXPECT_EQ(r.find("slotsErased")->as_array().size(), encrypted() ? 1u : 0u);
  if (encrypted()) {
    EXPECT_EQ(r.find("slotsErased")->as_array()[0].as_object().find("atomId")->number_text(), a);
  }
  EXPECT_EQ(s.ok("mem_get", R"({"ids":[)" + a + "]}"),
            R"({"results":[{"atom":null,"found":false,"requested_id":)" + a + "}]}");
  // Forced with the exact name: the immutable atom goes too.
  s.ok("mem_forget", R"({"ids":[)" + frozen + R"(],"force":true,"confirm_region":"default"})");
  EXPECT_EQ(s.ok("mem_get", R"({"ids":[)" + frozen + "]}"),
            R"({"results":[{"atom":null,"found":false,"requested_id":)" + frozen + "}]}");
}

TEST_P(MemoryTools, VerifyGivesOneVerdictPerId) {
  MemoryServer& s = server_;
  const std::string a = std::to_string(s.remember(R"({"text":"a"})"));
  const std::string got = s.ok("mem_verify", R"({"ids":[)" + a + ",777]}");
  const JsonValue v = json::json_from_str(got).value();
  const auto& list = v.as_object().find("attestations")->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].as_object().find("verdict")->as_string(), encrypted() ? "authentic" : "plaintext_unattested");
  EXPECT_EQ(json::render_json(list[1]).value(),
            R"({"aadBound":false,"atomId":777,"keyGen":null,"keySlot":null,"verdict":"missing"})");
  EXPECT_EQ(s.refused("mem_verify", R"({"ids":)" + [] {
    std::string ids = "[";
    for (int i = 1; i <= 1001; ++i) ids += (i > 1 ? "," : "") + std::to_string(i);
    return ids + "]";
  }() + "}"), "ids must contain at most 1000 entries");
  EXPECT_EQ(s.refused("mem_verify", R"({"ids":[1],"x":0})"), "unknown field `x`, expected `ids`");

  // A forgotten atom is not an id never issued: its key's destruction is
  // what the receipt proved, and what verification still says.
  const JsonValue receipt = json::json_from_str(s.ok("mem_forget", R"({"ids":[)" + a + "]}")).value();
  const JsonValue after = json::json_from_str(s.ok("mem_verify", R"({"ids":[)" + a + ",777]}")).value();
  const auto& verdicts = after.as_object().find("attestations")->as_array();
  ASSERT_EQ(verdicts.size(), 2u);
  std::string erased = R"({"aadBound":false,"atomId":)" + a + R"(,"keyGen":null,"keySlot":null,"verdict":"missing"})";
  if (encrypted()) {
    const json::JsonObject& slot = receipt.as_object().find("slotsErased")->as_array().at(0).as_object();
    erased = R"({"aadBound":false,"atomId":)" + a + R"(,"keyGen":)" + slot.find("newGen")->number_text() +
             R"(,"keySlot":)" + slot.find("slot")->number_text() + R"(,"verdict":"key_erased"})";
  }
  EXPECT_EQ(json::render_json(verdicts[0]).value(), erased);
  EXPECT_EQ(json::render_json(verdicts[1]).value(),
            R"({"aadBound":false,"atomId":777,"keyGen":null,"keySlot":null,"verdict":"missing"})");
}

// One altered sealed atom: every read that needs it names it as a tool
// error (never a bare internal error), reads of the other atoms go on, and
// forgetting it leaves the region whole.
TEST_P(MemoryTools, AlteredSealedAtomIsNamedAndTheRestStaysReadable) {
  if (!encrypted()) GTEST_SKIP() << "only sealed atoms authenticate";
  MemoryServer& s = server_;
  const int64_t a = s.remember(R"({"text":"apple one"})");
  const int64_t bad = s.remember(R"({"text":"apple two"})");
  const int64_t c = s.remember(R"({"text":"apple three"})");
  {
    auto conn = sql::Connection::open(s.context().database).value();
    const std::string table = "memory_atoms_d256_cosine_enc";
    auto blob = conn->query("SELECT sealed FROM " + table + " WHERE id = " + std::to_string(bad), {}).value();
    auto bytes = blob.rows.at(0)[0].as_bytes();
    std::vector<uint8_t> altered(bytes.begin(), bytes.end());
    altered[altered.size() / 2] ^= 0x01;
    const sql::Value params[] = {sql::Value::blob(altered)};
    ASSERT_TRUE(conn->execute_params("UPDATE " + table + " SET sealed = $1 WHERE id = " + std::to_string(bad), params));
  }
  const std::string named = "atom " + std::to_string(bad) + " failed authentication";
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, std::string>>{
           {"mem_get", R"({"ids":[)" + std::to_string(bad) + "]}"},
           {"mem_recall", R"({"query":"apple"})"},
       }) {
    testing::CallAnswer answer = s.call(tool, arguments);
    EXPECT_FALSE(answer.rpc_error) << tool << ": " << answer.code << " " << answer.text;
    EXPECT_TRUE(answer.is_error) << tool;
    EXPECT_TRUE(answer.text.starts_with(named)) << tool << ": " << answer.text;
  }
  const std::string others = s.ok("mem_get", R"({"ids":[)" + std::to_string(a) + "," + std::to_string(c) + "]}");
  EXPECT_NE(others.find("apple one"), std::string::npos) << others;
  EXPECT_NE(others.find("apple three"), std::string::npos) << others;
  const JsonValue verified =
      json::json_from_str(s.ok("mem_verify", R"({"ids":[)" + std::to_string(bad) + "]}")).value();
  EXPECT_EQ(verified.as_object().find("attestations")->as_array().at(0).as_object().find("verdict")->as_string(),
            "tampered");
  s.ok("mem_forget", R"({"ids":[)" + std::to_string(bad) + "]}");
  testing::CallAnswer recalled = s.call("mem_recall", R"({"query":"apple"})");
  ASSERT_FALSE(recalled.rpc_error || recalled.is_error) << recalled.text;
  EXPECT_EQ(recalled.structured.as_object().find("hits")->as_array().size(), 2u);
}

// The graph expansion's work limit holds what the schema allows a modest
// graph to ask: thirteen seeds of eight edges each, expanded one hop, or
// five seeds expanded two hops; the schema says the limit.
TEST_P(MemoryTools, RecallExpansionFitsTheSchemasRanges) {
  MemoryServer& s = server_;
  std::vector<int64_t> seeds;
  for (int i = 0; i < 13; ++i) seeds.push_back(s.remember(R"({"text":"apple seed"})"));
  std::vector<int64_t> leaves;
  for (int i = 0; i < 13 * 8; ++i) leaves.push_back(s.remember(R"({"text":"leaf )" + std::to_string(i) + R"("})"));
  for (size_t i = 0; i < leaves.size(); ++i) {
    s.ok("mem_link", R"({"src":)" + std::to_string(seeds[i / 8]) + R"(,"dst":)" + std::to_string(leaves[i]) +
                         R"(,"kind":"causes"})");
    // Each leaf also reaches eight other leaves, for the second hop.
    for (size_t j = 1; j <= 8 && i / 8 < 5; ++j) {
      s.ok("mem_link", R"({"src":)" + std::to_string(leaves[i]) + R"(,"dst":)" +
                           std::to_string(leaves[(i + 8 * j) % leaves.size()]) + R"(,"kind":"causes"})");
    }
  }
  for (const char* arguments : {R"({"query":"apple","k":13,"graph_depth":1})", R"({"query":"apple","k":5,"graph_depth":2})"}) {
    testing::CallAnswer recalled = s.call("mem_recall", arguments);
    EXPECT_FALSE(recalled.rpc_error || recalled.is_error) << arguments << ": " << recalled.text;
  }
  for (const ToolDefinition& d : list_tool_definitions()) {
    if (d.name != "mem_recall") continue;
    const std::string& depth = d.input_schema.as_object().find("properties")->as_object().find("graph_depth")
                                   ->as_object().find("description")->as_string();
    EXPECT_NE(depth.find("at most 10000 atoms"), std::string::npos) << depth;
  }
}

TEST_P(MemoryTools, RecallAndProfileRenderHitsWithLinks) {
  MemoryServer& s = server_;
  const std::string a = std::to_string(s.remember(R"({"text":"apple pie recipe"})"));
  const std::string b = std::to_string(s.remember(R"({"text":"apple orchard","sources":[)" + a + "]}"));
  s.remember(R"({"text":"apple goal","kind":"goal"})");
  s.ok("mem_link", R"({"src":)" + a + R"(,"dst":)" + b + R"(,"kind":"causes"})");
  testing::CallAnswer recalled = s.call("mem_recall", R"({"query":"apple"})");
  ASSERT_FALSE(recalled.is_error) << recalled.text;
  const auto& hits = recalled.structured.as_object().find("hits")->as_array();
  EXPECT_EQ(hits.size(), 2u) << "narrative kinds only: " << recalled.text;
  EXPECT_FALSE(recalled.structured.as_object().find("provenance_truncated")->as_bool());
  EXPECT_EQ(recalled.content.as_array().size(), hits.size() + 1) << "one link per hit";
  for (const JsonValue& hit : hits) {
    EXPECT_EQ(hit.as_object().find("derived_from"), nullptr);
    EXPECT_FALSE(hit.as_object().find("relevance")->is_null());
  }
  // Provenance and attestation annotate every hit.
  const JsonValue annotated =
      json::json_from_str(s.ok("mem_recall", R"({"query":"apple","kinds":["fact"],"provenance":true,"attest":true})")).value();
  for (const JsonValue& hit : annotated.as_object().find("hits")->as_array()) {
    const std::string id = hit.as_object().find("id")->number_text();
    EXPECT_EQ(json::render_json(*hit.as_object().find("derived_from")).value(), id == b ? "[" + a + "]" : "[]");
    EXPECT_EQ(hit.as_object().find("attestation")->as_object().find("atomId")->number_text(), id);
  }
  // Opposite huge weights do not overflow either part.
  EXPECT_FALSE(s.call("mem_recall", R"({"query":"apple","weights":{"semantic":3e38,"keyword":-3e38,"recency":0,"importance":0}})").is_error);
  testing::CallAnswer profiled = s.call("mem_profile", R"({"query":"apple","k":1})");
  ASSERT_FALSE(profiled.is_error) << profiled.text;
  const json::JsonObject& p = profiled.structured.as_object();
  EXPECT_EQ(profiled.content.as_array().size(), p.find("atoms")->as_array().size() + 1);
  EXPECT_FALSE(p.find("edges_truncated")->as_bool());
}

TEST_P(MemoryTools, EvictRemovesWhatThePolicySelects) {
  MemoryServer& s = server_;
  s.remember(R"({"text":"old","expires_at":1})");
  s.remember(R"({"text":"kept","immutable":true})");
  s.remember(R"({"text":"tagged","payload":{"tag":"x"}})");
  EXPECT_EQ(s.ok("mem_evict", R"({"policy":"expired"})"), R"({"removed":1})");
  EXPECT_EQ(s.ok("mem_evict", R"({"policy":"expired"})"), R"({"removed":0})");
  EXPECT_EQ(s.ok("mem_evict", R"({"policy":"predicate_match","predicate":{"tag":"x"}})"), R"({"removed":1})");
  EXPECT_EQ(s.refused("mem_evict", R"({"policy":"purge_region","confirm_region":"Default"})"),
            "confirm_region must exactly equal 'default'");
  EXPECT_EQ(s.ok("mem_evict", R"({"policy":"purge_region","confirm_region":"default"})"), R"({"removed":1})");
  EXPECT_EQ(s.ok("mem_fetch", "{}"), R"({"atoms":[],"next_after_id":null})");
}

TEST_P(MemoryTools, EvolveLinksNeighboursAndWritesTheImportanceAsAFloat) {
  MemoryServer& s = server_;
  const std::string a = std::to_string(s.remember(R"({"text":"red apple"})"));
  s.remember(R"({"text":"red apple tree"})");
  const JsonValue out = json::json_from_str(s.ok("mem_evolve", R"({"atom_id":)" + a + R"(,"max_distance":2})")).value();
  const std::string importance = out.as_object().find("importance")->number_text();
  EXPECT_EQ(importance, memory::format_f32(std::stof(importance))) << "the shortest float digits";
  EXPECT_EQ(s.refused("mem_evolve", R"({"atom_id":999,"max_distance":1})").find("999") != std::string::npos, true);
}

INSTANTIATE_TEST_SUITE_P(Regions, MemoryTools, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace dz::mcp
