// Pins what forgetting, eviction, summaries and re-embeds do on one seeded
// workload, plaintext and encrypted regions side by side: which atoms each
// call removes and with them which edges, idempotency records, similarity
// rows and access rows, the receipts, the summary pages, the errors, the
// re-embed reports and vectors, and the key slots left behind. The transcript
// must stay byte for byte equal to data/maint_golden.txt whatever road the
// engine takes underneath; DZ_WRITE_GOLDEN=1 rewrites the file from a run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "json/json_reader.hpp"
#include "maint_fixture.hpp"
#include "mem/api/maintenance_api.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/maint/eviction.hpp"
#include "mem/maint/evolve.hpp"
#include "mem/maint/evolve_source.hpp"
#include "mem/maint/reembed_run.hpp"
#include "mem/maint/summary_page.hpp"
#include "mem/sealed/cascade_forget.hpp"
#include "mem/sealed/forget.hpp"
#include "source_dir.hpp"

namespace dz::mem::testing {
namespace {

constexpr int64_t kNow = 4000 * kDay;

const char* const kWords[] = {"apple", "river", "stone", "cloud", "ember", "frost", "grain", "harbor"};
const char* const kKinds[] = {"note", "fact", "Zeta", "ab", "abc", "event", "plan"};

// The same vectors as the mock under another model name.
class RenamedMock final : public Embedder {
 public:
  explicit RenamedMock(uint64_t dim) : dim_(dim) {}
  uint64_t dim() const override { return dim_; }
  EmbeddingMetric metric() const override { return EmbeddingMetric::Cosine; }
  std::string_view model_id() const override { return "golden-model-2"; }
  Result<std::vector<Embedding>, EmbedError> embed_with_cancel(std::span<const std::string_view> texts,
                                                              const CancelFlag& cancel) const override {
    return MockEmbedder(dim_, EmbeddingMetric::Cosine).embed_with_cancel(texts, cancel);
  }

 private:
  uint64_t dim_;
};

std::string floats(std::span<const float> v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + fmt::format("{}", v[i]);
  return out + "]";
}

class MaintGoldenTest : public MaintTest {
 protected:
  void SetUp() override {
    MaintTest::SetUp();
    set_clock_for_testing([] { return kNow; });
  }

  // Every table's rows, each row one string, by table. Left out: sealed
  // blobs (random nonces) and the idempotency MACs (keyed by the database's
  // random secret); times some writers take from the wall clock rather than
  // the engine's show as "wall clock".
  static bool unpinned(std::string_view table, std::string_view column) {
    return column == "sealed" || (table == "memory_idempotency" && column.ends_with("_mac"));
  }
  static std::string cell(const sql::Value& v) {
    if (v.is(sql::ValueKind::Timestamp) && v.as_timestamp() > 4 * kNow) return "wall clock";
    return render(v);
  }
  std::map<std::string, std::set<std::string>> tables_now() {
    auto c = conn();
    std::map<std::string, std::set<std::string>> out;
    for (const std::string& table : c->tables()) {
      if (table.starts_with("__")) continue;
      const sql::TableSchema* schema = c->schema().table(table);
      std::string columns;
      for (const auto& column : schema->columns) {
        if (unpinned(table, column.name)) continue;
        columns += (columns.empty() ? "" : ", ") + column.name;
      }
      auto r = c->query("SELECT " + columns + " FROM " + table, {});
      EXPECT_TRUE(r) << table << ": " << r.error().display();
      if (!r) continue;
      std::set<std::string>& rows = out[table];
      for (const sql::Row& row : r->rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) line += (i ? "|" : "") + cell(row[i]);
        rows.insert(line);
      }
    }
    return out;
  }

  // The rows that went and came since the last call.
  void note_changes() {
    auto now = tables_now();
    std::set<std::string> names;
    for (const auto& [t, _] : now) names.insert(t);
    for (const auto& [t, _] : last_) names.insert(t);
    for (const std::string& t : names) {
      const std::set<std::string>& before = last_[t];
      const std::set<std::string>& after = now[t];
      for (const std::string& row : before)
        if (!after.contains(row)) out_ << "  - " << t << " " << row << "\n";
      for (const std::string& row : after)
        if (!before.contains(row)) out_ << "  + " << t << " " << row << "\n";
    }
    last_ = std::move(now);
  }

  void line(const std::string& text) { out_ << text << "\n"; }

  template <class R, class F>
  void step(const std::string& title, const R& result, F&& show) {
    if (result) {
      line(title + " -> " + show(*result));
    } else {
      line(title + " -> error: " + result.error().display());
    }
    note_changes();
  }

  static std::string receipt_text(const ErasureReceipt& r) {
    std::string slots;
    for (const SlotErasure& s : r.slots_erased)
      slots += fmt::format("{}(slot {} gen {}->{}) ", s.atom_id, s.slot, s.old_gen, s.new_gen);
    std::string skipped;
    for (int64_t id : r.immutable_skipped) skipped += std::to_string(id) + " ";
    return fmt::format(
        "rows {} erased {} crypto {} readback {} fsync {} wrapped {} alg '{}' caveat {} skipped [{}] slots [{}]",
        r.rows_deleted, r.erased_count, r.cryptographic_erasure, r.readback_confirmed, r.fsync, r.wrapped_key_size,
        r.algorithm, r.scope_caveat.size(), skipped, slots);
  }

  static std::string page_text(const SummaryPage& p) {
    std::string out = fmt::format("total {} next {} kinds", p.total, p.next_after_kind.value_or("-"));
    for (const SummaryEntry& e : p.kinds)
      out += fmt::format(" [{} n{} {}..{} imp {} conf {}]", e.kind, e.count, e.earliest, e.latest, e.avg_importance,
                         e.avg_confidence);
    return out;
  }

  void summaries(const std::string& region, int64_t since) {
    SummaryRequest request{std::nullopt, since, 2};
    for (int page = 0; page < 8; ++page) {
      auto p = summarize(*engine_, region, request);
      step(fmt::format("summarize {} since {} after {} limit 2", region, since, request.after_kind.value_or("-")), p,
           page_text);
      if (!p || !p->next_after_kind) break;
      request.after_kind = p->next_after_kind;
    }
    auto whole = summarize(*engine_, region, SummaryRequest{std::nullopt, since, 4096});
    step(fmt::format("summarize {} since {} limit 4096", region, since), whole, page_text);
  }

  std::vector<AtomSpec> specs(std::mt19937_64& rng, size_t n) {
    std::vector<AtomSpec> out;
    for (size_t i = 0; i < n; ++i) {
      AtomSpec s;
      s.kind = kKinds[rng() % std::size(kKinds)];
      const size_t words = 2 + rng() % 3;
      s.text.clear();
      for (size_t w = 0; w < words; ++w) s.text += std::string(w ? " " : "") + kWords[rng() % std::size(kWords)];
      s.payload = json::json_from_str(fmt::format(R"({{"g": {}, "tag": "t{}"}})", rng() % 4, rng() % 3)).value();
      s.score = static_cast<float>(rng() % 100) / 100.0f;
      s.confidence = static_cast<float>(rng() % 100) / 100.0f;
      s.created_at = kNow - static_cast<int64_t>(rng() % 60) * kDay;
      switch (rng() % 6) {
        case 0: s.expires_at = kNow - static_cast<int64_t>(1 + rng() % 5) * kDay; break;
        case 1: s.expires_at = kNow; break;
        case 2: s.expires_at = kNow + kDay; break;
        default: break;
      }
      s.immutable = rng() % 9 == 0;
      out.push_back(std::move(s));
    }
    return out;
  }

  // Random edges of every kind between atoms of `ids`, acyclic kinds only
  // from a lower id to a higher one.
  void link_randomly(std::mt19937_64& rng, const std::string& region, const std::vector<int64_t>& ids, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      int64_t a = ids[rng() % ids.size()], b = ids[rng() % ids.size()];
      if (a == b) continue;
      const EdgeKind kind = kAllEdgeKinds[rng() % (kAllEdgeKinds.size() - 1)];
      if (edge_kind_is_acyclic(kind) && a > b) std::swap(a, b);
      // Links to expired atoms are refused; what was refused shows in the
      // rows the setup stored.
      (void)link(*engine_, region, a, b, kind, 0.5f, nullptr);
    }
  }

  void access(int64_t region_id, std::vector<int64_t> ids, int64_t at) {
    ASSERT_TRUE(engine_->memory_shared()->atom_access.record(region_id, ids, at, CancelFlag()));
  }

  // The states of every slot 0..max the atom key store holds.
  void key_slots() {
    std::vector<uint32_t> slots;
    for (uint32_t s = 0; s < 400; ++s) slots.push_back(s);
    auto records = db_->read_atom_key_slots(slots);
    ASSERT_TRUE(records) << records.error().display();
    std::string out = "key slots:";
    for (size_t i = 0; i < slots.size(); ++i) {
      if (!(*records)[i]) break;
      const core::SlotRecord& r = *(*records)[i];
      out += fmt::format(" {}:{}/{}/{}", slots[i], static_cast<int>(r.state), r.owner, r.generation);
    }
    line(out);
  }

  // The embeddings of the region's live atoms as evolve reads them.
  void embeddings(const std::string& region, const std::string& table) {
    auto handle = engine_->resolve_region(region);
    ASSERT_TRUE(handle) << outcome(handle);
    auto ids = conn()->query("SELECT id FROM " + table + " ORDER BY id", {});
    ASSERT_TRUE(ids);
    EngineLockGuard guard = engine_->lock_engine();
    auto c = conn();
    for (const sql::Row& row : ids->rows) {
      const int64_t id = row[0].as_integer();
      auto source = read_evolve_source(*db_, *c, region, *handle, id);
      line(fmt::format("  vector {} {}", id, source ? floats(source->embedding) : source.error().display()));
    }
  }

  std::ostringstream out_;
  std::map<std::string, std::set<std::string>> last_;
};

TEST_F(MaintGoldenTest, SeededWorkloadKeepsItsTranscript) {
  std::mt19937_64 rng(59);
  const int64_t p = make_region("p", false);
  const int64_t q = make_region("q", false);
  const int64_t e = make_region("e", true);
  make_region("f", true);
  std::map<std::string, std::vector<int64_t>> ids;
  for (const std::string region : {"p", "q", "e", "f"}) {
    ids[region] = store(region, specs(rng, region == "p" || region == "e" ? 90 : 30));
    link_randomly(rng, region, ids[region], 70);
    for (int k = 0; k < 4; ++k) {
      AtomInput in;
      in.kind = "keyed";
      in.text = "keyed " + std::to_string(k);
      in.payload = json::JsonValue::object();
      auto r = remember_if_absent_keyed(*engine_, region, in, {}, nullptr, "key" + std::to_string(k));
      ASSERT_TRUE(r) << outcome(r);
      ids[region].push_back(r->id);
    }
  }
  // Derivation chains for the cascades, and similarity policies from evolve.
  for (const std::string region : {"p", "e"}) {
    const auto& v = ids[region];
    for (size_t i = 0; i + 1 < 6; ++i) (void)link(*engine_, region, v[i + 1], v[i], EdgeKind::DerivedFrom, 1, nullptr);
    (void)link(*engine_, region, v[20], v[3], EdgeKind::DerivedFrom, 1, nullptr);
    for (size_t i : {7u, 8u, 9u, 10u, 30u, 31u}) {
      auto r = evolve(*engine_, region, v[i], 3, 2.0f);
      line(fmt::format("evolve {} {} -> {}", region, v[i], r ? fmt::format("{} {}", r->links_added, r->importance)
                                                               : r.error().display()));
    }
  }
  // Stored access figures with ties, and recalls recorded in the table.
  ASSERT_EQ(run("UPDATE memory_atoms_d8_cosine SET accessed_at = CAST((id % 7) * 1000 AS TIMESTAMP), access_count = "
                "id % 3"),
            "ok");
  ASSERT_EQ(run("UPDATE memory_atoms_d8_cosine_enc SET accessed_at = CAST((id % 5) * 1000 AS TIMESTAMP), "
                "access_count = id % 4"),
            "ok");
  for (const auto& [region, region_id] : {std::pair{"p", p}, std::pair{"e", e}, std::pair{"q", q}}) {
    const auto& v = ids[region];
    access(region_id, {v[11], v[12], v[13], v[14]}, kNow - kDay);
    access(region_id, {v[12], v[15]}, 500);
    access(region_id, {v[40], v[41]}, kNow - 2 * kDay);
  }
  note_changes();
  line("setup done");

  for (const std::string region : {"p", "e"}) {
    summaries(region, 0);
    summaries(region, kNow - 20 * kDay);
  }
  step("summarize p limit 0", summarize(*engine_, "p", SummaryRequest{std::nullopt, 0, 0}), page_text);
  {
    auto budget = std::make_shared<ReadLimitBudget>();
    budget->remaining = 9;
    budget->per_value_limit = 100;
    ReadLimitScope scope(ReadLimitKind::RowsRead, budget);
    step("summarize e under 9 bytes", summarize(*engine_, "e", SummaryRequest{std::nullopt, 0, 4096}), page_text);
  }

  auto forget_step = [&](const std::string& title, const std::string& region, std::vector<int64_t> list,
                         bool force, bool cascade) {
    auto r = cascade ? forget_cascade(*engine_, region, list, force) : forget(*engine_, region, list, force);
    std::string listed;
    for (int64_t id : list) listed += std::to_string(id) + " ";
    step(title + " [" + listed + "]" + (force ? " force" : ""), r, receipt_text);
  };
  for (const std::string region : {"p", "e"}) {
    const auto& v = ids[region];
    const auto& other = ids[region == "p" ? "q" : "f"];
    std::vector<int64_t> immutable;
    auto rows = conn()->query(fmt::format("SELECT id FROM memory_atoms_d8_cosine{} WHERE region_id = {} AND "
                                          "immutable = 1 ORDER BY id",
                                          region == "e" ? "_enc" : "", region == "p" ? p : e),
                              {});
    ASSERT_TRUE(rows);
    for (const auto& row : rows->rows) immutable.push_back(row[0].as_integer());
    ASSERT_GE(immutable.size(), 3u);
    forget_step("forget " + region, region, {v[50], v[51], v[50], 999999, other[0], immutable[0], v[52]}, false, false);
    forget_step("forget " + region, region, {immutable[1]}, false, false);
    forget_step("forget " + region, region, {immutable[1], v[53]}, true, false);
    forget_step("forget " + region, region, {}, false, false);
    forget_step("cascade " + region, region, {v[3]}, false, true);
    forget_step("cascade " + region, region, {v[0], other[1]}, false, true);
    forget_step("cascade " + region, region, {immutable[2]}, false, true);
    forget_step("cascade " + region, region, {v[0], 888888}, false, true);
    forget_step("cascade " + region, region, {777777}, false, true);
    {
      std::vector<int64_t> list = {v[54], v[55], immutable.back(), 999998};
      auto r = api::maintenance_forget_atoms(db_, region, list, false);
      step(fmt::format("maintenance forget {} [{} {} {} 999998]", region, v[54], v[55], immutable.back()), r,
           receipt_text);
    }
    // A keyed replacement deletes the atom that held the key.
    AtomInput in;
    in.kind = "keyed";
    in.text = "keyed replaced";
    in.payload = json::JsonValue::object();
    auto replaced = remember_replacing_keyed(*engine_, region, in, "key1");
    step("replace keyed " + region, replaced,
         [](const RememberOutcome& o) { return fmt::format("{} {}", o.id, o.inserted); });
  }
  key_slots();

  const struct {
    const char* title;
    EvictionPolicy policy;
  } policies[] = {
      {"lru 1.5", EvictionPolicy::lru(1.5f)},
      {"stale 0", EvictionPolicy::stale(0)},
      {"expired", EvictionPolicy::expired()},
      {"stale 30 days", EvictionPolicy::stale(30 * kDay)},
      {"low importance 0.3 0.5", EvictionPolicy::low_importance(0.3f, 0.5f)},
      {"predicate g=1", EvictionPolicy::predicate_match(json::json_from_str(R"({"g": 1})").value())},
      {"lru 0.7", EvictionPolicy::lru(0.7f)},
      {"lru 0.5", EvictionPolicy::lru(0.5f)},
      {"lru 1.0", EvictionPolicy::lru(1.0f)},
  };
  for (const auto& c : policies) {
    for (const std::string region : {"p", "e"}) {
      step(fmt::format("evict {} {}", region, c.title), evict(*engine_, region, c.policy),
           [](uint64_t n) { return std::to_string(n); });
    }
  }
  for (const std::string region : {"p", "e"}) summaries(region, 0);
  key_slots();

  // Re-embeds: in place under a new model, and moved to a wider table.
  step("reembed p to golden-model-2 d8", reembed_region(*engine_, "p", std::make_shared<RenamedMock>(8)),
       [](const ReembedReport& r) {
         return fmt::format("{} migrated {} ann {} rewoven {} cleared {}", r.model_id, r.atoms_migrated, r.ann_rebuilt,
                            r.similarity_edges_rewoven, r.similarity_edges_cleared);
       });
  step("reembed e to mock d16", reembed_region(*engine_, "e", mock(16)), [](const ReembedReport& r) {
    return fmt::format("{} migrated {} ann {} rewoven {} cleared {}", r.model_id, r.atoms_migrated, r.ann_rebuilt,
                       r.similarity_edges_rewoven, r.similarity_edges_cleared);
  });
  line("vectors of e:");
  embeddings("e", "memory_atoms_d16_cosine_enc");
  for (const std::string region : {"q", "f"}) {
    step("evict " + region + " purge", evict(*engine_, region, EvictionPolicy::purge_region()),
         [](uint64_t n) { return std::to_string(n); });
  }
  step("evict missing lru", evict(*engine_, "missing", EvictionPolicy::lru(0.5f)),
       [](uint64_t n) { return std::to_string(n); });
  key_slots();

  const std::filesystem::path golden = dz::test_files::source_dir(__FILE__) / "data" / "maint_golden.txt";
  const std::string transcript = out_.str();
  if (const char* write = std::getenv("DZ_WRITE_GOLDEN"); write && std::string_view(write) == "1") {
    std::filesystem::create_directories(golden.parent_path());
    std::ofstream(golden) << transcript;
  }
  std::ifstream in(golden);
  ASSERT_TRUE(in) << golden;
  std::stringstream expected;
  expected << in.rdbuf();
  // Line by line, so that a failure names the first line that moved.
  std::istringstream got_lines(transcript), want_lines(expected.str());
  std::string got, want;
  size_t n = 0;
  while (true) {
    const bool more_got = static_cast<bool>(std::getline(got_lines, got));
    const bool more_want = static_cast<bool>(std::getline(want_lines, want));
    ++n;
    if (!more_got && !more_want) break;
    ASSERT_EQ(more_got ? got : "<end>", more_want ? want : "<end>") << "line " << n;
  }
}

}  // namespace
}  // namespace dz::mem::testing
