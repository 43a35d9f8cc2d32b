// Remember and batch remember: ids, refusals that keep the id counter,
// sealed rows, provenance edges and the compensating key erasure.
#include "atoms_fixture.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <set>

#include "core/file_ops.hpp"
#include "json/json_reader.hpp"
#include "mem/atoms/pending_atom_keys.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "killed_holder.hpp"

namespace dz::mem::testing {
namespace {

// The owners of the atom key store's live slots.
std::set<int64_t> live_key_owners(core::DatabaseHandle& db) {
  std::set<int64_t> owners;
  auto lock = db.key_stores().lock_atom_store();
  auto store = lock.open(false);
  EXPECT_TRUE(store);
  if (!store) return owners;
  std::vector<uint32_t> slots((*store)->slot_count());
  for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
  const std::vector<core::SlotResult> records = (*store)->read_slots(slots).value();
  for (const auto& r : records)
    if (r && r->state == core::SlotState::Live) owners.insert(static_cast<int64_t>(r->owner));
  return owners;
}

TEST_F(AtomWritesTest, BatchThenSingleIdsAreConsecutive) {
  std::vector<AtomInput> batch{atom("a"), atom("b"), atom("c")};
  auto ids = remember_batch(*engine_, "r", batch);
  ASSERT_TRUE(ids) << ids.error().display();
  EXPECT_EQ(*ids, (std::vector<int64_t>{1, 2, 3}));
  EXPECT_EQ(*remember(*engine_, "R", atom("d"), {}, nullptr), 4);
  EXPECT_EQ(*remember(*engine_, "e", atom("x"), {}, nullptr), 5);
  EXPECT_TRUE(remember_batch(*engine_, "no such region", {})->empty());
}

// A batch goes out in INSERTs of several rows each: at sizes around every
// chunk boundary, each atom is stored once under its own id with its own
// content and importance.
TEST_F(AtomWritesTest, BatchesOfEverySizeStoreEachAtom) {
  int64_t next = 1;
  for (const char* region : {"r", "e"}) {
    for (int n : {1, 2, 3, 15, 16, 17, 31, 33, 47, 100}) {
      SCOPED_TRACE(std::string(region) + " " + std::to_string(n));
      std::vector<AtomInput> batch;
      for (int i = 0; i < n; ++i) {
        batch.push_back(atom("n" + std::to_string(n) + " i" + std::to_string(i), i % 2 ? "f" : "g"));
        batch.back().importance = static_cast<float>(i % 10) / 10.0f;
      }
      auto ids = remember_batch(*engine_, region, batch);
      ASSERT_TRUE(ids) << ids.error().display();
      ASSERT_EQ(ids->size(), static_cast<size_t>(n));
      auto hits = fetch_by_ids(*engine_, region, *ids);
      ASSERT_TRUE(hits) << hits.error().display();
      for (int i = 0; i < n; ++i) {
        EXPECT_EQ((*ids)[i], next++);
        ASSERT_TRUE((*hits)[i].has_value()) << i;
        EXPECT_EQ((*hits)[i]->text, batch[i].text);
        EXPECT_EQ((*hits)[i]->kind, batch[i].kind);
        EXPECT_FLOAT_EQ((*hits)[i]->importance, batch[i].importance);
      }
    }
  }
}

TEST_F(AtomWritesTest, RefusalsKeepTheNextId) {
  struct Case {
    const char* name;
    std::function<AtomInput()> make;
    const char* error;
  } cases[] = {
      {"confidence above 1", [] { auto a = atom("x"); a.confidence = 1.5f; return a; },
       "atom confidence must be between 0 and 1"},
      {"confidence below 0", [] { auto a = atom("x"); a.confidence = -0.01f; return a; },
       "atom confidence must be between 0 and 1"},
      {"NaN importance before bad confidence",
       [] { auto a = atom("x"); a.importance = NAN; a.confidence = 2; return a; }, "atom importance must be finite"},
      {"infinite confidence", [] { auto a = atom("x"); a.confidence = INFINITY; return a; },
       "atom confidence must be finite"},
      {"short embedding", [] { auto a = atom("x"); a.embedding = std::vector<float>(7, 0.5f); return a; },
       "region 'r' exists with dim 8, embedder has dim 7"},
      {"infinite component", [] {
         auto a = atom("x");
         a.embedding = std::vector<float>(8, 0.5f);
         (*a.embedding)[3] = INFINITY;
         return a;
       }, "passage embedding for region 'r' has a non-finite component at index 3"},
      {"expired source", [] { return atom("x"); }, "atom 99 is not live in region 'r'"},
      {"a kind the agent runtime reserves", [] { return atom("x", "task"); },
       "kind 'task' is reserved for the agent runtime's own records"},
      {"reserved kind before bad confidence", [] { auto a = atom("x", "llm_trace"); a.confidence = 2; return a; },
       "kind 'llm_trace' is reserved for the agent runtime's own records"},
  };
  for (const auto& c : cases) {
    const int64_t sources[] = {99};
    std::span<const int64_t> src = std::string_view(c.name) == "expired source" ? std::span(sources) : std::span<const int64_t>();
    auto r = remember(*engine_, "r", c.make(), src, nullptr);
    EXPECT_EQ(error_of(r), c.error) << c.name;
  }
  EXPECT_EQ(*remember(*engine_, "r", atom("ok"), {}, nullptr), 1);
  // The runtime's own records pass, and other spellings are not its kinds.
  for (std::string kind : {"Task", "tasks", "goal", "evidence"}) {
    EXPECT_TRUE(remember(*engine_, "r", atom("k", kind), {}, nullptr)) << kind;
  }
  AtomInput record = atom("t", "task");
  record.agent_record = true;
  EXPECT_EQ(*remember(*engine_, "r", record, {}, nullptr), 6);
  // Accepted edges of the ranges.
  for (float confidence : {0.0f, 1.0f, -0.0f}) {
    auto a = atom("edge");
    a.confidence = confidence;
    a.importance = -5;
    EXPECT_TRUE(remember(*engine_, "r", a, {}, nullptr));
  }
}

TEST_F(AtomWritesTest, EmbedderAnswers) {
  embedder_->answer = [](std::span<const std::string_view>) -> Result<std::vector<Embedding>, EmbedError> {
    return std::vector<Embedding>{};
  };
  EXPECT_EQ(error_of(remember(*engine_, "r", atom("x"), {}, nullptr)), "embedder returned no vector");
  embedder_->answer = [](std::span<const std::string_view>) -> Result<std::vector<Embedding>, EmbedError> {
    return fail(EmbedError::backend("boom"));
  };
  EXPECT_EQ(error_of(remember(*engine_, "r", atom("x"), {}, nullptr)), "embedding backend error: boom");
  // Two vectors for one text: the first is stored.
  embedder_->answer = [](std::span<const std::string_view>) -> Result<std::vector<Embedding>, EmbedError> {
    return std::vector<Embedding>{Embedding(8, 1.0f), Embedding(3, 2.0f)};
  };
  ASSERT_EQ(*remember(*engine_, "r", atom("x"), {}, nullptr), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine"), 1);
  // Batch: one call for the atoms without their own vector, counted.
  embedder_->answer = [](std::span<const std::string_view> texts) -> Result<std::vector<Embedding>, EmbedError> {
    return std::vector<Embedding>(texts.size() + 1, Embedding(8, 1.0f));
  };
  std::vector<AtomInput> batch{atom("a"), atom("b"), atom("c")};
  EXPECT_EQ(error_of(remember_batch(*engine_, "r", batch)), "embedder returned 4 vectors for 3 texts");
  embedder_->answer = nullptr;
  batch[1].embedding = std::vector<float>(8, 0.25f);
  batch[1].text = "own";
  int before = embedder_->calls.load();
  auto ids = remember_batch(*engine_, "r", batch);
  ASSERT_TRUE(ids);
  EXPECT_EQ(embedder_->calls.load(), before + 1);
  EXPECT_EQ(embedder_->last_texts, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(*ids, (std::vector<int64_t>{2, 3, 4}));
  // A bad confidence in the batch is refused before the embedder runs.
  before = embedder_->calls.load();
  batch[2].confidence = 2;
  EXPECT_EQ(error_of(remember_batch(*engine_, "r", batch)), "atom confidence must be between 0 and 1");
  EXPECT_EQ(embedder_->calls.load(), before);
}

TEST_F(AtomWritesTest, CancelledWhileEmbeddingWritesNothing) {
  CancelFlag flag = CancelFlag::make();
  db_->set_cancel(flag);
  embedder_->answer = [flag](std::span<const std::string_view> texts) -> Result<std::vector<Embedding>, EmbedError> {
    flag.cancel();
    return std::vector<Embedding>(texts.size(), Embedding(8, 1.0f));
  };
  EXPECT_EQ(error_of(remember(*engine_, "r", atom("x"), {}, nullptr)), "the operation was cancelled");
  db_->set_cancel(CancelFlag());
  embedder_->answer = nullptr;
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine"), 0);
  EXPECT_EQ(*remember(*engine_, "r", atom("y"), {}, nullptr), 1);
}

TEST_F(AtomWritesTest, ProvenanceEdges) {
  remember_n("r", 7);
  const int64_t sources[] = {7, 7, 3};
  auto evidence = *json::json_from_str("{\"why\":\"because\"}");
  auto id = remember(*engine_, "r", atom("derived"), sources, &evidence);
  ASSERT_TRUE(id) << id.error().display();
  auto edges = rows("SELECT src_id, dst_id, kind, weight, CAST(evidence_ref AS TEXT) FROM memory_edges ORDER BY dst_id");
  ASSERT_EQ(edges.rows.size(), 2u);
  EXPECT_EQ(edges.rows[0][1].as_integer(), 3);
  EXPECT_EQ(edges.rows[1][1].as_integer(), 7);
  EXPECT_EQ(edges.rows[0][2].as_text(), "derived_from");
  EXPECT_EQ(edges.rows[0][3].as_real(), 1.0);
  EXPECT_EQ(*json::json_from_str(edges.rows[0][4].as_text()), evidence);
  EXPECT_EQ(*json::json_from_str(edges.rows[1][4].as_text()), evidence);
  // Evidence without sources is accepted and stored nowhere.
  EXPECT_TRUE(remember(*engine_, "r", atom("no sources"), {}, &evidence));
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_edges"), 2);
  // Encrypted regions refuse evidence on edges (they are stored unsealed).
  auto sealed_src = remember(*engine_, "e", atom("s"), {}, nullptr);
  const int64_t sealed_sources[] = {*sealed_src};
  EXPECT_EQ(error_of(remember(*engine_, "e", atom("x"), sealed_sources, &evidence)),
            "edge evidence is not accepted in encrypted region 'e' (edges are stored unsealed)");
  EXPECT_TRUE(remember(*engine_, "e", atom("x"), sealed_sources, nullptr));
}

TEST_F(AtomWritesTest, SealedRowKeepsContentOnlyInTheBlob) {
  auto a = atom("a secret passage");
  a.payload = *json::json_from_str("{\"p\":\"hidden payload\"}");
  a.importance = 0.5f;
  a.immutable = true;
  a.created_at = 123;
  auto id = remember(*engine_, "e", a, {}, nullptr);
  ASSERT_TRUE(id) << id.error().display();
  auto r = rows("SELECT id, kind, sealed, score, confidence, immutable, created_at, expires_at, key_slot, key_gen "
                "FROM memory_atoms_d8_cosine_enc");
  ASSERT_EQ(r.rows.size(), 1u);
  const auto& row = r.rows[0];
  EXPECT_EQ(row[1].as_text(), "f");
  EXPECT_EQ(row[3].as_real(), 0.5);
  EXPECT_EQ(row[5].as_integer(), 1);
  EXPECT_EQ(row[6].as_timestamp(), 123);
  auto blob = row[2].as_bytes();
  std::string bytes(blob.begin(), blob.end());
  EXPECT_EQ(bytes.find("secret"), std::string::npos);
  EXPECT_EQ(bytes.find("hidden"), std::string::npos);
  auto key = check_one_key_binding(*db_, *id, row[8], row[9]);
  ASSERT_TRUE(key && key->live);
  auto region = engine_->resolve_region("e");
  auto opened = open_sealed_atom_with_embedding(*region->atom_wrap_key, key->wrapped_key, *id, blob);
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(opened->text, "a secret passage");
  EXPECT_EQ(opened->embedding.size(), 8u);
}

TEST_F(AtomWritesTest, FailedSealedInsertErasesItsKey) {
  // File operations of one key write, counted once the store is open.
  ASSERT_EQ(*remember(*engine_, "e", atom("warm-up"), {}, nullptr), 1);
  const uint64_t before = core::counted_file_operations();
  ASSERT_EQ(*remember(*engine_, "e", atom("measured"), {}, nullptr), 2);
  const uint64_t per_key = core::counted_file_operations() - before;
  // A row already holding the id the next remember gets makes its INSERT
  // fail after the key was stored.
  ASSERT_EQ(exec("INSERT INTO memory_atoms_d8_cosine_enc (id, region_id, kind, sealed, key_slot, key_gen, created_at, "
                 "accessed_at) VALUES (3, 999, 'x', X'00', 0, 0, 0, 0)"),
            "ok");
  auto failed = remember(*engine_, "e", atom("third"), {}, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(count("SELECT value FROM memory_meta WHERE key = 'next_atom_id'"), 3);
  const uint32_t slots[] = {2};
  auto read = db_->read_atom_key_slots(slots);
  ASSERT_TRUE(read && (*read)[0]);
  EXPECT_NE((*read)[0]->state, core::SlotState::Live);

  // With the erasure failing too, both failures are reported and the key
  // stays owed until the next write to an encrypted region erases it.
  core::arm_file_fault(core::FaultAction::FailWithEio, per_key + 1, 1000);
  auto both = remember(*engine_, "e", atom("fourth"), {}, nullptr);
  core::disarm_file_fault();
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().display().find("; additionally failed to tombstone pending atom keys: "), std::string::npos)
      << both.error().display();
  EXPECT_EQ(owed_atom_keys(*db_).size(), 1u);
  ASSERT_EQ(exec("DELETE FROM memory_atoms_d8_cosine_enc WHERE region_id = 999"), "ok");
  ASSERT_EQ(*remember(*engine_, "e", atom("fifth"), {}, nullptr), 3);
  EXPECT_EQ(owed_atom_keys(*db_).size(), 0u);
}

// A sealed batch whose key-store file operation fails, each in turn (the
// store's growth, the writes of the keys, their flush; the batch's rows go
// in while that flush runs): a failed batch commits no row and leaves no key
// live, a batch that succeeds stored every atom, and every key that stays
// live belongs to a committed atom.
TEST_F(AtomWritesTest, SealedBatchFailingAtAnyKeyStoreOperationCommitsNothing) {
  ASSERT_EQ(*remember(*engine_, "e", atom("warm-up"), {}, nullptr), 1);
  auto committed = [&] {
    std::set<int64_t> ids;
    for (const auto& row : rows("SELECT id FROM memory_atoms_d8_cosine_enc").rows) ids.insert(row[0].as_integer());
    return ids;
  };
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    const std::set<int64_t> before = committed();
    std::vector<AtomInput> batch;
    for (int i = 0; i < 300; ++i) batch.push_back(atom("b" + std::to_string(n) + " " + std::to_string(i)));
    core::arm_file_fault(core::FaultAction::FailWithEio, n);
    auto ids = remember_batch(*engine_, "e", batch);
    const bool reached = core::file_fault_reached();
    core::disarm_file_fault();
    if (!ids) {
      ASSERT_TRUE(reached) << ids.error().display();
      EXPECT_EQ(committed(), before);
    } else {
      auto hits = fetch_by_ids(*engine_, "e", *ids);
      ASSERT_TRUE(hits) << hits.error().display();
      for (size_t i = 0; i < batch.size(); ++i) {
        ASSERT_TRUE((*hits)[i].has_value()) << i;
        EXPECT_EQ((*hits)[i]->text, batch[i].text);
      }
    }
    EXPECT_EQ(live_key_owners(*db_), committed());
    if (!reached || HasFatalFailure()) break;
  }
}

// The same for a keyed batch, whose idempotency records go in after the
// atoms' rows while the keys' flush may still run: a failed batch leaves no
// record either, so that its retry stores every entry anew (no replay of an
// atom that never committed), and a failure at the flush answers with the
// flush's error, not with anything the records did meanwhile.
TEST_F(AtomWritesTest, SealedKeyedBatchFailingAtAnyKeyStoreOperationCommitsNothing) {
  ASSERT_EQ(*remember(*engine_, "e", atom("warm-up"), {}, nullptr), 1);
  auto committed = [&] {
    std::set<int64_t> ids;
    for (const auto& row : rows("SELECT id FROM memory_atoms_d8_cosine_enc").rows) ids.insert(row[0].as_integer());
    return ids;
  };
  bool failed_once = false;
  for (uint64_t n = 1;; ++n) {
    SCOPED_TRACE("failing operation " + std::to_string(n));
    const std::set<int64_t> before = committed();
    const int64_t records_before = count("SELECT COUNT(*) FROM memory_idempotency");
    std::vector<KeyedEntry> batch;
    for (int i = 0; i < 300; ++i) {
      const std::string name = "b" + std::to_string(n) + " " + std::to_string(i);
      batch.push_back({atom(name), "key " + name});
    }
    core::arm_file_fault(core::FaultAction::FailWithEio, n);
    auto out = remember_if_absent_keyed_batch(*engine_, "e", batch);
    const bool reached = core::file_fault_reached();
    core::disarm_file_fault();
    if (!out) {
      failed_once = true;
      ASSERT_TRUE(reached) << out.error().display();
      EXPECT_TRUE(out.error().is(MemoryErrorKind::Storage)) << out.error().display();
      EXPECT_EQ(committed(), before);
      EXPECT_EQ(count("SELECT COUNT(*) FROM memory_idempotency"), records_before);
      EXPECT_EQ(live_key_owners(*db_), committed());
      out = remember_if_absent_keyed_batch(*engine_, "e", batch);
      ASSERT_TRUE(out) << out.error().display();
    }
    std::vector<int64_t> ids;
    for (const RememberOutcome& o : *out) {
      EXPECT_TRUE(o.inserted);
      ids.push_back(o.id);
    }
    auto hits = fetch_by_ids(*engine_, "e", ids);
    ASSERT_TRUE(hits) << hits.error().display();
    for (size_t i = 0; i < batch.size(); ++i) {
      ASSERT_TRUE((*hits)[i].has_value()) << i;
      EXPECT_EQ((*hits)[i]->text, batch[i].atom.text);
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_idempotency"), records_before + 300);
    EXPECT_EQ(live_key_owners(*db_), committed());
    if (!reached || HasFatalFailure()) break;
  }
  EXPECT_TRUE(failed_once);
}

// A process that dies owing a key leaves a live slot that no committed row
// names: the next open erases it. The child is killed either at the first
// file operation of the compensating erasure, or after that erasure failed
// and before any later write could retry it.
class OwedKeyKillTest : public AtomWritesTest {
 protected:
  void run(bool erasure_failed) {
    // The child stores atoms 1 and 2, measuring the file operations of one
    // key write, then atom 3, whose INSERT fails on this row after its key
    // was stored.
    ASSERT_EQ(exec("INSERT INTO memory_atoms_d8_cosine_enc (id, region_id, kind, sealed, key_slot, key_gen, "
                   "created_at, accessed_at) VALUES (3, 999, 'x', X'00', 0, 0, 0, 0)"),
              "ok");
    // The fixture's region key is not wrapped the way attaching expects, so
    // the child binds the region as this engine has it.
    const std::optional<AttachedRegion> attachment = engine_->shared()->find_attached("e");
    ASSERT_TRUE(attachment);
    engine_.reset();
    db_.reset();
    const pid_t pid = ::fork();
    if (pid == 0) {
      core::DatabaseBuilder b((dir_ / "atoms.db").string());
      b.argon2_profile(storage::Argon2Profile::Iot);
      const std::string pass = "k";
      b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
      b.sync_mode(txn::SyncMode::Off);
      b.region_keys(true);
      auto h = std::move(b).open();
      if (!h) ::_exit(2);
      auto e = MemoryEngine::open(*h);
      if (!e) ::_exit(3);
      (*e)->shared()->bind("e", *attachment).reset();
      if (remember(**e, "e", atom("warm-up"), {}, nullptr).value_or(0) != 1) ::_exit(4);
      const uint64_t before = core::counted_file_operations();
      if (remember(**e, "e", atom("measured"), {}, nullptr).value_or(0) != 2) ::_exit(5);
      const uint64_t per_key = core::counted_file_operations() - before;
      if (erasure_failed) {
        core::arm_file_fault(core::FaultAction::FailWithEio, per_key + 1, 1000);
        auto r = remember(**e, "e", atom("owed"), {}, nullptr);
        core::disarm_file_fault();
        if (r || owed_atom_keys(**h).size() != 1) ::_exit(6);
        ::kill(::getpid(), SIGKILL);
      }
      core::arm_file_fault(core::FaultAction::KillBefore, per_key + 1);
      (void)remember(**e, "e", atom("owed"), {}, nullptr);
      ::_exit(7);  // the erasure ran no file operation: the kill point was missed
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    test_files::wait_until_unlocked(dir_);
    // Reopened: only the committed atoms hold live keys, nothing is owed,
    // and the counter still gives out the failed write's id.
    open_database(false);
    EXPECT_EQ(live_key_owners(*db_), (std::set<int64_t>{1, 2}));
    EXPECT_EQ(owed_atom_keys(*db_).size(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM memory_atoms_d8_cosine_enc WHERE region_id = 2"), 2);
    EXPECT_EQ(count("SELECT value FROM memory_meta WHERE key = 'next_atom_id'"), 3);
  }
};

TEST_F(OwedKeyKillTest, KilledAtTheCompensatingErasure) { run(false); }
TEST_F(OwedKeyKillTest, KilledAfterTheCompensatingErasureFailed) { run(true); }

}  // namespace
}  // namespace dz::mem::testing
