// Belief-graph records: error texts, the exact stored payloads, the tolerant
// decoders, the check's canonical bytes, candidates, verified artifacts and
// LLM traces.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>

#include "graph_fixture.hpp"
#include "llm/lib/canonical.hpp"

namespace dz::ai::testing {
namespace {

using json::JsonValue;

std::string compact(const JsonValue& v) {
  std::string out;
  llm::append_compact_json(out, v);
  return out;
}

TEST(GraphErrorTest, TextsAndTags) {
  struct Case {
    GraphError error;
    uint16_t tag;
    std::string text;
  };
  const Case cases[] = {
      {GraphError(mem::MemoryError::region_not_found("nope")), 5, "region 'nope' not found (call create_region first)"},
      {GraphError::malformed_payload("task", "unknown status 'Done'"), 17, "malformed task payload: unknown status 'Done'"},
      {GraphError::task_not_found(-3), 18, "task -3 not found"},
      {GraphError::too_many_atoms("task", 10000), 19, "belief graph exceeds 10000 task atoms"},
      {GraphError::self_model_exists(), 20, "a self-model already exists; it is write-once (use supersede_self_model)"},
      {GraphError::no_self_model(), 21, "no self-model exists to supersede; call set_self_model first"},
      {GraphError::self_model_not_found(7), 22, "self-model 7 not found"},
      {GraphError::goal_not_found(8), 23, "goal 8 not found"},
      {GraphError::goal_mutable(9), 24, "goal 9 is mutable; co-instantiation anchors must be immutable"},
      {GraphError::self_model_mutable(10), 25, "self-model 10 is mutable; co-instantiation anchors must be immutable"},
      {GraphError::self_model_chain_corrupt(), 26, "self-model version chain is not single-headed (corruption)"},
      {GraphError::self_model_superseded(11), 27, "self-model 11 is already superseded; cannot branch"},
      {GraphError::eviction_refused(), 28,
       "eviction refused: PurgeRegion would destroy the audit/self-model chain (pass force=true)"},
      {GraphError::no_traces(), 29, "no llm_trace atoms recorded to replay"},
      {GraphError::candidate_not_found(12), 30, "candidate atom 12 not found"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.tag(), c.tag) << c.text;
    EXPECT_EQ(c.error.display(), c.text);
  }
}

// ---- stored payloads ----

TEST_F(GraphTest, PayloadsAreStoredWithSortedKeysAndShortestFloats) {
  const int64_t goal = *g().add_goal(Goal{"p", {}, {}, std::nullopt});
  const int64_t goal2 = *g().add_goal(Goal{"q", {"a1", "a2"}, {"c"}, "t"});
  const int64_t task = *g().add_task(Task{"a", TaskStatus::Pending, 0, std::nullopt}, {}, goal);
  const int64_t task2 = *g().add_task(Task{"b\"\n", TaskStatus::InProgress, 4294967295u, "boom"}, {}, goal);
  const int64_t deps[] = {task2, task};
  const int64_t task3 = *g().add_task(Task{"c", TaskStatus::Pending, 0, std::nullopt}, deps, goal);
  const int64_t ev = *g().add_evidence(Evidence{"tool", "seen"}, task);
  const int64_t refl = *g().add_reflection(Reflection{"hm", 0.7f}, task);
  const int64_t hyp = *g().add_hypothesis(Hypothesis{"maybe", 0.1f}, goal);
  const int64_t self = *g().set_self_model(SelfModel{"me", std::nullopt});
  const int64_t self2 = *g().supersede_self_model(SelfModel{"me2", goal});
  const int64_t cand = *g().add_candidate("art", 0.5);
  const int64_t whole = *g().add_candidate("whole", 2.0);
  ASSERT_TRUE(g().set_goal_status(goal, GoalStatus::Achieved));

  struct Case {
    int64_t id;
    std::string payload;
  };
  const Case cases[] = {
      {goal, R"({"acceptance_criteria":[],"constraints":[],"prompt":"p","target":null})"},
      {goal2, R"({"acceptance_criteria":["a1","a2"],"constraints":["c"],"prompt":"q","target":"t"})"},
      {task, R"({"attempts":0,"description":"a","last_error":null,"status":"pending"})"},
      {task2, R"({"attempts":4294967295,"description":"b\"\n","last_error":"boom","status":"in_progress"})"},
      {task3, R"({"attempts":0,"depends_on":[)" + std::to_string(task2) + "," + std::to_string(task) +
                  R"(],"description":"c","last_error":null,"status":"pending"})"},
      {ev, R"({"content":"seen","source":"tool"})"},
      {refl, R"({"confidence":0.7,"insight":"hm"})"},
      {hyp, R"({"confidence":0.1,"summary":"maybe"})"},
      {self, R"({"goal_ref":null,"identity":"me"})"},
      {self2, R"({"goal_ref":)" + std::to_string(goal) + R"(,"identity":"me2"})"},
      {cand, R"({"score":0.5})"},
      {whole, R"({"score":2.0})"},
  };
  for (const auto& c : cases) {
    auto hit = atom(c.id);
    ASSERT_TRUE(hit) << c.payload;
    EXPECT_EQ(compact(hit->payload), c.payload);
  }

  struct Flags {
    int64_t id;
    std::string kind;
    std::string text;
    bool immutable;
    float importance;
    float confidence;
  };
  const Flags flags[] = {
      {goal, "goal", "p", true, 0.0f, 1.0f},         {task, "task", "a", false, 0.0f, 1.0f},
      {ev, "evidence", "seen", false, 0.0f, 1.0f},   {refl, "reflection", "hm", false, 0.7f, 0.7f},
      {hyp, "hypothesis", "maybe", false, 0.1f, 0.1f}, {self, "self_model", "me", true, 0.0f, 1.0f},
      {cand, "candidate", "art", false, 0.5f, 1.0f},
  };
  for (const auto& f : flags) {
    auto hit = atom(f.id);
    ASSERT_TRUE(hit) << f.kind;
    EXPECT_EQ(hit->kind, f.kind);
    EXPECT_EQ(hit->text, f.text);
    EXPECT_EQ(hit->immutable, f.immutable) << f.kind;
    EXPECT_EQ(hit->importance, f.importance) << f.kind;
    EXPECT_EQ(hit->confidence, f.confidence) << f.kind;
  }

  auto status = mem::fetch_kind(*engine_, "r", "goal_status", nullptr, 10);
  ASSERT_TRUE(status);
  ASSERT_EQ(status->size(), 1u);
  EXPECT_EQ((*status)[0].text, "achieved");
  EXPECT_EQ(payload_opt_i64((*status)[0].payload, "goal_ref"), goal);
}

TEST_F(GraphTest, NonFiniteOrOverwideScoresAreRefusedByTheEngine) {
  const double bad[] = {std::nan(""), INFINITY, 1e300};
  for (double s : bad) {
    EXPECT_EQ(outcome(g().add_candidate("x", s)), "atom importance must be finite") << s;
  }
  EXPECT_EQ(outcome(g().add_reflection(Reflection{"x", 1.5f}, 1)), "atom confidence must be between 0 and 1");
  auto all = mem::fetch_kind(*engine_, "r", "candidate", nullptr, 10);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// ---- decoders ----

TEST(GraphDecodeTest, TaskPayloads) {
  struct Case {
    std::string payload;
    std::string expected;  // "status attempts last_error" or the error
  };
  const Case cases[] = {
      {R"({"description":"d","status":"done"})", "done 0 -"},
      {R"({"description":"d","status":"pending","attempts":-1})", "pending 0 -"},
      {R"({"description":"d","status":"pending","attempts":2.0})", "pending 0 -"},
      {R"({"description":"d","status":"pending","attempts":"x"})", "pending 0 -"},
      {R"({"description":"d","status":"pending","attempts":1e3})", "pending 0 -"},
      {R"({"description":"d","status":"pending","attempts":4294967297})", "pending 1 -"},
      {R"({"description":"d","status":"pending","attempts":18446744073709551616})", "pending 0 -"},
      {R"({"description":"d","status":"failed","attempts":7,"last_error":"e"})", "failed 7 e"},
      {R"({"description":"d","status":"failed","last_error":3})", "failed 0 -"},
      {R"({"description":"d","status":"Done"})", "malformed task payload: unknown status 'Done'"},
      {R"({"description":"d","status":"paused"})", "malformed task payload: unknown status 'paused'"},
      {R"({"status":"done"})", "malformed task payload: missing string 'description'"},
      {R"({})", "malformed task payload: missing string 'description'"},
      {R"({"description":"d"})", "malformed task payload: missing string 'status'"},
      {R"({"description":"d","status":2})", "malformed task payload: missing string 'status'"},
      {R"([1,2])", "malformed task payload: missing string 'description'"},
  };
  for (const auto& c : cases) {
    auto t = decode_task(json_of(c.payload));
    const std::string got = t ? std::string(task_status_name(t->status)) + " " + std::to_string(t->attempts) + " " +
                                    t->last_error.value_or("-")
                              : t.error().display();
    EXPECT_EQ(got, c.expected) << c.payload;
  }
}

TEST(GraphDecodeTest, RecordedDependencies) {
  struct Case {
    std::string payload;
    std::vector<int64_t> expected;
  };
  const Case cases[] = {
      {R"({"description":"d","status":"done"})", {}},
      {R"({"depends_on":[7,-2,7]})", {7, -2, 7}},
      {R"({"depends_on":[1.5,"3",null,4,1e2,9223372036854775808]})", {4}},
      {R"({"depends_on":5})", {}},
      {R"([1,2])", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(task_recorded_dependencies(json_of(c.payload)), c.expected) << c.payload;

  // A rewrite keeps the stored entry as it stands, whatever it holds.
  json::JsonValue rewritten = task_payload(Task{"d", TaskStatus::Done, 1, std::nullopt});
  keep_recorded_dependencies(json_of(R"({"depends_on":[3,"x"],"status":"pending"})"), rewritten);
  EXPECT_EQ(compact(rewritten),
            R"({"attempts":1,"depends_on":[3,"x"],"description":"d","last_error":null,"status":"done"})");
  keep_recorded_dependencies(json_of(R"({"content":"evidence"})"), rewritten);
  EXPECT_EQ(task_recorded_dependencies(rewritten), std::vector<int64_t>{3});
}

TEST(GraphDecodeTest, LenientNumberReaders) {
  struct Case {
    std::string member;
    std::optional<uint64_t> u;
    std::optional<int64_t> i;
    std::optional<double> f;
  };
  const Case cases[] = {
      {"5", 5, 5, 5.0},
      {"+5", 5, std::nullopt, 5.0},  // "+5" is not JSON, built below as number text
      {"-1", std::nullopt, -1, -1.0},
      {"2.0", std::nullopt, std::nullopt, 2.0},
      {"1e3", std::nullopt, std::nullopt, 1000.0},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"18446744073709551615", UINT64_MAX, std::nullopt, 18446744073709551615.0},
      {"9223372036854775807", INT64_MAX, INT64_MAX, 9223372036854775807.0},
      {"-9223372036854775808", std::nullopt, INT64_MIN, -9223372036854775808.0},
      {"\"7\"", std::nullopt, std::nullopt, std::nullopt},
      {"null", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    JsonValue v = c.member == "+5" ? JsonValue::number_from_valid_text("+5") : json_of(c.member);
    JsonValue payload = JsonValue::object(json::JsonObject::from_members({{"k", v}}));
    EXPECT_EQ(payload_opt_u64(payload, "k"), c.u) << c.member;
    EXPECT_EQ(payload_opt_i64(payload, "k"), c.member == "+5" ? std::optional<int64_t>(5) : c.i) << c.member;
    EXPECT_EQ(payload_opt_finite_f64(payload, "k"), c.f) << c.member;
  }
  EXPECT_EQ(payload_opt_u64(json_of("[]"), "k"), std::nullopt);
  EXPECT_EQ(payload_str_array(json_of(R"({"k":["a",1,null,"b"]})"), "k"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(payload_str_array(json_of(R"({"k":"a"})"), "k").empty());
  EXPECT_FALSE(payload_bool(json_of(R"({"k":1})"), "k"));
  EXPECT_TRUE(payload_bool(json_of(R"({"k":true})"), "k"));
}

TEST(GraphDecodeTest, GoalsAndChecks) {
  auto goal = decode_goal(json_of(R"({"prompt":"p","acceptance_criteria":["a",2],"target":5})"));
  ASSERT_TRUE(goal);
  EXPECT_EQ(*goal, (Goal{"p", {"a"}, {}, std::nullopt}));
  EXPECT_EQ(outcome(decode_goal(json_of(R"({"description":"x"})"))), "malformed goal payload: missing string 'prompt'");

  const std::string full =
      R"({"action_id":"a","goal_ref":1,"self_model_ref":2,"has_provenance":true,"constraints_satisfied":true,)"
      R"("verdict":"drift","drift_count":4,"drift_bound":3,"timestamp_micros":-5,"prev_hash":"p","this_hash":"t","version":1})";
  auto check = decode_check(json_of(full));
  ASSERT_TRUE(check) << check.error().display();
  EXPECT_EQ(*check, (CoInstantiationCheck{1, "a", 1, 2, true, true, CheckVerdict::Drift, 4, 3, -5, "p", "t"}));

  struct Case {
    std::string payload;
    std::string error;
  };
  const Case cases[] = {
      {R"({"goal_ref":"x","verdict":"?"})", "malformed audit payload: missing string 'action_id'"},
      {R"({"action_id":"a","goal_ref":1.5,"verdict":"?"})", "malformed audit payload: missing integer 'goal_ref'"},
      {R"({"action_id":"a","goal_ref":1,"verdict":"pass"})", "malformed audit payload: missing integer 'self_model_ref'"},
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":2})", "malformed audit payload: missing string 'verdict'"},
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":2,"verdict":"Pass"})",
       "malformed audit payload: unknown verdict 'Pass'"},
      {R"({"action_id":"a","goal_ref":1,"self_model_ref":2,"verdict":"pass"})", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(decode_check(json_of(c.payload))), c.error) << c.payload;
  auto sparse = decode_check(json_of(R"({"action_id":"a","goal_ref":1,"self_model_ref":2,"verdict":"pass"})"));
  EXPECT_EQ(sparse->version, 0u);
  EXPECT_EQ(sparse->prev_hash, "");
  EXPECT_FALSE(sparse->has_provenance);
}

// decode_check finds its members in one walk of the sorted object; the
// same payloads read key by key through the lenient readers (seeded: random
// subsets of its keys with values of every type, neighbouring keys, objects
// of other shapes) give the same check or the same error.
TEST(GraphDecodeTest, CheckDecodingEqualsKeyByKeyReading) {
  auto key_by_key = [](const JsonValue& p) -> Result<CoInstantiationCheck, GraphError> {
    CoInstantiationCheck c;
    c.version = static_cast<uint32_t>(payload_opt_u64(p, "version").value_or(0));
    c.action_id = DZ_TRY(payload_get_str(p, "action_id", "audit"));
    c.goal_ref = DZ_TRY(payload_get_i64(p, "goal_ref", "audit"));
    c.self_model_ref = DZ_TRY(payload_get_i64(p, "self_model_ref", "audit"));
    c.has_provenance = payload_bool(p, "has_provenance");
    c.constraints_satisfied = payload_bool(p, "constraints_satisfied");
    const std::string verdict = DZ_TRY(payload_get_str(p, "verdict", "audit"));
    auto parsed = check_verdict_from_name(verdict);
    if (!parsed) return fail(GraphError::malformed_payload("audit", "unknown verdict '" + verdict + "'"));
    c.verdict = *parsed;
    c.drift_count = static_cast<uint32_t>(payload_opt_u64(p, "drift_count").value_or(0));
    c.drift_bound = static_cast<uint32_t>(payload_opt_u64(p, "drift_bound").value_or(0));
    c.timestamp_micros = payload_opt_i64(p, "timestamp_micros").value_or(0);
    c.prev_hash = payload_opt_str(p, "prev_hash").value_or("");
    c.this_hash = payload_opt_str(p, "this_hash").value_or("");
    return c;
  };
  const char* keys[] = {"action_id", "constraints_satisfied", "drift_bound", "drift_count", "goal_ref",
                        "has_provenance", "prev_hash", "self_model_ref", "this_hash", "timestamp_micros",
                        "verdict", "version", "", "a", "goal_ref2", "goal", "this", "zz", "verdicts"};
  const char* values[] = {"\"pass\"", "\"drift\"", "\"x\"", "\"\"", "1", "-7", "3.0", "0", "4294967297", "1.5", "1e2",
                          "18446744073709551615", "-9223372036854775808", "true", "false", "null", "[1]", "{}"};
  std::mt19937_64 rng(29117);
  for (int round = 0; round < 3000; ++round) {
    std::string text = "{";
    const size_t members = rng() % 16;
    for (size_t i = 0; i < members; ++i) {
      if (i) text += ",";
      text += "\"" + std::string(keys[rng() % std::size(keys)]) + "\":" + values[rng() % std::size(values)];
    }
    text += "}";
    if (round % 50 == 0) text = round % 100 == 0 ? "[\"action_id\"]" : "\"action_id\"";
    const JsonValue payload = json_of(text);
    auto want = key_by_key(payload);
    auto got = decode_check(payload);
    ASSERT_EQ(outcome(got), outcome(want)) << text;
    if (want) ASSERT_EQ(*got, *want) << text;
  }
}

TEST(CheckVerdictTest, DerivedFromTestsThenDrift) {
  EXPECT_EQ(CoInstantiationCheck::derive_verdict(true, true, 3, 3), CheckVerdict::Pass);
  EXPECT_EQ(CoInstantiationCheck::derive_verdict(true, true, 4, 3), CheckVerdict::Drift);
  EXPECT_EQ(CoInstantiationCheck::derive_verdict(false, true, 0, 3), CheckVerdict::Violation);
  EXPECT_EQ(CoInstantiationCheck::derive_verdict(true, false, 9, 3), CheckVerdict::Violation);
}

// ---- canonical bytes ----

std::string hex_of(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST(CheckHashTest, WorkedExampleMatchesB3sum) {
  CoInstantiationCheck c{1, "act", 5, 7, true, true, CheckVerdict::Pass, 0, 3, 1'000'000, "", ""};
  const std::vector<uint8_t> bytes = check_canonical_bytes(c);
  EXPECT_EQ(hex_of(bytes),
            "01000000" "0300000000000000" "616374" "0500000000000000" "0700000000000000" "01" "01" "00"
            "00000000" "03000000" "40420f0000000000" "0000000000000000");
  ASSERT_EQ(bytes.size(), 58u);

  // The standard BLAKE3 tool agrees on the digest.
  const std::string path = ::testing::TempDir() + "dz-check-bytes.bin";
  {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  FILE* p = ::popen(("b3sum --no-names " + path).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[80] = {};
  ASSERT_NE(std::fgets(out, sizeof out, p), nullptr);
  ::pclose(p);
  std::remove(path.c_str());
  EXPECT_EQ(check_hash(c), std::string(out, 64));

  // this_hash never enters its own input; every other field does.
  CoInstantiationCheck d = c;
  d.this_hash = "x";
  EXPECT_EQ(check_hash(d), check_hash(c));
  d.prev_hash = "p";
  EXPECT_NE(check_hash(d), check_hash(c));
  EXPECT_EQ(check_canonical_bytes(d).size(), 59u);
}

// ---- verified artifacts, traces ----

TEST_F(GraphTest, VerifiedArtifactsCopyTheirCandidate) {
  const int64_t cand = *g().add_candidate("artifact text", 0.25);
  EXPECT_EQ(outcome(g().add_verified_artifact(cand + 100, VerifiedKind::Lemma, "c", "1", 1.0)),
            "candidate atom " + std::to_string(cand + 100) + " not found");
  const int64_t v = *g().add_verified_artifact(cand, VerifiedKind::Lemma, "chk", "v2", 0.75);
  auto hit = atom(v);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->kind, "verified_lemma");
  EXPECT_EQ(hit->text, "artifact text");
  EXPECT_TRUE(hit->immutable);
  EXPECT_EQ(hit->importance, 0.75f);
  EXPECT_EQ(payload_opt_i64(hit->payload, "candidate"), cand);
  EXPECT_EQ(payload_opt_str(hit->payload, "checker_id"), "chk");
  auto edges = g().collect_edges(v, std::nullopt, mem::EdgeKind::DerivedFrom);
  ASSERT_TRUE(edges);
  ASSERT_EQ(edges->size(), 1u);
  EXPECT_EQ((*edges)[0].dst, cand);

  // Any live atom may be promoted; its kind is not examined.
  const int64_t goal = *g().add_goal(Goal{"goal text", {}, {}, std::nullopt});
  const int64_t v2 = *g().add_verified_artifact(goal, VerifiedKind::Construction, "c", "1", 2.0);
  EXPECT_EQ(atom(v2)->kind, "verified_construction");

  auto exported = g().export_verified_artifact(v);
  ASSERT_TRUE(exported && *exported);
  EXPECT_EQ((*exported)->kind, VerifiedKind::Lemma);
  EXPECT_EQ((*exported)->artifact, "artifact text");
  EXPECT_EQ((*exported)->score, 0.75);
  EXPECT_EQ((*exported)->checker_version, "v2");
  EXPECT_GT((*exported)->checked_at_micros, 0);
  EXPECT_EQ(g().export_verified_artifact(cand)->has_value(), false);
  EXPECT_EQ(g().export_verified_artifact(99999)->has_value(), false);
  const int64_t bare = raw_atom("verified_construction", "bare", R"({"score":"x"})");
  auto b = g().export_verified_artifact(bare);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->score, 0.0);
  EXPECT_EQ((*b)->checker_id, "");
  EXPECT_EQ((*b)->checked_at_micros, 0);
}

TEST_F(GraphTest, TracesRecordAndLoad) {
  EXPECT_EQ(*g().llm_model_id(), std::nullopt);
  const JsonValue response = json_of(R"({"content":"hi","tool_calls":[]})");
  const int64_t t1 = *g().record_llm_call("h1", "m1", response, std::nullopt, nullptr);
  const JsonValue prompt = json_of(R"({"id":"planner"})");
  const int64_t t2 = *g().record_llm_call("h1", "m2", json_of("7"), 0.25, &prompt);
  const int64_t t3 = *g().record_llm_call("h3", "m3", response, std::nan(""), nullptr);
  auto p1 = atom(t1)->payload;
  EXPECT_TRUE(p1.as_object().find("cost_usd")->is_null());
  EXPECT_EQ(p1.as_object().find("prompt"), nullptr);
  EXPECT_GT(payload_opt_i64(p1, "recorded_at_micros").value_or(0), 0);
  EXPECT_EQ(compact(*atom(t2)->payload.as_object().find("prompt")), R"({"id":"planner"})");
  EXPECT_EQ(compact(*atom(t2)->payload.as_object().find("cost_usd")), "0.25");
  EXPECT_TRUE(atom(t3)->payload.as_object().find("cost_usd")->is_null());
  EXPECT_TRUE(atom(t3)->immutable);
  EXPECT_EQ(atom(t3)->text, "h3");

  // A trace without a response is skipped by the loader but still names the
  // newest model.
  raw_atom("llm_trace", "h4", R"({"model_id":"m4"})", true);
  auto loaded = g().load_llm_traces();
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ((*loaded)[0].first, "h1");
  EXPECT_EQ(compact((*loaded)[1].second), "7");
  EXPECT_EQ((*loaded)[2].first, "h3");
  EXPECT_EQ(*g().llm_model_id(), "m4");
  raw_atom("llm_trace", "h5", R"({"model_id":5})", true);
  EXPECT_EQ(*g().llm_model_id(), std::nullopt);
}

TEST(GraphMissingRegionTest, FirstCallReportsTheRegion) {
  core::DatabaseBuilder b("");
  b.argon2_profile(storage::Argon2Profile::Iot);
  const std::string pass = "k";
  b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
  auto db = core::create_in_memory(b);
  ASSERT_TRUE(db);
  auto engine = mem::MemoryEngine::open(*db);
  ASSERT_TRUE(engine);
  BeliefGraph graph("nope", *engine);
  auto tasks = graph.tasks();
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().display(), "region 'nope' not found (call create_region first)");
  EXPECT_EQ(tasks.error().tag(), 5);
}

}  // namespace
}  // namespace dz::ai::testing
