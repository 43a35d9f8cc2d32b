// The graph's two commonest writes, link and record_check, on a database
// file: the rows a seeded sequence leaves (ids, edges, chain bytes and the
// id counter in `memory_meta`) with other writers, a rolled-back batch and a
// reopen in between, and the work of one call counted (engine statements,
// commits and pages written) as the history grows.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ai/graph/belief_graph.hpp"
#include "core/builder.hpp"
#include "graph_fixture.hpp"
#include "json/json_reader.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/forget.hpp"
#include "sql/connection/connection.hpp"
#include "storage/io/mmap_io.hpp"

namespace dz::ai::testing {
namespace {

namespace fs = std::filesystem;
using storage::StorageError;

std::atomic<uint64_t> g_frames_written{0};

// Counts the page frames a commit writes; everything else passes through.
class FrameCountingIo final : public storage::PageIo {
 public:
  explicit FrameCountingIo(std::unique_ptr<storage::PageIo> inner) : inner_(std::move(inner)) {}
  Result<void, StorageError> read_at(uint64_t offset, std::span<uint8_t> dst) override {
    return inner_->read_at(offset, dst);
  }
  Result<void, StorageError> write_at(uint64_t offset, std::span<const uint8_t> data) override {
    return inner_->write_at(offset, data);
  }
  Result<void, StorageError> sync() override { return inner_->sync(); }
  Result<uint64_t, StorageError> len() override { return inner_->len(); }
  Result<void, StorageError> set_len(uint64_t length) override { return inner_->set_len(length); }
  Result<void, StorageError> write_pages(std::span<const storage::FrameItem> items) override {
    g_frames_written += items.size();
    return inner_->write_pages(items);
  }
  Result<void, StorageError> write_page_refs(std::span<const storage::FrameRefItem> items) override {
    g_frames_written += items.size();
    return inner_->write_page_refs(items);
  }
  Result<void, StorageError> write_pages_and_sync(std::span<const storage::FrameItem> items) override {
    g_frames_written += items.size();
    return inner_->write_pages_and_sync(items);
  }
  Result<void, StorageError> write_at_and_set_byte(uint64_t byte_offset, uint8_t byte, uint64_t offset,
                                                   std::span<const uint8_t> data) override {
    return inner_->write_at_and_set_byte(byte_offset, byte, offset, data);
  }

 private:
  std::unique_ptr<storage::PageIo> inner_;
};

int64_t fixed_clock() { return 1'700'000'000'000'000; }

class GraphWriteWorkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem::set_clock_for_testing(fixed_clock);
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string tmpl = (base / "dz-graphw-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = builder().create();
    ASSERT_TRUE(db) << db.error().display();
    db_ = *db;
    open_engine();
    ASSERT_TRUE(engine_->create_region("r", embedder()));
    graph_ = std::make_unique<BeliefGraph>("r", engine_);
  }
  void TearDown() override {
    graph_.reset();
    engine_.reset();
    db_.reset();
    mem::set_clock_for_testing(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  static std::shared_ptr<mem::MockEmbedder> embedder() {
    return std::make_shared<mem::MockEmbedder>(8, mem::EmbeddingMetric::Cosine);
  }
  core::DatabaseBuilder builder() const {
    core::DatabaseBuilder b((dir_ / "g").string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "k";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Off);
    b.io_factory([](storage::UniqueFd fd) -> Result<std::unique_ptr<storage::PageIo>, StorageError> {
      auto io = DZ_TRY(storage::MmapIo::open(std::move(fd)));
      return std::unique_ptr<storage::PageIo>(std::make_unique<FrameCountingIo>(std::move(io)));
    });
    return b;
  }
  void open_engine() {
    auto engine = mem::MemoryEngine::open(db_);
    ASSERT_TRUE(engine) << engine.error().display();
    engine_ = *engine;
  }
  void reopen() {
    graph_.reset();
    engine_.reset();
    db_.reset();
    auto db = builder().open();
    ASSERT_TRUE(db) << db.error().display();
    db_ = *db;
    open_engine();
    ASSERT_TRUE(engine_->attach_existing_region("r", embedder(), CancelFlag(), false));
    graph_ = std::make_unique<BeliefGraph>("r", engine_);
  }

  sql::QueryResult sql(std::string_view statement) { return run_sql(db_, statement); }
  // Rows as text, one line each, cells separated by spaces.
  std::string rows_text(std::string_view statement) {
    std::string out;
    for (const auto& row : sql(statement).rows) {
      for (size_t i = 0; i < row.size(); ++i) {
        out += i ? " " : "";
        out += row[i].is(sql::ValueKind::Integer) ? std::to_string(row[i].as_integer()) : std::string(row[i].as_text());
      }
      out += "\n";
    }
    return out;
  }

  std::vector<int64_t> notes(size_t n, size_t first) {
    std::vector<mem::AtomInput> atoms(n);
    for (size_t i = 0; i < n; ++i) {
      atoms[i].kind = "note";
      atoms[i].text = "note " + std::to_string(first + i);
      atoms[i].immutable = true;
    }
    auto ids = mem::remember_batch(*engine_, "r", atoms);
    EXPECT_TRUE(ids) << ids.error().display();
    return ids ? *ids : std::vector<int64_t>{};
  }
  int64_t check(int64_t action) {
    auto id = graph_->record_check(passing_check(action), action);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : -1;
  }
  CoInstantiationCheck passing_check(int64_t action) const {
    return testing::passing_check("act " + std::to_string(action), goal_, self_);
  }
  void link(int64_t src, int64_t dst, mem::EdgeKind kind) {
    auto linked = mem::link(*engine_, "r", src, dst, kind, 1.0f, nullptr);
    EXPECT_TRUE(linked) << linked.error().display();
  }
  void anchors() {
    goal_ = graph_->add_goal(Goal{"g", {}, {}, std::nullopt}).value();
    self_ = graph_->set_self_model(SelfModel{"me", goal_}).value();
  }

  struct Work {
    uint64_t statements = 0, commits = 0, frames = 0;
  };
  template <class F>
  Work measure(F&& work) {
    const uint64_t statements = mem::memory_statements_run();
    const uint64_t commits = db_->manager().generation();
    const uint64_t frames = g_frames_written.load();
    work();
    return {mem::memory_statements_run() - statements, db_->manager().generation() - commits,
            g_frames_written.load() - frames};
  }

  fs::path dir_;
  std::shared_ptr<core::DatabaseHandle> db_;
  std::shared_ptr<mem::MemoryEngine> engine_;
  std::unique_ptr<BeliefGraph> graph_;
  int64_t goal_ = 0, self_ = 0;
};

// Every id a write hands out is the counter's value on disk, whoever moved
// it last: this engine, another engine on the database, a plain SQL
// statement, a batch that rolled back (it moves nothing), or a reopen. The
// ids, edges, chain bytes and the counter are pinned as they stand.
TEST_F(GraphWriteWorkTest, SeededSequenceLeavesTheSameRows) {
  anchors();
  std::vector<int64_t> ids = notes(6, 0);
  std::vector<int64_t> returned = ids;
  returned.push_back(check(ids[0]));
  link(ids[1], ids[2], mem::EdgeKind::DerivedFrom);
  returned.push_back(check(ids[1]));

  // Another engine on the same database writes an atom.
  {
    auto other = mem::MemoryEngine::open(db_);
    ASSERT_TRUE(other);
    ASSERT_TRUE((*other)->attach_existing_region("r", embedder(), CancelFlag(), false));
    mem::AtomInput a;
    a.kind = "note";
    a.text = "from the other engine";
    auto id = mem::remember(**other, "r", a, {}, nullptr);
    ASSERT_TRUE(id) << id.error().display();
    returned.push_back(*id);
  }
  returned.push_back(check(ids[2]));

  // A plain statement moves the counter on.
  {
    auto conn = sql::Connection::open(db_);
    ASSERT_TRUE(conn);
    ASSERT_TRUE((*conn)->execute("UPDATE memory_meta SET value = value + 5 WHERE key = 'next_atom_id'"));
  }
  returned.push_back(check(ids[3]));

  // A batch whose second payload cannot be stored rolls back whole.
  {
    std::vector<mem::AtomInput> atoms(2);
    atoms[0].kind = atoms[1].kind = "note";
    atoms[0].text = "kept back";
    atoms[1].text = "refused";
    atoms[1].payload = *json::json_from_str(R"({"n":1e999})");
    EXPECT_FALSE(mem::remember_batch(*engine_, "r", atoms));
  }
  returned.push_back(check(ids[4]));
  // A record whose action is gone keeps its atom and reports the edge.
  {
    const int64_t gone[] = {ids[5]};
    auto forgot = mem::forget(*engine_, "r", gone, true);
    ASSERT_TRUE(forgot) << forgot.error().display();
    EXPECT_FALSE(graph_->record_check(passing_check(ids[5]), ids[5]));
  }
  for (int64_t id : notes(2, 6)) returned.push_back(id);
  link(ids[3], ids[4], mem::EdgeKind::Causes);
  returned.push_back(check(ids[0]));

  reopen();
  returned.push_back(check(ids[1]));
  for (int64_t id : notes(1, 8)) returned.push_back(id);
  link(ids[0], ids[4], mem::EdgeKind::Refines);
  returned.push_back(check(ids[2]));

  std::string id_text;
  for (int64_t id : returned) id_text += std::to_string(id) + " ";
  EXPECT_EQ(id_text, "3 4 5 6 7 8 9 10 11 12 18 19 21 22 23 24 25 26 ");
  EXPECT_EQ(rows_text("SELECT key, value FROM memory_meta ORDER BY key"), "next_atom_id 27\nnext_region_id 2\n");
  EXPECT_EQ(rows_text("SELECT src_id, dst_id, kind FROM memory_edges ORDER BY src_id, dst_id, kind"),
            "3 7 refines\n"
            "4 5 derived_from\n"
            "6 7 causes\n"
            "9 1 refines\n"
            "9 3 derived_from\n"
            "10 1 refines\n"
            "10 4 derived_from\n"
            "12 1 refines\n"
            "12 5 derived_from\n"
            "18 1 refines\n"
            "18 6 derived_from\n"
            "19 1 refines\n"
            "19 7 derived_from\n"
            "23 1 refines\n"
            "23 3 derived_from\n"
            "24 1 refines\n"
            "24 4 derived_from\n"
            "26 1 refines\n"
            "26 5 derived_from\n");
  EXPECT_EQ(rows_text("SELECT id, CAST(payload AS TEXT) FROM memory_atoms_d8_cosine WHERE kind = 'audit' ORDER BY id"),
            "9 {\"action_id\":\"act 3\",\"constraints_satisfied\":true,\"drift_bound\":3,\"drift_count\":0,\"goal_ref\":1,\"has_provenance\":true,\"prev_hash\":\"\",\"self_model_ref\":2,\"this_hash\":\"711a5c4bdb8b367fe3088705d722b98e39a1c1723211af0e66703ecbfc355136\",\"timestamp_micros\":1700000000000000,\"verdict\":\"violation\",\"version\":1}\n"
            "10 {\"action_id\":\"act 4\",\"constraints_satisfied\":true,\"drift_bound\":3,\"drift_count\":0,\"goal_ref\":1,\"has_provenance\":true,\"prev_hash\":\"711a5c4bdb8b367fe3088705d722b98e39a1c1723211af0e66703ecbfc355136\",\"self_model_ref\":2,\"this_hash\":\"3cee996752715c09fef8d4d0c22ac50656232d11e4904fda1267bb2eab02487f\",\"timestamp_micros\":1700000000000000,\"verdict\":\"violation\",\"version\":1}\n"
            "12 {\"action_id\":\"act 5\",\"constraints_satisfied\":true,\"drift_bound\":3,\"drift_count\":0,\"goal_ref\":1,\"has_provenance\":true,\"prev_hash\":\"3cee996752715c09fef8d4d0c22ac50656232d11e4904fda1267bb2eab02487f\",\"self_model_ref\":2,\"this_hash\":\"c5d2466a1af114c8107dcd540b8b6179b5241a20c554f9871076d0e38972c0b8\",\"timestamp_micros\":1700000000000000,\"verdict\":\"violation\",\"version\":1}\n"
            "18 {\"action_id\":\"act 6\",\"constraints_satisfied\":true,\"drift_bound\":3,\"drift_count\":0,\"goal_ref\":1,\"has_provenance\":true,\"prev_hash\":\"c5d2466a1af114c8107dcd540b8b6179b5241a20c554f9871076d0e38972c0b8\",\"self_model_ref\":2,\"this_hash\":\"900f414cfb210411240980c8043956536a6179ebaa6bd7f06e149ed8bf45f5dd\",\"timestamp_micros\":1700000000000000,\"verdict\":\"violation\",\"version\":1}\n"
            "19 {\"action_id\":\"act 7\",\"constraints_satisfied\":true,\"drift_bound\":3,\"drift_count\":0,\"goal_ref\":1,\"has_provenance\":true,\"prev_hash\":\"900f414cfb210411240980c8043956536a6179ebaa6bd7f06e149ed8bf45f5dd\",\"self_model_ref\":2,\"this_hash\":\"9f3b06cde2e2a84dc20f626471d3c87f7061ee6e2912cb8bd72b8604a2970a47\",\"timestamp_micros\":1700000000000000,\"verdict\":\"violation\",\"version\":1}\n"
            "20 {\"action_id\":\"act 8\",\"constraints_satisfied\":true,\"drift_bound\":3,\"drift_count\":0,\"goal_ref\":1,\"has_provenance\":true,\"prev_hash\":\"9f3b06cde2e2a84dc20f626471d3c87f7061ee6e2912cb8bd72b8604a2970a47\",\"self_model_ref\":2,\"this_hash\":\"3bc17194214a03fd7e310f90d0e124443057059342e1db4ca36cf7526762f00b\",\"timestamp_micros\":1700000000000000,\"verdict\":\"violation\",\"version\":1}\n"
            "23 {\"action_id\":\"act 3\",\"constraints_satisfied\":true,\"drift_bound\":3,\"drift_count\":0,\"goal_ref\":1,\"has_provenance\":true,\"prev_hash\":\"3bc17194214a03fd7e310f90d0e124443057059342e1db4ca36cf7526762f00b\",\"self_model_ref\":2,\"this_hash\":\"f8f9ff83a7f6f40ccc4510940e463c1c92c6b98e03216bd45ab2cad3ecaac45b\",\"timestamp_micros\":1700000000000000,\"verdict\":\"violation\",\"version\":1}\n"
            "24 {\"action_id\":\"act 4\",\"constraints_satisfied\":true,\"drift_bound\":3,\"drift_count\":0,\"goal_ref\":1,\"has_provenance\":true,\"prev_hash\":\"f8f9ff83a7f6f40ccc4510940e463c1c92c6b98e03216bd45ab2cad3ecaac45b\",\"self_model_ref\":2,\"this_hash\":\"258fb994d8fa84ec77a5ebbe17b80e33dcc5b524f7dcc0c773aaa073469613ad\",\"timestamp_micros\":1700000000000000,\"verdict\":\"violation\",\"version\":1}\n"
            "26 {\"action_id\":\"act 5\",\"constraints_satisfied\":true,\"drift_bound\":3,\"drift_count\":0,\"goal_ref\":1,\"has_provenance\":true,\"prev_hash\":\"258fb994d8fa84ec77a5ebbe17b80e33dcc5b524f7dcc0c773aaa073469613ad\",\"self_model_ref\":2,\"this_hash\":\"3ada2bfd5c0c9651a4d9d28f9526ecd8805cbb743372c507dbf91153f74f9572\",\"timestamp_micros\":1700000000000000,\"verdict\":\"violation\",\"version\":1}\n");
  auto report = graph_->verify_chain();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_EQ(report->total_checks, 9u);
}

// A seeded mix of writers against the counter on disk: every id handed
// out is the value the counter held, and the counter moves only on a
// commit, whichever writer made it, and also when a write rolls back after
// taking its id.
TEST_F(GraphWriteWorkTest, IdsFollowTheCounterOnDiskUnderMixedWriters) {
  anchors();
  std::vector<int64_t> live = notes(4, 0);
  auto other = mem::MemoryEngine::open(db_);
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->attach_existing_region("r", embedder(), CancelFlag(), false));
  auto counter = [&] { return sql("SELECT value FROM memory_meta WHERE key = 'next_atom_id'").rows[0][0].as_integer(); };
  std::mt19937_64 rng(0x9e3779b97f4a7c15ull);
  auto next_random = [&] { return rng(); };
  for (int step = 0; step < 300; ++step) {
    const int64_t before = counter();
    const uint64_t pick = next_random() % 6;
    mem::AtomInput a;
    a.kind = "note";
    a.text = "step " + std::to_string(step);
    std::optional<int64_t> got;
    int64_t moved = 1;
    switch (pick) {
      case 0: got = check(live[next_random() % live.size()]); break;
      case 1: got = mem::remember(*engine_, "r", a, {}, nullptr).value(); break;
      case 2: got = mem::remember(**other, "r", a, {}, nullptr).value(); break;
      case 3: {
        // Takes its id, then fails on the edge's evidence: rolls back.
        const int64_t source[] = {live[0]};
        const json::JsonValue bad = *json::json_from_str(R"({"n":1e999})");
        EXPECT_FALSE(mem::remember(*engine_, "r", a, source, &bad));
        moved = 0;
        break;
      }
      case 4: {
        auto conn = sql::Connection::open(db_);
        ASSERT_TRUE(conn);
        ASSERT_TRUE((*conn)->execute("UPDATE memory_meta SET value = value + 3 WHERE key = 'next_atom_id'"));
        moved = 3;
        break;
      }
      case 5: link(live[0], live[1 + next_random() % 3], mem::EdgeKind::Causes); moved = 0; break;
    }
    if (got) EXPECT_EQ(*got, before) << "step " << step << " writer " << pick;
    ASSERT_EQ(counter(), before + moved) << "step " << step << " writer " << pick;
    if (step == 150) {
      other->reset();
      reopen();
      auto again = mem::MemoryEngine::open(db_);
      ASSERT_TRUE(again);
      ASSERT_TRUE((*again)->attach_existing_region("r", embedder(), CancelFlag(), false));
      other = std::move(again);
    }
  }
}

// A check appended right after this handle's own append reads no newest
// record (nothing was committed since: its own atom is the head), and
// after any other commit it reads it again. A seeded mix of writers: this
// handle, another handle on the region, a note, a plain statement; each
// record links to the newest audit record as a fresh read finds it just
// before, and a check right after this handle's own costs one statement
// fewer than after another commit.
TEST_F(GraphWriteWorkTest, ChecksLinkToTheNewestRecordWhoeverWroteSince) {
  anchors();
  const std::vector<int64_t> ids = notes(8, 0);
  BeliefGraph other("r", engine_);
  auto newest_hash = [&]() -> std::string {
    auto newest = mem::fetch_last(*engine_, "r", "audit");
    EXPECT_TRUE(newest) << newest.error().display();
    if (!newest || !*newest) return "";
    return decode_check((*newest)->payload).value().this_hash;
  };
  std::mt19937_64 rng(0x2545f4914f6cdd1dull);
  auto next_random = [&] { return rng(); };
  bool own_last = false;
  uint64_t after_own = 0, after_other = 0;
  for (int step = 0; step < 120; ++step) {
    const uint64_t pick = next_random() % 5;
    const int64_t action = ids[next_random() % ids.size()];
    if (pick <= 1) {
      const std::string expected = newest_hash();
      Work work = measure([&] { check(action); });
      auto stored = mem::fetch_last(*engine_, "r", "audit");
      ASSERT_TRUE(stored && *stored);
      EXPECT_EQ(decode_check((*stored)->payload).value().prev_hash, expected) << "step " << step;
      if (own_last) {
        after_own = after_own ? after_own : work.statements;
        EXPECT_EQ(work.statements, after_own) << "step " << step;
      } else {
        after_other = std::max(after_other, work.statements);
      }
      own_last = true;
      continue;
    }
    own_last = false;
    if (pick == 2) {
      ASSERT_TRUE(other.record_check(passing_check(action), action));
    } else if (pick == 3) {
      notes(1, 100 + step);
    } else {
      auto conn = sql::Connection::open(db_);
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->execute("UPDATE memory_meta SET value = value + 1 WHERE key = 'next_atom_id'"));
    }
  }
  ASSERT_GT(after_own, 0u);
  ASSERT_GT(after_other, 0u);
  // The ends' live check, the counter's update and the atom: neither the
  // anchors nor the newest record are read again.
  EXPECT_LE(after_own, 3u);
  EXPECT_LT(after_own, after_other);
  auto report = graph_->verify_chain();
  ASSERT_TRUE(report) << report.error().display();
  EXPECT_TRUE(report->valid);

  // An anchor gone by any commit is found gone by the next check, however
  // many checks of this handle came just before.
  check(ids[0]);
  check(ids[1]);
  sql("DELETE FROM memory_atoms_d8_cosine WHERE id = " + std::to_string(self_));
  auto refused = graph_->record_check(passing_check(ids[2]), ids[2]);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), GraphError::self_model_not_found(self_).display());
}

// The atoms of one write take their ids from one counter write, however
// many they are: an observation costs one statement more per evidence item
// (its insert) than a lone check. A run that stops at a refused edge leaves
// the counter just past its last stored atom, and the next write's id
// follows on, whoever moved the counter in between. Seeded runs of linked
// batches, some stopping at a dead destination, against the counter read
// afresh and the atoms found stored.
TEST_F(GraphWriteWorkTest, ARunOfAtomsWritesTheIdCounterOnce) {
  anchors();
  const std::vector<int64_t> ids = notes(4, 0);
  check(ids[0]);
  const Work lone = measure([&] { check(ids[1]); });
  for (size_t items : {1u, 3u}) {
    std::vector<Evidence> evidence(items, Evidence{"tool", "seen"});
    const Work observed = measure([&] {
      auto id = graph_->record_observation(evidence, passing_check(ids[2]), ids[2]);
      EXPECT_TRUE(id) << id.error().display();
    });
    EXPECT_EQ(observed.statements, lone.statements + items) << items << " evidence items";
  }

  auto counter = [&] { return sql("SELECT value FROM memory_meta WHERE key = 'next_atom_id'").rows[0][0].as_integer(); };
  std::mt19937_64 rng(0x6a09e667f3bcc909ull);
  auto next_random = [&] { return rng(); };
  const int64_t dead = 1'000'000;
  for (int round = 0; round < 60; ++round) {
    if (next_random() % 4 == 0) {
      auto conn = sql::Connection::open(db_);
      ASSERT_TRUE(conn);
      ASSERT_TRUE((*conn)->execute("UPDATE memory_meta SET value = value + 2 WHERE key = 'next_atom_id'"));
    }
    const size_t n = 1 + next_random() % 4;
    const size_t refused = next_random() % (n + 2);  // >= n: every edge's end is live
    std::vector<mem::LinkedInput> batch(n);
    for (size_t i = 0; i < n; ++i) {
      batch[i].atom.kind = "note";
      batch[i].atom.text = "run " + std::to_string(round) + " atom " + std::to_string(i);
      batch[i].edges.push_back({i == refused ? dead : ids[i], mem::EdgeKind::DerivedFrom});
    }
    const int64_t before = counter();
    auto stored = mem::remember_linked_batch(*engine_, "r", batch);
    ASSERT_TRUE(stored) << stored.error().display();
    const size_t kept = refused < n ? refused + 1 : n;
    ASSERT_EQ(stored->size(), kept) << "round " << round;
    for (size_t i = 0; i < kept; ++i) EXPECT_EQ((*stored)[i].id, before + static_cast<int64_t>(i)) << "round " << round;
    EXPECT_EQ(stored->back().edge_error.has_value(), refused < n) << "round " << round;
    ASSERT_EQ(counter(), before + static_cast<int64_t>(kept)) << "round " << round;
    EXPECT_EQ(rows_text("SELECT count(*) FROM memory_atoms_d8_cosine WHERE id >= " + std::to_string(before)),
              std::to_string(kept) + "\n")
        << "round " << round;
  }
  const int64_t next = counter();
  EXPECT_EQ(notes(1, 50).front(), next);
  EXPECT_EQ(counter(), next + 1);
}

// The goal's record, once read, is answered again without a read while
// only this handle's writes were committed since, and read again after any
// other commit: a goal deleted by a plain statement is gone for the next
// call, and a goal that may expire is read every time.
TEST_F(GraphWriteWorkTest, AGoalIsReadAgainAfterAnotherWritersCommit) {
  anchors();
  const std::vector<int64_t> ids = notes(2, 0);
  ASSERT_TRUE(graph_->get_goal(goal_).value());
  check(ids[0]);
  Work again = measure([&] { EXPECT_EQ(graph_->get_goal(goal_).value()->prompt, "g"); });
  EXPECT_EQ(again.statements, 0u);
  auto anchors_read = graph_->read_anchors(goal_, self_);
  ASSERT_TRUE(anchors_read && anchors_read->goal);
  EXPECT_TRUE(anchors_read->self_model_live && anchors_read->self_model_immutable);

  notes(1, 10);  // another writer's commit (the engine's, not this handle's)
  Work after_other = measure([&] { EXPECT_TRUE(graph_->get_goal(goal_).value()); });
  EXPECT_EQ(after_other.statements, 1u);
  check(ids[1]);
  sql("DELETE FROM memory_atoms_d8_cosine WHERE id = " + std::to_string(goal_));
  EXPECT_FALSE(graph_->get_goal(goal_).value());
  auto after_delete = graph_->read_anchors(goal_, self_);
  ASSERT_TRUE(after_delete);
  EXPECT_FALSE(after_delete->goal);

  // An expiring goal is never taken as known.
  mem::AtomInput expiring;
  expiring.kind = "goal";
  expiring.text = "g2";
  expiring.immutable = true;
  expiring.payload = *json::json_from_str(R"({"prompt":"g2"})");
  expiring.expires_at = fixed_clock() + 3'600'000'000;
  const int64_t g2 = mem::remember(*engine_, "r", expiring, {}, nullptr).value();
  ASSERT_TRUE(graph_->get_goal(g2).value());
  Work expiring_again = measure([&] { EXPECT_TRUE(graph_->get_goal(g2).value()); });
  EXPECT_EQ(expiring_again.statements, 1u);
}

// One link or one check costs the same engine statements, one commit and a
// bounded number of pages at any history size: nothing a call does reads or
// writes more as the region and the chain grow.
TEST_F(GraphWriteWorkTest, OneCallsWorkStaysBoundedAsTheHistoryGrows) {
  anchors();
  std::vector<int64_t> ids = notes(64, 0);
  auto calls = [&](int round) {
    Work linked = measure([&] { link(ids[(round * 7) % 64], ids[(round * 7 + 1) % 64], mem::EdgeKind::DerivedFrom); });
    Work checked = measure([&] { check(ids[round % 64]); });
    Work again = measure([&] { check(ids[round % 64 + 1]); });
    return std::tuple{linked, checked, again};
  };
  auto [small_link, small_check, small_again] = calls(0);
  for (int round = 1; round <= 6; ++round) {
    std::vector<mem::AtomInput> atoms(2000);
    for (size_t i = 0; i < atoms.size(); ++i) {
      atoms[i].kind = "note";
      atoms[i].text = "bulk " + std::to_string(i);
    }
    ASSERT_TRUE(mem::remember_batch(*engine_, "r", atoms));
    for (int i = 0; i < 40; ++i) check(ids[i % 64]);
  }
  auto [large_link, large_check, large_again] = calls(1);

  EXPECT_EQ(small_link.commits, 1u);
  EXPECT_EQ(small_check.commits, 1u);
  EXPECT_EQ(large_link.statements, small_link.statements);
  EXPECT_EQ(large_check.statements, small_check.statements);
  EXPECT_EQ(large_again.statements, small_again.statements);
  // A link: its two-end live check, then the edge through the statement
  // cache (not counted here). A check: the newest record, both anchors, the
  // counter's update, the atom and one live check for both edges' ends;
  // after another kind of write the counter is read too, after a check of
  // this engine it is known. The pages are those of the trees the commit
  // touches (an edge's row and its entry in the index by destination),
  // deeper at the larger size.
  EXPECT_LE(small_link.statements, 1u);
  EXPECT_LE(small_check.statements, 6u);
  EXPECT_LE(small_again.statements, 5u);
  EXPECT_LE(large_link.frames, 5u);
  EXPECT_LE(large_check.frames, 23u);
  EXPECT_LE(large_again.frames, 23u);
}

}  // namespace
}  // namespace dz::ai::testing
