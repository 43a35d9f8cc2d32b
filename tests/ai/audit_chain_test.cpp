// The self-model chain and the co-instantiation audit chain: write-once and
// no branching, anchors, hash links, and every kind of tampering reported as
// a breach on the right record.
#include <gtest/gtest.h>

#include <thread>

#include "graph_fixture.hpp"
#include "llm/lib/canonical.hpp"

namespace dz::ai::testing {
namespace {

using Breaches = std::vector<std::pair<int64_t, std::string>>;

class AuditChainTest : public GraphTest {
 public:
  void SetUp() override {
    GraphTest::SetUp();
    goal_ = *g().add_goal(Goal{"g", {}, {}, std::nullopt});
    self_ = *g().set_self_model(SelfModel{"agent", goal_});
    action_ = *g().add_task(Task{"act", TaskStatus::Pending, 0, std::nullopt}, {}, goal_);
  }
  CoInstantiationCheck check(std::string action_id, bool provenance = true, uint32_t drift = 0) const {
    CoInstantiationCheck c;
    c.action_id = std::move(action_id);
    c.goal_ref = goal_;
    c.self_model_ref = self_;
    c.has_provenance = provenance;
    c.constraints_satisfied = true;
    c.drift_count = drift;
    c.drift_bound = 3;
    c.verdict = CoInstantiationCheck::derive_verdict(true, provenance, drift, 3);
    return c;
  }
  int64_t append(BeliefGraph& graph, std::string action_id) {
    auto id = graph.record_check(check(std::move(action_id)), action_);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : -1;
  }
  ChainReport verify() {
    auto r = g().verify_chain();
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : ChainReport{};
  }
  void set_payload(int64_t id, const json::JsonValue& payload) {
    std::string text;
    llm::append_compact_json(text, payload);
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    exec("UPDATE " + std::string(kAtomTable) + " SET payload = CAST('" + quoted + "' AS JSONB) WHERE id = " +
         std::to_string(id));
  }
  void delete_row(int64_t id) {
    exec("DELETE FROM " + std::string(kAtomTable) + " WHERE id = " + std::to_string(id));
  }
  int64_t goal_ = 0, self_ = 0, action_ = 0;
};

// ---- self-model chain ----

TEST_F(AuditChainTest, SelfModelIsWriteOnceThenSuperseded) {
  EXPECT_EQ(outcome(g().set_self_model(SelfModel{"again", std::nullopt})),
            "a self-model already exists; it is write-once (use supersede_self_model)");
  const int64_t v2 = *g().supersede_self_model(SelfModel{"v2", std::nullopt});
  const int64_t v3 = *g().supersede_self_model(SelfModel{"v3", 5});
  EXPECT_EQ(*g().current_self_model(), v3);
  EXPECT_EQ(*g().verify_self_model_chain(), v3);
  EXPECT_EQ(**g().current_self_model_record(), (SelfModel{"v3", 5}));
  EXPECT_TRUE(atom(v3)->immutable);
  auto edges = g().collect_edges(std::nullopt, std::nullopt, mem::EdgeKind::Supersedes);
  ASSERT_EQ(edges->size(), 2u);
  EXPECT_EQ((*edges)[0].src, v2);
  EXPECT_EQ((*edges)[0].dst, self_);

  // A second handle with its own cache: both start from the same head, the
  // second supersede finds it already superseded.
  BeliefGraph other("r", engine_);
  EXPECT_EQ(*other.current_self_model(), v3);
  const int64_t v4 = *g().supersede_self_model(SelfModel{"v4", std::nullopt});
  EXPECT_EQ(outcome(other.supersede_self_model(SelfModel{"branch", std::nullopt})),
            "self-model " + std::to_string(v3) + " is already superseded; cannot branch");
  EXPECT_EQ(*BeliefGraph("r", engine_).current_self_model(), v4);
}

TEST_F(AuditChainTest, SelfModelChainStates) {
  ASSERT_TRUE(engine_->create_region("empty", std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine)));
  BeliefGraph empty("empty", engine_);
  EXPECT_EQ(*empty.current_self_model(), std::nullopt);
  EXPECT_EQ(*empty.current_self_model_record(), std::nullopt);
  EXPECT_EQ(*empty.verify_self_model_chain(), std::nullopt);
  EXPECT_EQ(outcome(empty.supersede_self_model(SelfModel{"x", std::nullopt})),
            "no self-model exists to supersede; call set_self_model first");

  // A stored goal_ref that is not an integer reads as none.
  int64_t head = self_;
  for (std::string ref : {"null", "1.5", "\"7\""}) {
    delete_row(head);
    const int64_t id = raw_atom("self_model", "x", R"({"identity":"x","goal_ref":)" + ref + "}", true);
    BeliefGraph fresh("r", engine_);
    ASSERT_EQ(*fresh.current_self_model(), id);
    head = id;
    EXPECT_EQ(**fresh.current_self_model_record(), (SelfModel{"x", std::nullopt})) << ref;
  }
  raw_atom("self_model", "y", R"({"goal_ref":1})", true);
  BeliefGraph two_heads("r", engine_);
  auto corrupt = two_heads.current_self_model();
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(corrupt.error().display(), "self-model version chain is not single-headed (corruption)");
  EXPECT_EQ(corrupt.error().tag(), 26);
}

// ---- audit chain ----

TEST_F(AuditChainTest, ChecksLinkByHash) {
  EXPECT_EQ(verify().total_checks, 0u);
  EXPECT_TRUE(verify().valid);
  const int64_t a = append(g(), "first");
  auto bad = check("second", false);
  const int64_t b = *g().record_check(bad, action_);
  auto trail = g().export_audit_trail();
  ASSERT_TRUE(trail);
  ASSERT_EQ(trail->size(), 2u);
  const CoInstantiationCheck& c1 = (*trail)[0];
  const CoInstantiationCheck& c2 = (*trail)[1];
  EXPECT_EQ(c1.prev_hash, "");
  EXPECT_EQ(c1.version, 1u);
  EXPECT_GT(c1.timestamp_micros, 0);
  EXPECT_EQ(c1.this_hash, check_hash(c1));
  EXPECT_EQ(c2.prev_hash, c1.this_hash);
  EXPECT_EQ(c2.verdict, CheckVerdict::Violation);
  EXPECT_EQ(atom(a)->confidence, 1.0f);
  EXPECT_EQ(atom(b)->confidence, 0.0f);
  EXPECT_EQ(atom(b)->text, "second");
  EXPECT_TRUE(atom(b)->immutable);
  EXPECT_EQ(g().collect_edges(b, action_, mem::EdgeKind::DerivedFrom)->size(), 1u);
  EXPECT_EQ(g().collect_edges(b, goal_, mem::EdgeKind::Refines)->size(), 1u);
  ChainReport r = verify();
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.total_checks, 2u);
  EXPECT_TRUE(r.breaches.empty());
}

TEST_F(AuditChainTest, AnchorsMustBeLiveAndImmutable) {
  const int64_t hyp = *g().add_hypothesis(Hypothesis{"h", 0.5f}, goal_);
  const int64_t loose_self = raw_atom("self_model", "loose", R"({"identity":"loose"})");
  struct Case {
    int64_t goal, self;
    std::string error;
  };
  const Case cases[] = {
      {999999, self_, "goal 999999 not found"},
      {hyp, self_, "goal " + std::to_string(hyp) + " is mutable; co-instantiation anchors must be immutable"},
      {goal_, 888888, "self-model 888888 not found"},
      {goal_, loose_self,
       "self-model " + std::to_string(loose_self) + " is mutable; co-instantiation anchors must be immutable"},
      {hyp, 888888, "goal " + std::to_string(hyp) + " is mutable; co-instantiation anchors must be immutable"},
  };
  for (const auto& c : cases) {
    auto k = check("x");
    k.goal_ref = c.goal;
    k.self_model_ref = c.self;
    EXPECT_EQ(outcome(g().record_check(k, action_)), c.error);
  }
  EXPECT_EQ(verify().total_checks, 0u);
}

TEST_F(AuditChainTest, TamperingIsChargedToTheRightRecord) {
  struct Case {
    std::string name;
    // Alters the chain of records r[0..2]; returns the expected breaches.
    std::function<Breaches(AuditChainTest&, const std::vector<int64_t>&)> tamper;
    uint64_t total;
  };
  const Case cases[] = {
      {"field changed",
       [](AuditChainTest& t, const std::vector<int64_t>& r) {
         auto p = t.atom(r[1])->payload;
         p.as_object().set("drift_count", json::JsonValue::from_u64(9));
         t.set_payload(r[1], p);
         return Breaches{{r[1], "this_hash does not match recomputed hash"}};
       },
       3},
      {"stored hash changed",
       [](AuditChainTest& t, const std::vector<int64_t>& r) {
         auto p = t.atom(r[1])->payload;
         p.as_object().set("this_hash", json::JsonValue::string(std::string(64, 'a')));
         t.set_payload(r[1], p);
         return Breaches{{r[1], "this_hash does not match recomputed hash"},
                         {r[2], "prev_hash does not link to predecessor"}};
       },
       3},
      // A record edited into no check is a breach too, never an error.
      {"verdict edited to no verdict",
       [](AuditChainTest& t, const std::vector<int64_t>& r) {
         auto p = t.atom(r[1])->payload;
         p.as_object().set("verdict", json::JsonValue::string("pas0"));
         t.set_payload(r[1], p);
         return Breaches{{r[1], "malformed audit payload: unknown verdict 'pas0'"}};
       },
       3},
      {"anchor member removed",
       [](AuditChainTest& t, const std::vector<int64_t>& r) {
         auto p = t.atom(r[0])->payload;
         p.as_object().erase("goal_ref");
         t.set_payload(r[0], p);
         return Breaches{{r[0], "malformed audit payload: missing integer 'goal_ref'"}};
       },
       3},
      {"payload replaced by another value",
       [](AuditChainTest& t, const std::vector<int64_t>& r) {
         t.set_payload(r[1], json::JsonValue::array({json::JsonValue::string("x")}));
         return Breaches{{r[1], "prev_hash does not link to predecessor"},
                         {r[1], "malformed audit payload: missing string 'action_id'"},
                         {r[2], "prev_hash does not link to predecessor"}};
       },
       3},
      {"newest record edited",
       [](AuditChainTest& t, const std::vector<int64_t>& r) {
         auto p = t.atom(r[2])->payload;
         p.as_object().set("action_id", json::JsonValue::from_u64(7));
         t.set_payload(r[2], p);
         return Breaches{{r[2], "malformed audit payload: missing string 'action_id'"}};
       },
       3},
      {"middle record removed",
       [](AuditChainTest& t, const std::vector<int64_t>& r) {
         t.delete_row(r[1]);
         return Breaches{{r[2], "prev_hash does not link to predecessor"}};
       },
       2},
      {"goal anchor removed",
       [](AuditChainTest& t, const std::vector<int64_t>& r) {
         t.delete_row(t.goal_);
         const std::string text = "goal anchor " + std::to_string(t.goal_) + " is missing";
         return Breaches{{r[0], text}, {r[1], text}, {r[2], text}};
       },
       3},
      {"mutable copy appended",
       [](AuditChainTest& t, const std::vector<int64_t>& r) {
         std::string payload;
         llm::append_compact_json(payload, t.atom(r[1])->payload);
         const int64_t f = t.raw_atom("audit", "copy", payload, false);
         return Breaches{{f, "audit atom is not immutable"}, {f, "prev_hash does not link to predecessor"}};
       },
       4},
      {"first-pass breaches come first",
       [](AuditChainTest& t, const std::vector<int64_t>& r) {
         auto p = t.atom(r[2])->payload;
         p.as_object().set("prev_hash", json::JsonValue::string(""));
         t.set_payload(r[2], p);
         t.exec("UPDATE " + std::string(kAtomTable) + " SET immutable = 0 WHERE id = " + std::to_string(r[0]));
         return Breaches{{r[0], "audit atom is not immutable"},
                         {r[2], "prev_hash does not link to predecessor"},
                         {r[2], "this_hash does not match recomputed hash"}};
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::vector<int64_t> records{append(g(), "a"), append(g(), "b"), append(g(), "c")};
    const Breaches expected = c.tamper(*this, records);
    ChainReport r = verify();
    EXPECT_FALSE(r.valid);
    EXPECT_EQ(r.total_checks, c.total);
    EXPECT_EQ(r.breaches, expected);
  }
}

TEST_F(AuditChainTest, AppendsThroughSeveralHandlesStayLinked) {
  BeliefGraph g2("r", engine_);
  append(g(), "one");
  append(g2, "two");
  append(g(), "three");
  append(g2, "four");
  ChainReport r = verify();
  EXPECT_TRUE(r.valid) << (r.breaches.empty() ? "" : r.breaches[0].second);
  EXPECT_EQ(r.total_checks, 4u);

  // Concurrent appends through one handle form a single line.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) append(g(), "t" + std::to_string(t));
    });
  }
  for (auto& t : threads) t.join();
  r = verify();
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.total_checks, 36u);
}

TEST_F(AuditChainTest, FailuresLeaveAChainThatStillVerifies) {
  append(g(), "a");
  // A missing action: the audit atom is stored, its link fails and the
  // refines edge after it is never made.
  EXPECT_EQ(outcome(g().record_check(check("b"), 999999)), "atom 999999 is not live in region 'r'");
  const std::optional<mem::AtomHit> failed = *mem::fetch_last(*engine_, "r", "audit");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "b");
  EXPECT_TRUE(g().collect_edges(failed->id, std::nullopt, mem::EdgeKind::DerivedFrom)->empty());
  EXPECT_TRUE(g().collect_edges(failed->id, std::nullopt, mem::EdgeKind::Refines)->empty());
  append(g(), "c");
  ChainReport r = verify();
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.total_checks, 3u);

  // An undecodable newest record stops neither appends nor verification:
  // the next record links to the hash it holds (none), and the chain
  // reports it, while the export of the checks, which has none to give for
  // it, fails.
  const int64_t junk =
      raw_atom("audit", "junk", R"({"action_id":"x","goal_ref":1,"self_model_ref":2,"verdict":"maybe"})", true);
  const std::string bad = "malformed audit payload: unknown verdict 'maybe'";
  const int64_t d = *g().record_check(check("d"), action_);
  EXPECT_EQ(atom(d)->payload.as_object().find("prev_hash")->as_string(), "");
  r = verify();
  EXPECT_FALSE(r.valid);
  EXPECT_EQ(r.total_checks, 5u);
  EXPECT_EQ(r.breaches, (Breaches{{junk, "prev_hash does not link to predecessor"}, {junk, bad}}));
  EXPECT_EQ(outcome(g().export_audit_trail()), bad);
}

// Evidence and its check in one commit leave what add_evidence per item and
// then record_check leave; an evidence edge that cannot be made stops there,
// as add_evidence's error would, with no check stored after it.
TEST_F(AuditChainTest, ObservationStoresEvidenceThenItsCheck) {
  append(g(), "a");
  const Evidence evidence[] = {{"lookup", "k is v"}, {"answer", "done"}};
  const uint64_t before = db_->manager().generation();
  auto id = g().record_observation(evidence, check("obs"), action_);
  ASSERT_TRUE(id) << id.error().display();
  EXPECT_EQ(db_->manager().generation() - before, 1u);

  // The first source is the audit atom of "a".
  std::vector<mem::MemoryEdge> sources = *g().collect_edges(std::nullopt, action_, mem::EdgeKind::DerivedFrom);
  ASSERT_EQ(sources.size(), 4u);
  const int64_t first = sources[1].src;
  EXPECT_EQ(sources[2].src, first + 1);
  EXPECT_EQ(sources[3].src, *id);
  EXPECT_EQ(*id, first + 2);
  for (size_t i = 0; i < 2; ++i) {
    std::optional<mem::AtomHit> hit = *mem::fetch_one(*engine_, "r", first + static_cast<int64_t>(i));
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->kind, "evidence");
    EXPECT_FALSE(hit->immutable);
    EXPECT_EQ(hit->text, evidence[i].content);
    EXPECT_EQ(hit->payload, evidence_payload(evidence[i]));
  }
  EXPECT_EQ(g().collect_edges(*id, goal_, mem::EdgeKind::Refines)->size(), 1u);
  std::vector<CoInstantiationCheck> trail = *g().export_audit_trail();
  ASSERT_EQ(trail.size(), 2u);
  EXPECT_EQ(trail[1].action_id, "obs");
  EXPECT_EQ(trail[1].prev_hash, trail[0].this_hash);

  const std::optional<mem::AtomHit> head = *mem::fetch_last(*engine_, "r", "audit");
  EXPECT_EQ(outcome(g().record_observation(evidence, check("lost"), 999999)),
            "atom 999999 is not live in region 'r'");
  EXPECT_EQ((*mem::fetch_last(*engine_, "r", "audit"))->id, head->id);
  std::vector<mem::AtomHit> stored = *mem::fetch_kind(*engine_, "r", "evidence", nullptr, 10);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored.back().text, "k is v");
  append(g(), "c");
  ChainReport r = verify();
  EXPECT_TRUE(r.valid);
  EXPECT_EQ(r.total_checks, 3u);
}

}  // namespace
}  // namespace dz::ai::testing
