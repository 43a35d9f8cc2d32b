// mem_fetch and mem_edges paged to the end under random filters, against a
// model of the region built beside it: a seeded run over 300 atoms (random
// kinds, times, payloads, expiry, protection) and up to 600 edges.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "mcp/memory_fixture.hpp"

namespace dz::mcp {
namespace {

using json::JsonValue;
using testing::MemoryServer;

struct ModelAtom {
  int64_t id;
  std::string kind;
  int64_t created_at;
  int group;  // payload {"g": group}
  bool live;
  std::string importance;  // as written
  std::string confidence;
};

struct ModelEdge {
  int64_t src, dst;
  std::string kind;
  std::string weight;  // as written
  bool operator<(const ModelEdge& o) const { return std::tie(src, dst, kind) < std::tie(o.src, o.dst, o.kind); }
};

const char* const kKinds[] = {"fact", "note", "goal", "evidence"};
const char* const kEdgeKinds[] = {"causes", "contradicts", "refines", "precedes",
                                  "supersedes", "derived_from", "depends_on", "similar_to"};

std::vector<int64_t> ids_of(const JsonValue& atoms) {
  std::vector<int64_t> out;
  for (const JsonValue& a : atoms.as_array()) out.push_back(std::stoll(a.as_object().find("id")->number_text()));
  return out;
}

class PagingModel : public ::testing::TestWithParam<bool> {};

TEST_P(PagingModel, FetchAndEdgePagesFollowTheModel) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  MemoryServer s(GetParam());

  std::vector<ModelAtom> atoms;
  std::string batch = R"({"atoms":[)";
  for (int i = 0; i < 300; ++i) {
    ModelAtom a{i + 1, kKinds[pick(4)], 1000 + pick(200) * 10, pick(4), pick(6) != 0,
                "0." + std::to_string(pick(1000)), "0." + std::to_string(pick(1000))};
    atoms.push_back(a);
    batch += std::string(i ? "," : "") + R"({"idempotency_key":"k)" + std::to_string(i) + R"(","text":"atom )" +
             std::to_string(i) + R"(","kind":")" + a.kind + R"(","created_at":)" + std::to_string(a.created_at) +
             R"(,"payload":{"g":)" + std::to_string(a.group) + R"(,"i":)" + std::to_string(i) +
             R"(},"expires_at":)" + (a.live ? "4000000000000000" : "1") + R"(,"importance":)" + a.importance + R"(,"confidence":)" + a.confidence + R"(,"immutable":)" +
             (pick(3) == 0 ? "true" : "false") + "}";
  }
  ASSERT_NE(s.ok("mem_remember_batch", batch + "]}"), "");

  std::vector<int64_t> live_ids;
  for (const ModelAtom& a : atoms)
    if (a.live) live_ids.push_back(a.id);
  std::set<ModelEdge> edges;
  for (int i = 0; i < 600; ++i) {
    int64_t src = live_ids[static_cast<size_t>(pick(static_cast<int>(live_ids.size())))];
    int64_t dst = live_ids[static_cast<size_t>(pick(static_cast<int>(live_ids.size())))];
    if (src == dst) continue;
    const std::string kind = kEdgeKinds[pick(8)];
    // Acyclic kinds only point to lower ids, so no cycle can form.
    if ((kind == "supersedes" || kind == "depends_on") && src < dst) std::swap(src, dst);
    const std::string weight = std::to_string(pick(17) - 8) + ".25";
    ASSERT_FALSE(s.call("mem_link", R"({"src":)" + std::to_string(src) + R"(,"dst":)" + std::to_string(dst) +
                                        R"(,"kind":")" + kind + R"(","weight":)" + weight + "}")
                     .is_error);
    ModelEdge e{src, dst, kind, weight};
    edges.erase(e);
    edges.insert(e);
  }

  for (int round = 0; round < 25; ++round) {
    std::string args = "{";
    auto add = [&](const std::string& member) { args += (args.size() > 1 ? "," : "") + member; };
    std::optional<std::string> kind;
    std::optional<int> group;
    std::optional<int64_t> from, before;
    if (pick(2)) add(R"("kind":")" + *(kind = kKinds[pick(4)]) + "\"");
    if (pick(3) == 0) add(R"("payload_filter":{"g":)" + std::to_string(*(group = pick(4))) + "}");
    if (pick(3) == 0) add(R"("created_from":)" + std::to_string(*(from = 1000 + pick(100) * 10)));
    if (pick(3) == 0) add(R"("created_before":)" + std::to_string(*(before = 2000 + pick(100) * 10)));
    const uint32_t limit = 1 + static_cast<uint32_t>(pick(60));
    add(R"("limit":)" + std::to_string(limit));
    const bool newest = pick(4) == 0;
    std::vector<int64_t> want;
    for (const ModelAtom& a : atoms)
      if (a.live && (!kind || a.kind == *kind) && (!group || a.group == *group) && (!from || a.created_at >= *from) &&
          (!before || a.created_at < *before))
        want.push_back(a.id);
    std::vector<int64_t> got;
    if (newest) {
      add(R"("newest":true)");
      const JsonValue page = json::json_from_str(s.ok("mem_fetch", args + "}")).value();
      got = ids_of(*page.as_object().find("atoms"));
      EXPECT_TRUE(page.as_object().find("next_after_id")->is_null());
      if (want.size() > limit) want.erase(want.begin(), want.end() - limit);
    } else {
      std::string after;
      for (int pages = 0; pages < 400; ++pages) {
        const JsonValue page = json::json_from_str(s.ok("mem_fetch", args + after + "}")).value();
        const std::vector<int64_t> ids = ids_of(*page.as_object().find("atoms"));
        EXPECT_LE(ids.size(), limit);
        got.insert(got.end(), ids.begin(), ids.end());
        const JsonValue& next = *page.as_object().find("next_after_id");
        if (next.is_null()) break;
        EXPECT_EQ(ids.size(), limit) << "a page with a cursor is full";
        EXPECT_EQ(next.number_text(), std::to_string(ids.back()));
        after = R"(,"after_id":)" + next.number_text();
      }
    }
    EXPECT_EQ(got, want) << args << "}";
  }

  for (int round = 0; round < 25; ++round) {
    std::string args = "{";
    auto add = [&](const std::string& member) { args += (args.size() > 1 ? "," : "") + member; };
    std::optional<int64_t> src, dst;
    std::optional<std::string> kind;
    if (pick(3) == 0) add(R"("src":)" + std::to_string(*(src = live_ids[static_cast<size_t>(pick(20))])));
    if (pick(4) == 0) add(R"("dst":)" + std::to_string(*(dst = live_ids[static_cast<size_t>(pick(20))])));
    if (pick(2)) add(R"("kind":")" + *(kind = kEdgeKinds[pick(8)]) + "\"");
    const uint32_t limit = 1 + static_cast<uint32_t>(pick(80));
    add(R"("limit":)" + std::to_string(limit));
    std::vector<ModelEdge> want;
    for (const ModelEdge& e : edges)
      if ((!src || e.src == *src) && (!dst || e.dst == *dst) && (!kind || e.kind == *kind)) want.push_back(e);
    std::vector<ModelEdge> got;
    std::string after;
    for (int pages = 0; pages < 700; ++pages) {
      const JsonValue page = json::json_from_str(s.ok("mem_edges", args + after + "}")).value();
      const auto& list = page.as_object().find("edges")->as_array();
      EXPECT_LE(list.size(), limit);
      for (const JsonValue& e : list) {
        const json::JsonObject& o = e.as_object();
        got.push_back(ModelEdge{std::stoll(o.find("src")->number_text()), std::stoll(o.find("dst")->number_text()),
                                o.find("kind")->as_string(), o.find("weight")->number_text()});
      }
      const JsonValue& next = *page.as_object().find("next_after");
      if (next.is_null()) break;
      EXPECT_EQ(list.size(), limit);
      after = R"(,"after":)" + json::render_json(next).value();
    }
    ASSERT_EQ(got.size(), want.size()) << args << "}";
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(std::tie(got[i].src, got[i].dst, got[i].kind), std::tie(want[i].src, want[i].dst, want[i].kind))
          << args << "} at " << i;
      EXPECT_EQ(got[i].weight, want[i].weight);
    }
  }
}

TEST_P(PagingModel, SummaryPagesFollowTheModel) {
  const uint32_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  MemoryServer s(GetParam());
  const char* const kinds[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
  struct Row {
    uint64_t count = 0;
    int64_t earliest = INT64_MAX, latest = INT64_MIN;
    double importance = 0, confidence = 0;
  };
  struct Atom {
    std::string kind;
    int64_t created_at;
    float importance, confidence;
    bool live;
  };
  std::vector<Atom> atoms;
  std::string batch = R"({"atoms":[)";
  for (int i = 0; i < 300; ++i) {
    const std::string importance = std::to_string(pick(2001) - 1000) + "e-3";
    const std::string confidence = "0." + std::to_string(pick(1000));
    Atom a{kinds[pick(12)], pick(500) * 7 - 1000, std::stof(importance), std::stof(confidence), pick(5) != 0};
    atoms.push_back(a);
    batch += std::string(i ? "," : "") + R"({"idempotency_key":"k)" + std::to_string(i) + R"(","text":"t","kind":")" +
             a.kind + R"(","created_at":)" + std::to_string(a.created_at) + R"(,"importance":)" + importance +
             R"(,"confidence":)" + confidence + R"(,"expires_at":)" + (a.live ? "4000000000000000" : "1") + "}";
  }
  ASSERT_NE(s.ok("mem_remember_batch", batch + "]}"), "");
  for (int round = 0; round < 20; ++round) {
    const int64_t since = pick(3) == 0 ? 0 : pick(400) * 7 - 1200;
    const int limit = 1 + pick(13);
    std::map<std::string, Row> want;
    uint64_t total = 0;
    for (const Atom& a : atoms) {
      if (!a.live || a.created_at <= since) continue;
      ++total;
      Row& r = want[a.kind];
      ++r.count;
      r.earliest = std::min(r.earliest, a.created_at);
      r.latest = std::max(r.latest, a.created_at);
      r.importance += a.importance;
      r.confidence += a.confidence;
    }
    std::map<std::string, Row> got;
    std::string after;
    for (int pages = 0; pages < 20; ++pages) {
      const std::string args = R"({"since_micros":)" + std::to_string(since) + R"(,"limit":)" + std::to_string(limit) + after + "}";
      const JsonValue page = json::json_from_str(s.ok("mem_summarize", args)).value();
      const json::JsonObject& o = page.as_object();
      EXPECT_EQ(o.find("total")->number_text(), std::to_string(total)) << args;
      const auto& rows = o.find("kinds")->as_array();
      EXPECT_LE(rows.size(), static_cast<size_t>(limit));
      for (const JsonValue& row : rows) {
        const json::JsonObject& k = row.as_object();
        Row r;
        r.count = std::stoull(k.find("count")->number_text());
        r.earliest = std::stoll(k.find("earliest")->number_text());
        r.latest = std::stoll(k.find("latest")->number_text());
        r.importance = std::stod(k.find("avg_importance")->number_text());
        r.confidence = std::stod(k.find("avg_confidence")->number_text());
        EXPECT_TRUE(got.emplace(k.find("kind")->as_string(), r).second) << "a kind appears on one page only";
      }
      const JsonValue& next = *o.find("next_after_kind");
      if (next.is_null()) break;
      after = R"(,"after_kind":")" + next.as_string() + "\"";
    }
    ASSERT_EQ(got.size(), want.size()) << "since " << since;
    for (const auto& [kind, w] : want) {
      const Row& g = got[kind];
      EXPECT_EQ(g.count, w.count) << kind;
      EXPECT_EQ(g.earliest, w.earliest) << kind;
      EXPECT_EQ(g.latest, w.latest) << kind;
      EXPECT_NEAR(g.importance, w.importance / static_cast<double>(w.count), 1e-6) << kind;
      EXPECT_NEAR(g.confidence, w.confidence / static_cast<double>(w.count), 1e-6) << kind;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Regions, PagingModel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Encrypted" : "Plaintext"; });

}  // namespace
}  // namespace dz::mcp
