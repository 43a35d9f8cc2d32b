// The audit chain's verification over seeded tamperings of its stored
// payloads (fields of other types, missing or extra members, numbers in
// every stored form, containers, non-objects), immutability flags and
// deletions: every outcome (report or error), and the read-limit charges of
// each, pinned in a golden transcript, and the verification with no read
// limit open equal to the one under limits too large to refuse anything.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>

#include "graph_fixture.hpp"
#include "llm/lib/canonical.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/limits/read_limits.hpp"
#include "source_dir.hpp"

namespace dz::ai::testing {
namespace {

std::atomic<int64_t> g_now{0};
int64_t stepping_clock() { return g_now.fetch_add(7); }

std::string report_text(const Result<ChainReport, GraphError>& r) {
  if (!r) return "error " + r.error().display();
  std::string out = std::string(r->valid ? "valid" : "invalid") + " total " + std::to_string(r->total_checks);
  for (const auto& [id, reason] : r->breaches) out += " | " + std::to_string(id) + " " + reason;
  return out;
}

class ChainVerifyGoldenTest : public GraphTest {
 public:
  void SetUp() override {
    g_now = 1'760'000'000'000'000;
    mem::set_clock_for_testing(&stepping_clock);
    GraphTest::SetUp();
    goal_ = *g().add_goal(Goal{"g", {}, {}, std::nullopt});
    self_ = *g().set_self_model(SelfModel{"agent", goal_});
    action_ = *g().add_task(Task{"act", TaskStatus::Pending, 0, std::nullopt}, {}, goal_);
  }
  void TearDown() override {
    graph_.reset();
    engine_.reset();
    db_.reset();
    mem::set_clock_for_testing(nullptr);
  }

  void set_payload(int64_t id, const json::JsonValue& payload) {
    std::string text;
    llm::append_compact_json(text, payload);
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    exec("UPDATE " + std::string(kAtomTable) + " SET payload = CAST('" + quoted + "' AS JSONB) WHERE id = " +
         std::to_string(id));
  }

  // verify_chain under read limits of `rows` and `items` bytes: its
  // outcome and what each budget has left.
  std::string limited(uint64_t rows, uint64_t items) {
    auto rows_budget = std::make_shared<mem::ReadLimitBudget>();
    rows_budget->remaining = rows;
    rows_budget->per_value_limit = rows;
    auto items_budget = std::make_shared<mem::ReadLimitBudget>();
    items_budget->remaining = items;
    items_budget->per_value_limit = items;
    mem::ReadLimitScope rows_scope(mem::ReadLimitKind::RowsRead, rows_budget);
    mem::ReadLimitScope items_scope(mem::ReadLimitKind::ReturnedItems, items_budget);
    const std::string outcome = report_text(g().verify_chain());
    return outcome + " | left " + std::to_string(rows_budget->remaining.load()) + " " +
           std::to_string(items_budget->remaining.load());
  }

  int64_t goal_ = 0, self_ = 0, action_ = 0;
};

// Values a tampered member may hold, as JSON text.
constexpr std::string_view kValues[] = {
    "0",      "7",     "-1",    "-9223372036854775808", "9223372036854775807", "18446744073709551615",
    "2.0",    "1.5",   "-0.0",  "1e3",                  "1e300",               "3e-7",
    "\"\"",   "\"pass\"", "\"drift\"", "\"violation\"", "\"Pass\"",           "\"\\u00e9\\u2713\"",
    "\"12\"", "true",  "false", "null",                 "[]",                  "[1,\"a\"]",
    "{}",     "{\"a\":{\"b\":[1]}}"};

// Member names a tampering touches: the check's own and others placed
// before, between and after them.
constexpr std::string_view kKeys[] = {"action_id", "constraints_satisfied", "drift_bound", "drift_count",
                                      "goal_ref", "has_provenance", "prev_hash", "self_model_ref",
                                      "this_hash", "timestamp_micros", "verdict", "version",
                                      "", "a", "drift", "goal_refs", "zzz", "\xc3\xa9"};

// Whole payloads that are no check at all.
constexpr std::string_view kPayloads[] = {"null", "5", "\"s\"", "[1,2]", "{}", "{\"action_id\":\"x\"}"};

TEST_F(ChainVerifyGoldenTest, TamperedChainsVerifyAsRecorded) {
  std::mt19937_64 rng(20261217);
  std::ostringstream transcript;
  for (int round = 0; round < 40; ++round) {
    if (round > 0) {
      TearDown();
      SetUp();
    }
    const std::string actions[] = {"a", "", "\xc3\xa9\xe2\x9c\x93", std::string(300, 'x'), "b'q\"z"};
    std::vector<int64_t> records;
    const size_t n = 3 + rng() % 10;
    for (size_t i = 0; i < n; ++i) {
      CoInstantiationCheck c = passing_check(actions[rng() % std::size(actions)], goal_, self_);
      c.drift_count = static_cast<uint32_t>(rng() % 5);
      c.verdict = CoInstantiationCheck::derive_verdict(true, true, c.drift_count, c.drift_bound);
      auto id = g().record_check(c, action_);
      ASSERT_TRUE(id) << id.error().display();
      records.push_back(*id);
    }
    // Round 0 keeps its chain whole.
    const size_t tamperings = round == 0 ? 0 : 1 + rng() % 3;
    for (size_t t = 0; t < tamperings; ++t) {
      const int64_t id = records[rng() % records.size()];
      const auto hit = atom(id);
      if (!hit) continue;  // deleted by an earlier tampering
      json::JsonValue p = hit->payload;
      switch (rng() % 6) {
        case 0:
        case 1:
          if (p.is_object()) {
            p.as_object().set(std::string(kKeys[rng() % std::size(kKeys)]), json_of(kValues[rng() % std::size(kValues)]));
          }
          set_payload(id, p);
          break;
        case 2:
          if (p.is_object()) p.as_object().erase(kKeys[rng() % 12]);
          set_payload(id, p);
          break;
        case 3: set_payload(id, json_of(kPayloads[rng() % std::size(kPayloads)])); break;
        case 4:
          exec("UPDATE " + std::string(kAtomTable) + " SET immutable = 0 WHERE id = " + std::to_string(id));
          break;
        default: exec("DELETE FROM " + std::string(kAtomTable) + " WHERE id = " + std::to_string(id)); break;
      }
    }
    const std::string free = report_text(g().verify_chain());
    const std::string roomy = limited(uint64_t{1} << 40, uint64_t{1} << 40);
    EXPECT_EQ(roomy.substr(0, roomy.find(" | left ")), free) << "round " << round;
    transcript << "round " << round << ": " << free << "\n";
    transcript << "  limited: " << roomy << "\n";
    // Budgets just short of what the verification charges.
    const uint64_t rows_used = (uint64_t{1} << 40) - std::stoull(roomy.substr(roomy.rfind(" left ") + 6));
    transcript << "  rows short: " << limited(rows_used > 0 ? rows_used - 1 : 0, uint64_t{1} << 40) << "\n";
    transcript << "  items short: " << limited(uint64_t{1} << 40, 40) << "\n";
  }

  const auto path = dz::test_files::source_dir(__FILE__) / "data" / "chain_verify.txt";
  if (std::getenv("DZ_WRITE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << transcript.str();
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream want;
  want << in.rdbuf();
  std::istringstream a(transcript.str()), b(want.str());
  std::string la, lb;
  for (int line = 1;; ++line) {
    const bool more_a = static_cast<bool>(std::getline(a, la));
    const bool more_b = static_cast<bool>(std::getline(b, lb));
    if (!more_a && !more_b) break;
    ASSERT_EQ(more_a ? la : "<end>", more_b ? lb : "<end>") << "line " << line;
  }
}

}  // namespace
}  // namespace dz::ai::testing
